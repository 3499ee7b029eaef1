// One launch of a test's child program, its console (stdout and stderr) kept
// in a file of the test's data folder; the child inherits the environment,
// so HOME and XDG_DATA_HOME of a TempDataDir carry the data folder over.
//
//   wftest::Child child = wftest::Child::spawn(WF_SOME_CHILD, {"url=..."}, dir.path() + "/console-1.txt");
//   child.waitForLine("ready", std::chrono::seconds(10));
//   child.kill(SIGKILL);            // or: child.wait(std::chrono::seconds(60));
//   if (child.exitedCleanly()) ... child.console() ...
//
// A test that attaches to its child (ptrace) spawns it held and releases it
// once attached; a child this process traces is let run on through its
// stops, the signal that stopped it passed on:
//
//   wftest::Child child = wftest::Child::spawn(WF_SOME_CHILD, {}, console, {.held = true});
//   ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr);
//   child.release();
//
// Not thread-safe; one owner (for a traced child, the tracing thread). A
// child still running when the object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace wftest {

struct ChildOptions {
  // Standard error stays the test's own instead of joining the console.
  bool inheritStderr = false;
  // The child waits before its program runs until release().
  bool held = false;
};

class Child {
 public:
  // The program with `args` (argv[1]...), stdin from /dev/null. pid() is 0
  // when the program could not be started.
  static Child spawn(const std::string& program, const std::vector<std::string>& args, const std::string& consolePath,
                     const ChildOptions& options = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Lets a held child run its program; nothing for one that is not held.
  void release();
  // Waits for the child's end; false (and the child killed) when it outlives `limit`.
  bool wait(std::chrono::milliseconds limit);
  // Sends the signal and reaps the child.
  void kill(int signo);
  // Polls the console until it holds `text`; false when the child ended or
  // `limit` passed first.
  bool waitForLine(const std::string& text, std::chrono::milliseconds limit);

  bool finished() const { return finished_; }
  bool exitedCleanly() const;
  int status() const { return status_; }
  // The console so far.
  std::string console() const;

 private:
  bool reap(bool block);

  pid_t pid_ = 0;
  int status_ = 0;
  bool finished_ = false;
  std::string consolePath_;
  int gate_ = -1;  // the write end that holds a held child
};

// Runs `body` in a forked copy of this process, which exits with what it
// returns; the copy's wait status as waitpid gives it (so a signal that
// ended it shows), or -1 when no copy could be made. The copy holds only the
// calling thread: `body` must not wait for another thread of the test.
//
//   const int status = wftest::runForked([] { return isBeingTraced() ? 0 : 1; });
//   ASSERT_TRUE(WIFEXITED(status));
int runForked(const std::function<int()>& body);

}  // namespace wftest
