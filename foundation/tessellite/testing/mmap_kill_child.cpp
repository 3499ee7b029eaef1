// Child program of the mapped-file kill test: it writes tagged records and
// key-value changes and reports its progress on stdout until the parent
// kills it with SIGKILL. Usage:
//   mmap_kill_child <folder> steady   phase 1 (records 0..999, key-values
//                                     "a<i>", flushed), then phase 2 (records
//                                     1000..1999, "b<i>" not flushed), prints
//                                     "ready" and waits to be killed
//   mmap_kill_child <folder> churn <µs>
//                                     writes record i and sets "counter" to i
//                                     for ever, with "padding" of
//                                     paddingSize(i) bytes, flushing after
//                                     each; prints "flushed <i>" once a flush
//                                     completed. A thread kills the process
//                                     with SIGKILL after <µs>, wherever the
//                                     writing is then.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/WFMMAPKVStorage.h"
#include "foundation/tessellite/TesselLiteWriter.h"

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(STDOUT_FILENO, l.data(), l.size()) < 0) ::_exit(3);
}

}  // namespace

size_t paddingSize(int64_t i) { return 200000 + static_cast<size_t>(i % 1000) * 512; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string folder = argv[1];
  std::string mode = argv[2];
  tessellite::TesselLiteWriter records((folder + "/records.tessel").c_str(), false);
  if (!records) return 4;
  WFMMAPKVStorage kv(folder + "/kv");

  if (mode == "steady") {
    for (int i = 0; i < 1000; ++i) {
      records.write(i, "record " + std::to_string(i));
      kv.persistValue(WFStoreObject(int64_t{i}), "a" + std::to_string(i));
    }
    kv.flushPendingMmapToDisk();
    kv.waitUntilIdle();
    for (int i = 1000; i < 2000; ++i) {
      records.write(i, "record " + std::to_string(i));
      kv.persistValue(WFStoreObject(int64_t{i}), "b" + std::to_string(i));
    }
    kv.waitUntilIdle();
    say("ready");
    for (;;) ::pause();
  }
  if (mode == "churn" && argc == 4) {
    long delay = std::stol(argv[3]);
    std::thread([delay] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      ::kill(::getpid(), SIGKILL);
    }).detach();
    for (int64_t i = 0;; ++i) {
      records.write(static_cast<int32_t>(i), "record " + std::to_string(i));
      // Bulk, so that much of the child's time goes into writing the
      // archive and a kill often lands inside a flush.
      kv.persistValue(WFStoreObject(std::string(paddingSize(i), 'p')), std::string("padding"));
      kv.persistValue(WFStoreObject(i), std::string("counter"), [i](const std::optional<WFError>& e) {
        if (!e) say("flushed " + std::to_string(i));
      });
      kv.flushPendingMmapToDisk();
      // One flush at a time keeps the record file well below its cap; the
      // kill still lands anywhere in the flushes.
      kv.waitUntilIdle();
    }
  }
  return 2;
}
