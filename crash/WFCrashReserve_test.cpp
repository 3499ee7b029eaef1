// The crash path's reserve (crash/signal_safe/WFCrashReserve.h) and the
// crash handlers' nesting count (crash/signal_safe/WFCrashStageOne.h): what
// a crash in a process that used up its descriptors or its memory relies on.
// Each test runs in a process of its own (the reserve is released once).
#include "crash/signal_safe/WFCrashReserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "crash/signal_safe/WFCrashStageOne.h"

namespace {

std::string target(int fd) {
  char link[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Those not in `before` (what the test's launcher left on /dev/null, such as
// its standard input).
std::vector<int> descriptorsOnDevNull(const std::vector<int>& before = {}) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == own || std::find(before.begin(), before.end(), fd) != before.end()) continue;
    if (target(fd) == "/dev/null") fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

TEST(CrashReserveTest, KeptOnDevNullUntilTheCrashGivesThemBack) {
  const std::vector<int> launcher = descriptorsOnDevNull();
  ASSERT_EQ(WFCrashReserveKeep(), kWFCrashReservedDescriptors);
  // Kept once: a second install adds none.
  EXPECT_EQ(WFCrashReserveKeep(), kWFCrashReservedDescriptors);
  const std::vector<int> kept = descriptorsOnDevNull(launcher);
  ASSERT_EQ(kept.size(), kWFCrashReservedDescriptors);
  for (int fd : kept) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  // The game closed one of them and the number now names a file of its own.
  const int reused = kept.back();
  const int own = memfd_create("game-file", MFD_CLOEXEC);
  ASSERT_GE(own, 0);
  ASSERT_EQ(dup2(own, reused), reused);
  close(own);

  WFCrashReserveRelease();
  EXPECT_EQ(WFCrashReserveHeld(), 0u);
  EXPECT_TRUE(descriptorsOnDevNull(launcher).empty());
  EXPECT_EQ(target(reused).rfind("/memfd:game-file", 0), 0u) << target(reused);
  close(reused);
  // Released for good: the process is crashing.
  EXPECT_EQ(WFCrashReserveKeep(), 0u);
}

TEST(CrashHandlerDepthTest, CountsTheNestingOfEachThread) {
  EXPECT_EQ(WFCrashHandlerDepthEnter(), 1);
  EXPECT_EQ(WFCrashHandlerDepthEnter(), 2);
  EXPECT_EQ(WFCrashHandlerDepthEnter(), kWFCrashHandlerMaxDepth + 1);
  // Another thread's crash is a first entry of its own.
  int other = 0;
  std::thread([&] {
    other = WFCrashHandlerDepthEnter();
    WFCrashHandlerDepthLeave();
  }).join();
  EXPECT_EQ(other, 1);
  for (int i = 0; i < 3; ++i) WFCrashHandlerDepthLeave();
  // Every entry left: the next crash of this thread is a first one again.
  EXPECT_EQ(WFCrashHandlerDepthEnter(), 1);
  WFCrashHandlerDepthLeave();
}

}  // namespace
