/*
 * Checks the allocation logger from the events it is offered to the bytes in its file. The fixture
 * drives the one shared logger with a 1 MiB threshold, a ring of ten records and a new folder per
 * test. Tests then call the hook directly with made-up events, go through the rebound entries, or
 * really allocate, and parse the file again to see what was added. The last test does without the
 * fixture and reads the file a killed child process leaves behind.
 */
#include "monitors/WFAllocLoggerManager.h"

#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/WFStrategyHandler.h"
#include "monitors/WFAllocLogReader.h"
#include "monitors/WFAllocLoggerHook.h"
#include "platform/notification_center.h"
#include "platform/paths.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/nm_symbols.h"
#include "wrenfall/WrenfallConstants.h"

// Exported and never inlined, so that it has a stack frame of its own which dladdr can name. The
// size must be at least 64, because that many bytes are written. The empty asm makes the pointer
// count as used, so the allocation can't be optimised away.
extern "C" __attribute__((visibility("default"), noinline)) void* wf_alloc_test_allocate(size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) std::memset(p, 0x5A, 64);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

namespace {

const auto* const kDataFolder =
    platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kKeep);

constexpr uint64_t kThreshold = 1u << 20;

// What the previous allocator logger saw of the test's own events (marked
// in arg1: every real allocation of the process reaches it too), and its own
// large allocation.
constexpr uintptr_t kMarker = 0xFEED;
std::atomic<int> g_previousCalls{0};
std::atomic<uint32_t> g_previousLastType{0};
void previousLogger(uint32_t type, uintptr_t arg1, uintptr_t, uintptr_t, uintptr_t, uint32_t) {
  if (arg1 != kMarker) return;
  ++g_previousCalls;
  g_previousLastType = type;
  // Allocates 2 MiB from inside the forwarded call, twice the threshold, so it would be recorded
  // if the hook did not ignore allocations made there.
  if (type == WF_ALLOC_TYPE_VM_ALLOCATE) std::free(wf_alloc_test_allocate(kThreshold * 2));
}

// The logger is shared by the whole process, so each test begins and ends with a reset.
class AllocLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wf_allocLoggerSizeThresholdValue.store(kThreshold);
    // The ring's capacity is read when the module is enabled, so this has to be set before that.
    wf_allocLoggerElementCount.store(10);
    // Without the reset, enableModule() could find the module enabled and return without creating
    // a file at the new path.
    logger().resetForTesting();
    logger().setPathForTesting(path());
    ASSERT_TRUE(logger().enableModule());
    logger().start();
    ASSERT_TRUE(logger().isStarted());
  }
  void TearDown() override {
    // The logger outlives the test, so the forwarding is undone and the file closed before dir_ is
    // destroyed.
    wf_alloc_logger_set_previous(nullptr);
    logger().resetForTesting();
  }
  static WFAllocLoggerManager& logger() { return WFAllocLoggerManager::sharedManager(); }
  std::string path() const { return dir_.path() + "/AllocLoggerv2.tessel"; }
  // Reads the file anew on each call, so a result is a snapshot. Its header.reserve1 counts all
  // records ever written, not those still in the ring, which is why tests compare it before and
  // after an event.
  WFAllocLogReader file() const {
    std::string bytes;
    platform::readFile(path(), &bytes);
    return WFAllocLogReader::parse(bytes);
  }
  platform::testing::TempDataDir dir_;
};

