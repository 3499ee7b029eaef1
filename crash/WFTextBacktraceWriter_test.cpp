/*
 * Runs the crash dump writers in child processes and reads back, in the parent, the text files
 * they leave. A typical case sets the base values in the child, opens the file, triggers one dump
 * and returns a small code naming the step that failed. The parent then finds the single file in
 * the folder, splits its text into lines and checks header, event, thread and image blocks by
 * position. The once-per-process state of the writers (timestamp, one dump, one deletion) stays in
 * the child, because the parent itself never calls a setup or writer function.
 */
#include "crash/WFTextBacktraceWriter.h"
#include "crash/testing/capture_test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFMachHelpers.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "platform/paths.h"
#include "platform/testing/temp_data_dir.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

// The writers work once per process: every case runs in a child of its own.
int runInChild(const std::function<int()>& body) {
  // The value the body returns arrives here as the exit status, so each early return in a body
  // needs its own small nonzero number. A child killed by a signal shows up as 128 plus that
  // signal, for example 139 for SIGSEGV (11), and -1 means no child ran.
  const int status = wftest::runForked(body);
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Nearly all parameters of the call are strings, so swapped arguments still compile; distinct
// values such as "dev-1" and "model-1" let the header checks notice. Must run before a file is
// opened, because opening without an exception id fails.
void setBaseInfo(const std::string& expuid = "EXP-1", const std::string& vendorId = "idfv-1") {
  wf_setMallocBlockBaseInfo(expuid, "app-1", "dev-1", "model-1", vendorId, "2.0.1", "1.0.0", "12.1", "com.game",
                            "Game", "/opt/game/res", 1700000000123ULL);
}

// A thread parked on a pipe until the child ends; its kernel id.
struct ParkedThread {
  // Returns only once the thread has stored its kernel id and has been given its name, so a dump
  // started right afterwards can find both. An empty name is valid and gives a thread without a
  // name. If the pipe cannot be made, no thread starts and tid stays 0.
  explicit ParkedThread(const char* name) {
    if (pipe(fds) != 0) return;
    pthread_create(&thread, nullptr, &ParkedThread::run, this);
    while (tid.load() == 0) sched_yield();
    pthread_setname_np(thread, name);
  }
  static void* run(void* self) {
    auto* p = static_cast<ParkedThread*>(self);
    p->tid.store(static_cast<uint32_t>(syscall(SYS_gettid)));
    char c;
    // Nothing is ever written to the pipe, so the read blocks until the process ends. A signal
    // handled on this thread can make it fail with -1, and the loop then parks the thread again
    // instead of letting it exit in the middle of a dump.
    while (read(p->fds[0], &c, 1) < 0) {
    }
    return nullptr;
  }
  int fds[2] = {-1, -1};
  pthread_t thread{};
  std::atomic<uint32_t> tid{0};
};

// What the parent reads back after the child has ended. activeSize is the 32-bit value at byte 4
// of the file and counts the 40 header bytes too, so a file that was set up but never dumped has
// 40 and its text is one empty line.
struct DumpFile {
  std::string bytes;
  std::vector<std::string> lines;  // the text from byte 40, split at "\n"
  uint32_t activeSize = 0;
};

class TextBacktraceWriterTest : public ::testing::Test {
 protected:
  // Spelled out rather than taken from wf_mallocBlockBacktraceRootDir, which keeps its first
  // result for the life of the process; a call in the parent would hand that kept value to every
  // child forked later.
  std::string folder() const {
    return platform::applicationSupportDirectory() +
           "/com.wrenfall.wrenfall/mmap/tessellite/v2/none_mallloc_backtrace";
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception; cases that
    // expect no file depend on this.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().string());
    return out;
  }
  DumpFile readOnlyFile() {
    DumpFile d;
    std::vector<std::string> all = files();
    // A nonfatal check, since the fatal ones cannot be used in a function that returns a value.
    // With no file the caller gets an empty DumpFile; with several, the first one listed is read
    // after the failure is recorded.
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return d;
    std::ifstream in(all.front(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    d.bytes = ss.str();
    if (d.bytes.size() < 40) return d;
    std::memcpy(&d.activeSize, d.bytes.data() + 4, 4);
    std::string text = d.bytes.substr(40, d.activeSize - 40);
    size_t pos = 0;
    // Keeps empty lines, because they separate the blocks, and also keeps the piece after the last
    // newline. "a\n\nEOF" gives "a", "" and "EOF"; a text ending in a newline would give one more
    // empty line at the end.
    for (;;) {
      size_t nl = text.find('\n', pos);
      d.lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return d;
  }
  platform::testing::TempDataDir dir_;
};

// Finds the first line equal to the whole text, not one that merely contains it. An absent line
// gives lines.size(), so tests compare with that value to state presence or absence.
size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

// The thread block: every "thread:" line and the frame lines under it.
struct ThreadEntry {
  // Ends in "triggered" for the crashed or stuck thread and in a single space for the others, so
  // exact comparisons must include that space.
  std::string line;
  std::vector<std::string> frames;
};
std::vector<ThreadEntry> threadEntries(const std::vector<std::string>& lines) {
  std::vector<ThreadEntry> out;
  // The first empty line closes the header and event lines; the threads run from there to the next
  // empty line. Without any empty line the index starts past the end and the result is empty.
  size_t i = indexOf(lines, "") + 1;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    if (lines[i].rfind("thread:", 0) == 0) {
      out.push_back({lines[i], {}});
    } else if (!out.empty()) {
      out.back().frames.push_back(lines[i]);
    }
  }
  return out;
}

const std::regex kAddressLine("0x[0-9a-f]{16}");
// Name, 32 hex digits of uuid, start, end and architecture, separated by single spaces. A name
// containing a space would not match.
const std::regex kImageLine("\\S+ [0-9a-f]{32} 0x[0-9a-f]{16} 0x[0-9a-f]{16} \\S+");

TEST_F(TextBacktraceWriterTest, CrashDump_HeaderEventThreadsImagesAndEOF) {
  // The case expects exactly two threads with frames, which holds only if the parked thread
  // answers the dump's signal in time. Cases that involve a single thread run without this guard.
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach parked threads late here";
  ASSERT_EQ(runInChild([] {
              setBaseInfo();
              wf_setMallocBlockUserId("first");
              // Each call fills the buffer that is not active and then switches to it, so two
              // calls in a row use both buffers. The dump must carry the later id alone.
              wf_setMallocBlockUserId("player-9");
              if (!wf_create_crash_backtrace_mmap()) return 10;
              ParkedThread parked("wf-parked");
              siginfo_t info{};
              info.si_signo = SIGSEGV;
              info.si_code = SEGV_MAPERR;
              info.si_addr = nullptr;
              wf_write_crash_backtrace_to_mmap(SIGSEGV, &info, nullptr);
              // A second call of either writer writes nothing.
              wf_write_crash_backtrace_to_mmap(SIGBUS, nullptr, nullptr);
              wf_write_stuck_backtrace_to_mmap("late", "late", 0);
              return 0;
            }),
            0);
  DumpFile d = readOnlyFile();
  ASSERT_GT(d.bytes.size(), 40u);
  EXPECT_EQ(d.activeSize, d.bytes.size()) << "closed: the file is cut to its active size";
  // This is the order of the file, which differs from the argument order of
  // wf_setMallocBlockBaseInfo. Eleven texts, the user id and the launch time make 13 lines, so the
  // event lines begin at index 13.
  const std::vector<std::string> expectedHeader = {
      "ExceptionUUID:EXP-1", "AppID:app-1",     "BundleID:com.game", "Process:Game",     "Path:/opt/game/res",
      "DeviceID:dev-1",      "DeviceModel:model-1", "IDFV:idfv-1",   "OSVersion:12.1",   "AppVersion:2.0.1",
      "SDKVersion:1.0.0",    "UserId:player-9", "AppLaunchTime:1700000000123"};
  ASSERT_GT(d.lines.size(), expectedHeader.size() + 5);
  for (size_t i = 0; i < expectedHeader.size(); ++i) EXPECT_EQ(d.lines[i], expectedHeader[i]);
  size_t at = expectedHeader.size();
  // Thirteen digits fit milliseconds since 1970, the unit of the launch time; a value in seconds
  // would have ten.
  EXPECT_TRUE(std::regex_match(d.lines[at], std::regex("AppCrashTime:[0-9]{13}"))) << d.lines[at];
  EXPECT_EQ(d.lines[at + 1], "SignalNo:11");
  EXPECT_EQ(d.lines[at + 2], "SignalCode:1");
  // A null fault address in full, never "(nil)".
  EXPECT_EQ(d.lines[at + 3], "SignalAddress:0x0000000000000000");
  EXPECT_EQ(d.lines[at + 4], "");

  std::vector<ThreadEntry> threads = threadEntries(d.lines);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_TRUE(std::regex_match(threads[0].line, std::regex("thread:0 name:\\S+ triggered")));
  EXPECT_EQ(threads[1].line, "thread:1 name:wf-parked ");
  for (const ThreadEntry& t : threads) {
    EXPECT_FALSE(t.frames.empty()) << t.line;
    EXPECT_LE(t.frames.size(), 500u);
    for (const std::string& f : t.frames) EXPECT_TRUE(std::regex_match(f, kAddressLine)) << f;
  }

  // The image block: the loader's images, in its order, with the bounds the
  // loader helpers report.
  std::vector<wf_binary_image_info> expected(512);
  char uuidBuffer[33];
  // The parent can ask its own loader for the expected bounds because the child was forked from it
  // and has the same images at the same addresses.
  ASSERT_EQ(wf_mach_load_binary_image(expected.data(), 512, nullptr, nullptr), 0);
  (void)uuidBuffer;
  std::vector<std::string> images;
  // Skips to the second empty line, which ends the threads; the images follow it up to the third,
  // and "EOF" is all that remains after that.
  size_t first = indexOf(d.lines, "") + 1;
  while (first < d.lines.size() && !d.lines[first].empty()) ++first;
  for (size_t i = first + 1; i < d.lines.size() && !d.lines[i].empty(); ++i) images.push_back(d.lines[i]);
  ASSERT_FALSE(images.empty());
  for (const std::string& line : images) EXPECT_TRUE(std::regex_match(line, kImageLine)) << line;
  EXPECT_EQ(d.lines[d.lines.size() - 2], "");
  EXPECT_EQ(d.lines.back(), "EOF");
  EXPECT_NE(d.bytes.back(), '\n');

  size_t matched = 0;
  for (const wf_binary_image_info& e : expected) {
    // The vector starts with every entry zeroed, so the first null name marks the end of what the
    // loader helper filled in.
    if (e.name == nullptr) break;
    char line[600];
    // Builds the line exactly as the dump should have written it, so one string comparison covers
    // name, uuid, both bounds and architecture. An empty uuid becomes zeros, which keeps the line
    // at five fields.
    std::snprintf(line, sizeof line, "%s %s 0x%016llx 0x%016llx %s", e.name,
                  e.uuid[0] != '\0' ? e.uuid : "00000000000000000000000000000000",
                  static_cast<unsigned long long>(e.base), static_cast<unsigned long long>(e.base + e.size), e.arch);
    if (std::find(images.begin(), images.end(), std::string(line)) != images.end()) ++matched;
  }
  // The loader's list may name one image (the vdso) differently; the rest agree.
  EXPECT_GE(matched + 1, images.size());
}

// Every value given has its line, an empty one too (the vendor id is always
// empty on this platform); only the line buffer cuts a long user id.
TEST_F(TextBacktraceWriterTest, HeaderBlock_EmptyValuesAndALongUserId) {
  // Longer than one line can hold: of the 1022 characters that fit, "UserId:" takes 7, so 1015 of
  // the 1100 remain and the next header line must still start on its own.
  const std::string longId(1100, 'u');
  struct Case {
    const char* name;
    std::string vendorId;
    std::string userId;
    std::vector<std::string> lines;  // from "DeviceModel:" to "AppLaunchTime:"
  };
  const Case cases[] = {
      {"empty vendor id and user id", "", "",
       {"DeviceModel:model-1", "IDFV:", "OSVersion:12.1", "AppVersion:2.0.1", "SDKVersion:1.0.0", "UserId:",
        "AppLaunchTime:1700000000123"}},
      {"user id longer than a line", "idfv-1", longId,
       {"DeviceModel:model-1", "IDFV:idfv-1", "OSVersion:12.1", "AppVersion:2.0.1", "SDKVersion:1.0.0",
        "UserId:" + longId.substr(0, 1022 - 7), "AppLaunchTime:1700000000123"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case needs an empty folder. Otherwise the second would leave two files, or, if it ran
    // within the same second, find its own path already taken and get no open writer.
    fs::remove_all(folder(), ec);
    ASSERT_EQ(runInChild([&] {
                setBaseInfo("EXP-1", c.vendorId);
                wf_setMallocBlockUserId(c.userId);
                if (!wf_create_crash_backtrace_mmap()) return 10;
                wf_write_crash_backtrace_to_mmap(SIGSEGV, nullptr, nullptr);
                return 0;
              }),
              0);
    DumpFile d = readOnlyFile();
    const size_t first = indexOf(d.lines, "DeviceModel:model-1");
    ASSERT_LT(first + c.lines.size(), d.lines.size());
    // Comparing consecutive lines also shows that no line was dropped or slipped in between, which
    // a search for each one would miss.
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(d.lines[first + i], c.lines[i]);
  }
}

TEST_F(TextBacktraceWriterTest, CrashInSignalHandler_UsesTheSignalContext) {
  ASSERT_EQ(runInChild([] {
              setBaseInfo();
              if (!wf_create_crash_backtrace_mmap()) return 10;
              struct sigaction sa {};
              sa.sa_flags = SA_SIGINFO;
              sa.sa_sigaction = [](int signo, siginfo_t* info, void* context) {
                wf_write_crash_backtrace_to_mmap(signo, info, context);
                // Returning from the handler would run the faulting store again and fault without
                // end, so the child leaves from here. Code 11 is reached only if the store did not
                // fault.
                _exit(0);
              };
              sigaction(SIGSEGV, &sa, nullptr);
              *static_cast<volatile int*>(reinterpret_cast<int*>(0x18)) = 1;
              return 11;
            }),
            0);
  DumpFile d = readOnlyFile();
  EXPECT_NE(indexOf(d.lines, "SignalAddress:0x0000000000000018"), d.lines.size());
  std::vector<ThreadEntry> threads = threadEntries(d.lines);
  // The child started no other thread, so the crashed one is the only entry.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0].line.find("triggered"), std::string::npos);
  // The walk starts at the faulting instruction and goes up through the
  // child's body into the test.
  EXPECT_GE(threads[0].frames.size(), 3u);
}

// Must outlive the case table, which keeps only a bare pointer to its characters. "ExpMsg:" takes
// 7 of the 1022 characters of a line, leaving 1015 of these 2000.
const std::string kLongMessage(2000, 'm');

TEST_F(TextBacktraceWriterTest, StuckDump_MarksTheStuckThreadAndLeavesNoRoomForACrash) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach parked threads late here";
  struct Case {
    const char* name;
    const char* message;
    // The lines directly after the crash time, including the empty one that closes the block. With
    // neither name nor message only that empty line is left.
    std::vector<std::string> event;
  };
  const Case cases[] = {
      {"Stuck", "no progress for 5 s", {"ExpName:Stuck", "ExpMsg:no progress for 5 s", ""}},
      {nullptr, nullptr, {""}},
      // Cut to the line buffer, still a line of its own.
      {"Long", kLongMessage.c_str(), {"ExpName:Long", "ExpMsg:" + kLongMessage.substr(0, 1022 - 7), ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "no name, no message");
    std::error_code ec;
    fs::remove_all(folder(), ec);
    ASSERT_EQ(runInChild([&] {
                setBaseInfo();
                if (!wf_create_crash_backtrace_mmap()) return 10;
                ParkedThread parked("wf-stuck");
                wf_write_stuck_backtrace_to_mmap(c.name, c.message, static_cast<int32_t>(parked.tid.load()));
                siginfo_t info{};
                // The stuck dump has used up the one dump of the process, so this call must add
                // nothing; the missing "SignalNo:11" below shows it.
                wf_write_crash_backtrace_to_mmap(SIGSEGV, &info, nullptr);
                return 0;
              }),
              0);
    DumpFile d = readOnlyFile();
    // Indexes 0 to 10 hold the texts and 11 the launch time, so the crash time is at 12 and the
    // event starts at 13.
    size_t crashTime = 12;  // eleven texts, no user id, the launch time
    ASSERT_GT(d.lines.size(), crashTime + c.event.size());
    EXPECT_EQ(d.lines[crashTime - 1].rfind("AppLaunchTime:", 0), 0u) << "no user id was set";
    for (size_t i = 0; i < c.event.size(); ++i) EXPECT_EQ(d.lines[crashTime + 1 + i], c.event[i]);
    EXPECT_EQ(indexOf(d.lines, "SignalNo:11"), d.lines.size());
    std::vector<ThreadEntry> threads = threadEntries(d.lines);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].line.find("triggered"), std::string::npos);
    EXPECT_EQ(threads[1].line, "thread:1 name:wf-stuck triggered");
    EXPECT_EQ(d.lines.back(), "EOF");
  }
}

TEST_F(TextBacktraceWriterTest, ThreadWithoutName_IsCalledNull) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach parked threads late here";
  ASSERT_EQ(runInChild([] {
              setBaseInfo();
              if (!wf_create_crash_backtrace_mmap()) return 10;
              // An empty name stands for a thread nobody named; the dump writes the word null so
              // that the field is never blank.
              ParkedThread parked("");
              wf_write_crash_backtrace_to_mmap(SIGABRT, nullptr, nullptr);
              return 0;
            }),
            0);
  DumpFile d = readOnlyFile();
  EXPECT_NE(indexOf(d.lines, "SignalNo:6"), d.lines.size());
  EXPECT_EQ(indexOf(d.lines, "SignalCode:0"), d.lines.size()) << "no signal information, no code line";
  std::vector<ThreadEntry> threads = threadEntries(d.lines);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[1].line, "thread:1 name:null ");
}

TEST_F(TextBacktraceWriterTest, Opening_NeedsTheExceptionIdAndHappensOnce) {
  EXPECT_EQ(runInChild([] {
              if (wf_create_crash_backtrace_mmap()) return 1;  // no exception id yet
              // Without an open file the writers only spend their one shot.
              wf_write_crash_backtrace_to_mmap(SIGSEGV, nullptr, nullptr);
              setBaseInfo();
              // The refused call above returned before marking the file as tried, so opening still
              // works here. The second call makes no new file and reports the state of the same
              // writer.
              if (!wf_create_crash_backtrace_mmap() || !wf_create_crash_backtrace_mmap()) return 2;
              return 0;
            }),
            0);
  ASSERT_EQ(files().size(), 1u);
  DumpFile d = readOnlyFile();
  EXPECT_EQ(d.activeSize, 40u) << "set up, never dumped";
  // 528,384 bytes, the length of the file while it is mapped. Only a finished dump cuts it to its
  // active size, and here the writer had already spent its dump before the file existed.
  EXPECT_EQ(d.bytes.size(), 129u * 4096u);
  EXPECT_TRUE(std::regex_search(files().front(), std::regex("/backtrace_[0-9]+_EXP-1\\.tessel$")));
}

TEST_F(TextBacktraceWriterTest, Opening_ExistingFileStaysUntouchedAndAnIdCannotLeaveTheFolder) {
  EXPECT_EQ(runInChild([] {
              // Slashes in the id become underscores, giving ".._.._escape", which is one plain
              // file name inside the folder.
              setBaseInfo("../../escape");
              // This call also creates the folder, which the stream below needs, and fixes the
              // timestamp, so the later attempt to open the file uses this very path.
              std::string path = currentMallocBlockBacktracePath();
              if (path.find("/none_mallloc_backtrace/backtrace_") == std::string::npos) return 1;
              if (path.find("../") != std::string::npos) return 2;
              std::ofstream(path) << "someone else's";
              if (wf_create_crash_backtrace_mmap()) return 3;
              wf_write_crash_backtrace_to_mmap(SIGSEGV, nullptr, nullptr);
              return 0;
            }),
            0);
  ASSERT_EQ(files().size(), 1u);
  std::ifstream in(files().front());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "someone else's");
}

