// A process killed with SIGKILL leaves in its mapped files every record it
// wrote and every key-value change up to its last completed flush.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/WFMMAPKVStorage.h"
#include "foundation/tessellite/TesselLiteReader.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

namespace {

// The child writing the mapped files in `folder`; its console beside them.
wftest::Child spawnChild(const std::string& folder, const std::string& mode, const std::string& arg = "") {
  std::vector<std::string> args = {folder, mode};
  if (!arg.empty()) args.push_back(arg);
  return wftest::Child::spawn(WF_MMAP_KILL_CHILD, args, folder + "/console.txt", {.inheritStderr = true});
}

TEST(MappedFilesKill, EverythingUpToTheLastFlushSurvives) {
  platform::testing::TempDataDir dir;
  {
    wftest::Child child = spawnChild(dir.path(), "steady");
    ASSERT_GT(child.pid(), 0);
    child.waitForLine("\n", std::chrono::seconds(60));
    ASSERT_EQ(child.console().substr(0, 6), "ready\n");
    child.kill(SIGKILL);
    const int status = child.status();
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
      wftest::Child child = spawnChild(dir.path(), "churn", std::to_string(40000 + round * 17011));
      ASSERT_GT(child.pid(), 0);
      ASSERT_TRUE(child.wait(std::chrono::seconds(60))) << "the child did not kill itself";
      std::istringstream lines(child.console());
      for (std::string l; std::getline(lines, l);) {
        ASSERT_EQ(l.rfind("flushed ", 0), 0u) << l;
        reported = std::stoll(l.substr(8));
      }
      const int status = child.status();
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