TEST_F(AllocLoggerTest, RecordsWhatTheAllocatorEventsMake) {
  // Made-up addresses that only stand for results; the test never reads or frees them.
  const uintptr_t P = 0x7f0000100000, Q = 0x7f0000900000;
  struct Case {
    const char* name;
    uint32_t type;
    uintptr_t arg2, arg3, result;
    int64_t recordedSize;  // -1: not recorded
  };
  // For an allocation arg2 is the size; for a realloc arg2 is the old pointer and arg3 the new
  // size. A realloc from P to P is thus in place and not recorded, while one from P to Q is
  // recorded with 4 MiB.
  const Case cases[] = {
      {"malloc of exactly the threshold", 0x02, kThreshold, 0, P, kThreshold},
      {"one byte less", 0x02, kThreshold - 1, 0, P, -1},
      {"realloc in place", 0x06, P, kThreshold * 4, P, -1},
      {"realloc that moves records the new size", 0x06, P, kThreshold * 4, Q, kThreshold * 4},
      {"free", 0x04, P, 0, 0, -1},
      {"a failed allocation", 0x02, kThreshold * 8, 0, 0, -1},
      {"an all-ones result", 0x02, kThreshold * 8, 0, ~uintptr_t{0}, -1},
      {"virtual-memory allocation", 0x10, kThreshold * 8, 0, P, -1},
      {"mapped file", 0x80 | 0x02, kThreshold * 8, 0, P, -1},
  };
  wf_alloc_logger_set_previous(&previousLogger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = file().header.reserve1;
    const int previousBefore = g_previousCalls.load();
    wf_alloc_logger_hook(c.type, kMarker, c.arg2, c.arg3, c.result, 0);
    EXPECT_EQ(g_previousCalls.load(), previousBefore + 1) << "every event is forwarded";
    WFAllocLogReader f = file();
    ASSERT_EQ(f.error, "");
    if (c.recordedSize < 0) {
      EXPECT_EQ(f.header.reserve1, before);
      continue;
    }
    ASSERT_EQ(f.header.reserve1, before + 1);
    // Record n lies in slot (n - 1) % 10: the first in slot 0, the tenth in slot 9, the eleventh
    // in slot 0 again.
    const WFAllocRecord& r = f.records[(f.header.reserve1 - 1) % 10];
    EXPECT_EQ(r.size, static_cast<uint32_t>(c.recordedSize));
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.zero, 0u);
  }
  // The last case's type arrives with its 0x80 bit still set, so forwarding does not strip the
  // flags.
  EXPECT_EQ(g_previousLastType.load(), 0x80u | 0x02u);
}

TEST_F(AllocLoggerTest, AllocationsOfThePreviousLoggerAreNotRecorded) {
  wf_alloc_logger_set_previous(&previousLogger);
  const uint64_t before = file().header.reserve1;
  // The VM type is not recorded itself, but makes previousLogger allocate, so any new record could
  // only come from that nested allocation.
  wf_alloc_logger_hook(WF_ALLOC_TYPE_VM_ALLOCATE, kMarker, kThreshold, 0, 0x7f0000100000, 0);
  EXPECT_EQ(g_previousLastType.load(), WF_ALLOC_TYPE_VM_ALLOCATE);
  EXPECT_EQ(file().header.reserve1, before) << "the previous logger allocated 2 MiB while it was forwarded to";
  // The flag sits in the upper 32 bits of the thread's value. Left set, it would keep later
  // allocations of this thread out of the log.
  EXPECT_EQ(wf_current_thread_info_for_logging() >> 32, 0u) << "the ignore flag is cleared again";
}

// The rebound entries' events on the test's thread that a previous logger
// saw.
std::atomic<pthread_t> g_watchedThread{};
std::atomic<bool> g_watching{false};
std::atomic<int> g_watchedAllocs{0};
std::atomic<int> g_watchedFrees{0};
void watchingLogger(uint32_t type, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) {
  // Other threads and allocations outside the short watched stretch would make the exact counts
  // below unreliable.
  if (!g_watching.load() || !pthread_equal(pthread_self(), g_watchedThread.load())) return;
  if (type == WF_ALLOC_TYPE_ALLOC) ++g_watchedAllocs;
  if (type == WF_ALLOC_TYPE_DEALLOC) ++g_watchedFrees;
}

