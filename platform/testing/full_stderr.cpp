/*
 * Fills a pipe to the last byte, puts it in place of fd 2 and runs the call on a worker thread
 * while the calling thread times it. Afterwards the pipe is emptied until the worker can be
 * joined.
 */
#include "platform/testing/full_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace platform::testing {

bool makeFullPipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  // Fill it without blocking, then make the write end blocking again.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  char block[4096] = {};
  while (::write(ends[1], block, sizeof block) > 0) {
  }
  // A block this small goes in whole or not at all, so single bytes take up any room left.
  while (::write(ends[1], block, 1) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
  return true;
}

bool returnsWhileStderrIsFull(const std::function<void()>& call, int limitMs) {
  int ends[2];
  if (!makeFullPipe(ends)) return false;
  const int reader = ends[0];
  const int writer = ends[1];
  char block[4096];

  // Keeps the real stderr open, since dup2 closes what fd 2 referred to.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(writer, STDERR_FILENO);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    call();
    done.set_value();
  });
  // Taken before the drain, so a call that only the drain releases counts as late.
  const bool inTime = finished.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready;
  // Drain until the call is through, so that a blocked writer is released.
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    while (::read(reader, block, sizeof block) > 0) {
    }
  }
  worker.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(writer);
  ::close(reader);
  return inTime;
}

}  // namespace platform::testing