TEST_F(TextBacktraceWriterTest, Deletion_OncePerProcessAndOnlyWithAnId) {
  EXPECT_EQ(runInChild([] {
              // Returns before the deletion is marked as done; if it were spent here, the real
              // deletion below would do nothing and the child would return 2.
              wf_deleteCurrentMallocBlockBacktraceMmapFile();  // no id: nothing, and not spent
              setBaseInfo();
              if (!wf_create_crash_backtrace_mmap()) return 1;
              std::string path = currentMallocBlockBacktracePath();
              wf_deleteCurrentMallocBlockBacktraceMmapFile();
              if (fs::exists(path)) return 2;
              // Puts a new file at the same path to show that the second deletion leaves it alone;
              // the child succeeds only if this file is still there.
              std::ofstream(path) << "again";
              wf_deleteCurrentMallocBlockBacktraceMmapFile();
              return fs::exists(path) ? 0 : 3;
            }),
            0);
}

// A crash whose handling stops before its report is stored: the crashed
// thread stays in its handler (or, for an exception, wherever it stopped)
// while another thread, the watchdog at the end, writes the dump.
struct UnreportedCase {
  const char* name;
  bool signal;        // a fault on the crashing thread, else an exception
  bool storedBefore;  // the report was stored before the dump would be written
  bool storedAfter;   // ... or while it was written
  bool fileKept;
};