// The entries skip the hook for small allocations and frees only while
// nothing behind our hook wants them.
TEST_F(AllocLoggerTest, ReboundEntriesOfferWhatTheLoggersNeed) {
  struct Case {
    const char* name;
    malloc_logger_t previous;
    size_t size;
    bool recorded;
    bool forwarded;
  };
  // The order matters: the last row repeats the first after a previous logger was in place, to
  // show that removing it ends the forwarding.
  const Case cases[] = {
      {"small, no previous logger", nullptr, 64, false, false},
      {"at the threshold, no previous logger", nullptr, kThreshold, true, false},
      {"small, previous logger", &watchingLogger, 64, false, true},
      {"at the threshold, previous logger", &watchingLogger, kThreshold, true, true},
      {"small, previous logger removed again", nullptr, 64, false, false},
  };
  g_watchedThread = pthread_self();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wf_alloc_logger_set_previous(c.previous);
    const uint64_t before = file().header.reserve1;
    g_watchedAllocs = 0;
    g_watchedFrees = 0;
    g_watching = true;
    void* p = wf_rebound_malloc(c.size);
    wf_rebound_free(p);
    // Watching ends before the checks, since the test framework and file() may allocate too.
    g_watching = false;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(file().header.reserve1 - before, c.recorded ? 1u : 0u);
    EXPECT_EQ(g_watchedAllocs.load(), c.forwarded ? 1 : 0);
    EXPECT_EQ(g_watchedFrees.load(), c.forwarded ? 1 : 0);
  }
}

TEST_F(AllocLoggerTest, TheRingKeepsTheNewestRecords) {
  // With 25 records in ten slots, numbers 16 to 25 remain. Number 21 is in slot 0, 25 in slot 4,
  // and 16, the oldest, in slot 5.
  for (uint32_t k = 1; k <= 25; ++k) wf_alloc_logger_hook(0x02, 0, kThreshold + k, 0, 0x7f0000100000, 0);
  WFAllocLogReader f = file();
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.header.reserve1, 25u);
  // The capacity is in the upper 16 bits and the element size in the lower 16.
  EXPECT_EQ(f.header.reserve2, (10u << 16) | 272u);
  ASSERT_EQ(f.records.size(), 10u);
  EXPECT_EQ(f.records[0].size, kThreshold + 21);
  EXPECT_EQ(f.records[4].size, kThreshold + 25);
  EXPECT_EQ(f.records[5].size, kThreshold + 16);
}

TEST_F(AllocLoggerTest, RealAllocationsCarryTheAllocatingStackAndTheImages) {
  void* big = wf_alloc_test_allocate(kThreshold * 2);
  // Half the threshold, 512 KiB, so this one must leave no record.
  void* small = wf_alloc_test_allocate(kThreshold / 2);
  std::free(small);
  std::free(big);
  WFAllocLogReader f = file();
  ASSERT_EQ(f.error, "");
  ASSERT_EQ(f.header.reserve1, 1u) << "only the large one";
  EXPECT_FALSE(f.images.empty());
  EXPECT_GT(f.beginMs, 0u);
  bool found = false;
  for (uint64_t frame : f.records[0].frames) {
    Dl_info info;
    // A frame is a return address, which points behind the call and may already belong to the next
    // function. One byte less lies inside the call instruction.
    if (frame != 0 && dladdr(reinterpret_cast<void*>(frame - 1), &info) != 0 && info.dli_sname != nullptr &&
        std::strcmp(info.dli_sname, "wf_alloc_test_allocate") == 0) {
      found = true;
      EXPECT_NE(f.imageFor(frame), nullptr) << "the frame lies in an image the file lists";
    }
  }
  EXPECT_TRUE(found);
}

// The C library's own allocations go through the rebound entries too, also
// while a thread is being set up or torn down, when a sanitizer's runtime
// (whose allocator is interposed) has no state of that thread yet or any more.
TEST_F(AllocLoggerTest, ThreadsStartAndEndWithTheEntriesInPlace) {
  // Without the hook in place the loop would prove nothing.
  ASSERT_NE(wf_current_malloc_logger(), nullptr);
  for (int i = 0; i < 4; ++i) {
    pthread_t t;
    // The block is allocated on the new thread and freed on this one after the join, so both sides
    // of a thread's life are covered.
    ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { return std::malloc(16); }, nullptr), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    std::free(result);
  }
}

