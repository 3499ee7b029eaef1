// One process writes through the store and ends (normally, or killed with
// SIGKILL once its writes are done); a second finds everything but the
// memory-only setting, each value with its kind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "foundation/WFStorager.h"
#include "foundation/WFStorager_test_shared.h"
#include "foundation/WFUserDefaults.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"

extern char** environ;

namespace {

// Runs the writer; returns its wait status. With `kill`, the writer is killed
// as soon as it reports that its writes are done.
int runWriter(bool kill) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const char* mode = kill ? "hang" : "exit";
  char* argv[] = {const_cast<char*>(WF_STORE_TEST_CHILD), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, WF_STORE_TEST_CHILD, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (kill && out.find("written\n") != std::string::npos) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class WFStoragerTwoProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::setApplicationName(wf_store_test::kApplicationName); }
  void TearDown() override { platform::setApplicationName(""); }

  platform::testing::TempDataDir dir_;
};

TEST_P(WFStoragerTwoProcessTest, SecondProcessFindsEverythingPersisted) {
  const bool killed = GetParam();
  int status = runWriter(killed);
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