// Plays both roles in one process: a detached thread crashes and stays stopped while the calling
// thread acts as the watchdog. The return codes 10 to 12 mark failures before the crash, so a 0
// says only that the steps ran; the parent judges the file.
int unreportedCrashChild(const UnreportedCase& c) {
  setBaseInfo();
  if (!wf_create_unreported_crash_backtrace_mmap()) return 10;
  std::error_code ec;
  // Made ahead, but nothing on disk before a crash.
  if (fs::directory_iterator(currentMallocBlockBacktracePath().substr(
          0, currentMallocBlockBacktracePath().rfind('/')), ec) != fs::directory_iterator()) {
    // The prepared file has no name yet and so no directory entry. Even a single entry here means
    // that something reached the disk too early.
    return 11;
  }
  // No crash claimed the handling yet: nothing to write.
  wf_write_unreported_crash_backtrace();
  // The early call must also leave the one dump unspent, or the call after the crash would write
  // nothing.
  if (fs::exists(currentMallocBlockBacktracePath())) return 12;
  // The flag is copied because the detached thread should not depend on the reference c. The
  // thread names itself before it crashes, since the parent finds it in the dump by that name.
  std::thread([signal = c.signal] {
    pthread_setname_np(pthread_self(), "wf-crasher");
    if (!signal) {
      (void)WFCrashStageOneEnter(-1, nullptr, nullptr);
      // pause returns after each handled signal, including one the dump sends to this thread, so
      // the loop is what keeps it here.
      for (;;) pause();
    }
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = [](int signo, siginfo_t* info, void* context) {
      (void)WFCrashStageOneEnter(signo, info, context);
      // Staying in the handler keeps the interrupted registers on this thread's stack and imitates
      // a crash path that hangs after its first stage.
      for (;;) pause();
    };
    sigaction(SIGSEGV, &sa, nullptr);
    *static_cast<volatile int*>(reinterpret_cast<int*>(0x18)) = 1;
  }).detach();
  while (WFCrashStageOneClaimedScene() == nullptr) sched_yield();
  // The wait above guarantees that the crash has been claimed; without it the writer could run too
  // soon and write nothing. A report stored at this point must prevent the dump, and one stored
  // after the writer returns must still leave no file.
  if (c.storedBefore) wf_textBacktraceCrashReportStored();
  wf_write_unreported_crash_backtrace();
  if (c.storedAfter) wf_textBacktraceCrashReportStored();
  return 0;
}