TEST_F(AllocLoggerTest, StopsOnTheCrashAnnouncementForGood) {
  // The checks that follow rely on the observer having run by the time post() returns.
  platform::NotificationCenter::defaultCenter().post(WrenfallCrashedNotification);
  EXPECT_TRUE(logger().crashed());
  EXPECT_FALSE(logger().isStarted());
  logger().start();
  EXPECT_FALSE(logger().isStarted());
  // Calls the hook directly, so the unchanged count shows that recording is off and not merely
  // that nothing was allocated.
  wf_alloc_logger_hook(0x02, 0, kThreshold * 2, 0, 0x7f0000100000, 0);
  EXPECT_EQ(file().header.reserve1, 0u);
}

TEST_F(AllocLoggerTest, StopAndStartKeepTheFileAndTheHook) {
  logger().stop();
  wf_alloc_logger_hook(0x02, 0, kThreshold * 2, 0, 0x7f0000100000, 0);
  EXPECT_EQ(file().header.reserve1, 0u);
  logger().start();
  // The count goes from 0 to 1 in the same file, so starting again neither recreates it nor needs
  // a new hook.
  wf_alloc_logger_hook(0x02, 0, kThreshold * 2, 0, 0x7f0000100000, 0);
  EXPECT_EQ(file().header.reserve1, 1u);
  EXPECT_EQ(wf_current_malloc_logger(), &wf_alloc_logger_hook);
}

// A real child allocates, is killed with SIGKILL, and leaves the file behind;
// its frames resolve through the file's own image lines into the allocating
// function of the child's executable.
TEST(AllocLoggerKill, ALogSurvivesSigkillAndResolvesThroughItsImageLines) {
  platform::testing::TempDataDir dir;
  const std::string path = dir.path() + "/AllocLoggerv2.tessel";
  wftest::Child child =
      wftest::Child::spawn(WF_ALLOC_LOGGER_CHILD, {path}, dir.path() + "/console.txt", {.inheritStderr = true});
  ASSERT_GT(child.pid(), 0);
  child.waitForLine("ready\n", std::chrono::seconds(60));
  // SIGKILL can't be caught, so the child has no chance to flush or close anything. Pages written
  // through a shared file mapping stay with the kernel and can still be read from the file.
  child.kill(SIGKILL);
  ASSERT_EQ(child.console().substr(0, 6), "ready\n") << "the child never got ready";
  // Makes sure the signal ended the child and not an exit of its own.
  ASSERT_TRUE(WIFSIGNALED(child.status()));

  std::string bytes;
  ASSERT_TRUE(platform::readFile(path, &bytes));
  WFAllocLogReader f = WFAllocLogReader::parse(bytes);
  ASSERT_EQ(f.error, "");
  ASSERT_EQ(f.header.reserve1, 4u);

  // The allocating function's place in the child's executable.
  std::vector<wftest::NmSymbol> symbols;
  ASSERT_TRUE(wftest::readNmSymbols(WF_ALLOC_LOGGER_CHILD, &symbols,
                                    {.demangle = false, .definedOnly = true, .sizes = true}));
  // The size stays 0 if the symbol is not found, which the assertion after the loop catches.
  uint64_t start = 0, size = 0;
  for (const wftest::NmSymbol& symbol : symbols) {
    if (symbol.name == "wf_alloc_child_allocate") {
      start = symbol.address;
      size = symbol.size;
    }
  }
  ASSERT_GT(size, 0u);

  // If the path has no slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is
  // the name.
  const std::string childName = std::string(WF_ALLOC_LOGGER_CHILD).substr(std::string(WF_ALLOC_LOGGER_CHILD).rfind('/') + 1);
  for (const WFAllocRecord& r : f.records) {
    EXPECT_EQ(r.size, 2u << 20);
    bool resolved = false;
    for (uint64_t frame : r.frames) {
      const WFAllocLogImage* image = f.imageFor(frame);
      if (image == nullptr || image->name != childName) continue;
      const uint64_t offset = frame - image->base;
      // A return address lies behind its call, so the start is excluded and the end included. With
      // start 0x1000 and size 0x40, offsets 0x1001 to 0x1040 match.
      resolved = resolved || (offset > start && offset <= start + size);
    }
    EXPECT_TRUE(resolved) << "no frame of the record lies in wf_alloc_child_allocate";
  }
}

}  // namespace
