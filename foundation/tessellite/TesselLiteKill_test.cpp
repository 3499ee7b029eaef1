// A process killed with SIGKILL leaves in its mapped files every record it
// wrote and every key-value change up to its last completed flush.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/WFMMAPKVStorage.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// A child started with a pipe on its stdout.
class Child {
 public:
  Child(const std::string& folder, const char* mode, const std::string& arg = "") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(WF_MMAP_KILL_CHILD, WF_MMAP_KILL_CHILD, folder.c_str(), mode, arg.empty() ? nullptr : arg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) kill();
    if (out_) ::fclose(out_);
  }
  // The next line, without its line feed; empty at the end of the output.
  std::string line() {
    char buf[256];
    if (out_ == nullptr || ::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  // Kills with SIGKILL and returns the wait status.
  int kill() {
    ::kill(pid_, SIGKILL);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  bool started() const { return pid_ > 0 && out_ != nullptr; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

TEST(MappedFilesKill, EverythingUpToTheLastFlushSurvives) {
  platform::testing::TempDataDir dir;
  {
    Child child(dir.path(), "steady");
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.line(), "ready");
    int status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }
  auto f = tessellite::TesselLiteReader::readRecordFile(dir.path() + "/records.tessel");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->complete);
  ASSERT_EQ(f->records.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(f->records[i].key, i);
    ASSERT_EQ(f->records[i].data, "record " + std::to_string(i));
  }
  WFMMAPKVStorage kv(dir.path() + "/kv");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(kv.fetchValueForKey("a" + std::to_string(i)).value(), i);
  // Changed but never flushed: not in the file.
  for (int i = 1000; i < 2000; ++i) ASSERT_TRUE(kv.fetchValueForKey("b" + std::to_string(i)).isNil());
}

// Killed at an arbitrary point of a stream of records and flushes (the
// child kills itself after a delay that has nothing to do with its own
// progress): the records form an unbroken sequence and the store holds at
// least the last flush the child reported complete, never a torn archive.
TEST(MappedFilesKill, KilledMidFlushLeavesAConsistentStore) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    platform::testing::TempDataDir dir;
    int64_t reported = -1;
    {
      Child child(dir.path(), "churn", std::to_string(40000 + round * 17011));
      ASSERT_TRUE(child.started());
      for (std::string l = child.line(); !l.empty(); l = child.line()) {
        ASSERT_EQ(l.rfind("flushed ", 0), 0u) << l;
        reported = std::stoll(l.substr(8));
      }
      int status = child.wait();
      ASSERT_TRUE(WIFSIGNALED(status));
      ASSERT_EQ(WTERMSIG(status), SIGKILL);
    }
    auto f = tessellite::TesselLiteReader::readRecordFile(dir.path() + "/records.tessel");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->complete);
    ASSERT_GT(static_cast<int64_t>(f->records.size()), reported);
    for (size_t i = 0; i < f->records.size(); ++i) {
      ASSERT_EQ(f->records[i].key, static_cast<int32_t>(i));
      ASSERT_EQ(f->records[i].data, "record " + std::to_string(i));
    }
    WFMMAPKVStorage kv(dir.path() + "/kv");
    WFStoreObject counter = kv.fetchValueForKey(std::string("counter"));
    if (counter.isNil() && reported < 0) continue;  // killed before the first flush
    ASSERT_TRUE(counter.value().is_number_integer());
    int64_t stored = counter.value().get<int64_t>();
    EXPECT_GE(stored, reported);
    EXPECT_LT(stored, static_cast<int64_t>(f->records.size()));
    // Both values come from the same flush.
    EXPECT_EQ(kv.fetchValueForKey(std::string("padding")).stringValue().size(),
              200000 + static_cast<size_t>(stored % 1000) * 512);
  }
}

}  // namespace