// The image line of the program itself: its start and end.
bool programImage(const std::vector<std::string>& lines, uint64_t* start, uint64_t* end) {
  char self[PATH_MAX] = {};
  // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
  const std::string name = fs::path(self).filename().string();
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string image, uuid, from, to;
    if (!(words >> image >> uuid >> from >> to) || image != name) continue;
    *start = std::stoull(from, nullptr, 16);
    *end = std::stoull(to, nullptr, 16);
    return true;
  }
  return false;
}

TEST_F(TextBacktraceWriterTest, UnreportedCrash_DumpedFromElsewhereUnlessTheReportIsStored) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach parked threads late here";
  const UnreportedCase cases[] = {
      {"fault, report not stored", true, false, false, true},
      {"exception, report not stored", false, false, false, true},
      {"report stored first", true, true, false, false},
      {"report stored while written", true, false, true, false},
  };
  for (const UnreportedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    ASSERT_EQ(runInChild([&c] { return unreportedCrashChild(c); }), 0);
    if (!c.fileKept) {
      EXPECT_TRUE(files().empty());
      continue;
    }
    ASSERT_EQ(files().size(), 1u);
    // The file takes this run's regular name only when it is written, so a kept dump looks like
    // one from the other writer.
    EXPECT_TRUE(std::regex_search(files().front(), std::regex("/backtrace_[0-9]+_EXP-1\\.tessel$")));
    DumpFile d = readOnlyFile();
    EXPECT_EQ(d.activeSize, d.bytes.size()) << "closed: the file is cut to its active size";
    EXPECT_EQ(d.lines.back(), "EOF");
    // An exception's handling ends with SIGABRT; it has no fault address.
    EXPECT_NE(indexOf(d.lines, c.signal ? "SignalNo:11" : "SignalNo:6"), d.lines.size());
    // Holds in both directions: a fault must have its address line and an exception must not.
    EXPECT_EQ(indexOf(d.lines, "SignalAddress:0x0000000000000018") != d.lines.size(), c.signal);
    const ThreadEntry* crashed = nullptr;
    std::vector<ThreadEntry> threads = threadEntries(d.lines);
    for (const ThreadEntry& t : threads) {
      if (t.line.find("triggered") != std::string::npos) crashed = &t;
    }
    ASSERT_NE(crashed, nullptr);
    EXPECT_NE(crashed->line.find("name:wf-crasher "), std::string::npos) << crashed->line;
    ASSERT_GE(crashed->frames.size(), 2u);
    if (c.signal) {
      // Walked from the fault, which is the test's own code, not from the
      // handler it stays in.
      uint64_t start = 0, end = 0;
      ASSERT_TRUE(programImage(d.lines, &start, &end));
      const uint64_t fault = std::stoull(crashed->frames[0], nullptr, 16);
      // The first frame is where the walk started, so it must lie within the program's own image.
      // An address in a system library would mean the walk began in the waiting handler.
      EXPECT_TRUE(start <= fault && fault <= end) << crashed->frames[0];
    }
  }
}

}  // namespace
