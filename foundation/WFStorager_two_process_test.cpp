// One process writes through the store and ends (normally, or killed with
// SIGKILL once its writes are done); a second finds everything but the
// memory-only setting, each value with its kind.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "foundation/WFStorager.h"
#include "foundation/WFStorager_test_shared.h"
#include "foundation/WFUserDefaults.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

namespace {

// Runs the writer, its console in `dir`; returns its wait status. With `kill`,
// the writer is killed as soon as it reports that its writes are done.
int runWriter(bool kill, const std::string& dir) {
  wftest::Child child = wftest::Child::spawn(WF_STORE_TEST_CHILD, {kill ? "hang" : "exit"}, dir + "/writer.txt",
                                             {.inheritStderr = true});
  if (child.pid() <= 0) return -1;
  if (kill) {
    if (!child.waitForLine("written\n", std::chrono::seconds(60))) return -1;
    child.kill(SIGKILL);
  } else {
    child.wait(std::chrono::seconds(60));
  }
  return child.status();
}

class WFStoragerTwoProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::setApplicationName(wf_store_test::kApplicationName); }
  void TearDown() override { platform::setApplicationName(""); }

  platform::testing::TempDataDir dir_;
};

TEST_P(WFStoragerTwoProcessTest, SecondProcessFindsEverythingPersisted) {
  const bool killed = GetParam();
  int status = runWriter(killed, dir_.path());
  if (killed) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  WFStorager store;
  for (const auto& r : wf_store_test::records()) {
    SCOPED_TRACE(r.key);
    WFStoreObject back = store.fetchObjWithKey(r.key, r.type);
    EXPECT_EQ(back.kind(), r.object.kind());
    EXPECT_TRUE(back == r.object) << back.description();
  }
  for (const auto& [key, value] : wf_store_test::settings()) {
    SCOPED_TRACE(key);
    WFStoreObject back = store.fetchValueForKey(key);
    EXPECT_EQ(back.kind(), value.kind());
    EXPECT_TRUE(back == value) << back.description();
  }
  EXPECT_TRUE(store.fetchValueForKey("WFCrashManager").value().is_number_float());
  EXPECT_TRUE(store.fetchValueForKey(WFPersistentTimeDelta).value().is_number_integer());
  EXPECT_NE(store.fetchValueForKey(WFPersistentStrategy).messageAs<google::protobuf::Timestamp>(), nullptr);
  EXPECT_TRUE(store.fetchValueForKey(wf_store_test::kMemoryKey).isNil());

  WFUserDefaults defaults;
  EXPECT_TRUE(defaults.boolForKey(wf_store_test::kDefaultsKey));
}

INSTANTIATE_TEST_SUITE_P(WriterEnds, WFStoragerTwoProcessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "KilledWithSigkill" : "Exits";
                         });

}  // namespace
