/*
 * Runs the live crash reporter inside the test process and checks its answers against known
 * functions, threads and images. The reporter is one object for the whole process, so a delegate,
 * filter, hook set or configuration source given to it by one test is taken back before the next.
 * The stack tests start helper threads with fixed names, capture raw addresses first and
 * symbolicate them in a second step, then find the helper by its name and its functions by symbol.
 * Expected offsets and counts are computed from real addresses and loop depths, not written down
 * as constants.
 */
#include "crash/WFCrashReporter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/WFMachHelpers.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "crash/testing/capture_test_support.h"
#include "foundation/WFSDKConfig.h"
#include "platform/console.h"
#include "platform/threads.h"
#include "tests/support/last_call_abort.h"

namespace {

// readlink writes no terminating null, so the string is built from the returned length; a failure
// gives an empty name. Without a slash, rfind returns npos, and npos + 1 wraps to 0, which keeps
// the whole text.
std::string exeName() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(path.rfind('/') + 1);
}

// ---- delegate and filter ----

class RecordingDelegate : public WFCrashReporterDelegate {
 public:
  // The two flags answer the responds queries, while the counters count even when the answer is
  // no. A reporter that called without asking would therefore show up as a count above zero.
  RecordingDelegate(bool happened, bool willSend) : happened_(happened), willSend_(willSend) {}
  bool respondsToDidCrashHappened() const override { return happened_; }
  void didCrashHappened() override { ++happenedCalls; }
  bool respondsToWillSendCrashReport() const override { return willSend_; }
  void willSendCrashReport() override { ++willSendCalls; }
  int happenedCalls = 0;
  int willSendCalls = 0;

 private:
  bool happened_;
  bool willSend_;
};

TEST(WFCrashReporterDelegate, CallsOnlyWhatTheDelegateImplements) {
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  auto full = std::make_shared<RecordingDelegate>(true, true);
  r.setDelegate(full);
  r.setCrashIncident(false);
  EXPECT_EQ(full->happenedCalls, 0) << "NO never notifies";
  r.setCrashIncident(true);
  EXPECT_TRUE(r.hasCrashIncident());
  EXPECT_EQ(full->happenedCalls, 1);
  r.sendLiveCrashReport();
  EXPECT_EQ(full->willSendCalls, 1);

  // The replacement denies both operations, so the same two triggers must leave both counters at
  // zero. The crash flag is already set here and is set once more.
  auto none = std::make_shared<RecordingDelegate>(false, false);
  r.setDelegate(none);
  r.setCrashIncident(true);
  r.sendLiveCrashReport();
  EXPECT_EQ(none->happenedCalls + none->willSendCalls, 0);

  // The reporter holds the delegate through a shared pointer and lives longer than this test;
  // clearing it keeps later tests from notifying this delegate.
  r.setDelegate(nullptr);
  r.setCrashIncident(true);  // no delegate: nothing to call, no fault
  r.setCrashIncident(false);
  EXPECT_FALSE(r.hasCrashIncident());
}

TEST(WFCrashReporterFilter, MatchesWholeModuleColumnsOnly) {
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  // The name has 9 characters and is padded to a 30-character column, so a blank follows it and "
  // libfoo.so " is found. In the other line a dot follows the same 9 characters, so the search
  // with blanks on both sides fails.
  const std::string lineFoo = WFCrashReporter::frameWithIndex(3, std::string("libfoo.so"), 0x1000, 0x800);
  const std::string lineExtra = WFCrashReporter::frameWithIndex(3, std::string("libfoo.so.extra"), 0x1000, 0x800);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> filter;
    std::optional<std::vector<std::string>> lines;
    std::optional<std::string> expected;
  } cases[] = {
      {"module column matches", std::vector<std::string>{"libbar.so", "libfoo.so"},
       std::vector<std::string>{lineExtra, lineFoo}, std::string("libfoo.so")},
      {"longer module name", std::vector<std::string>{"libfoo.so"}, std::vector<std::string>{lineExtra}, std::nullopt},
      {"no filter", std::nullopt, std::vector<std::string>{lineFoo}, std::nullopt},
      {"empty filter", std::vector<std::string>{}, std::vector<std::string>{lineFoo}, std::nullopt},
      {"no lines", std::vector<std::string>{"libfoo.so"}, std::nullopt, std::nullopt},
      {"empty lines", std::vector<std::string>{"libfoo.so"}, std::vector<std::string>{}, std::nullopt},
  };
  // In the first case the first filter entry matches no line and the second matches only the
  // second line. The answer is the filter entry itself, not the line it was found in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.setCallStackSymbolExcludeFilter(c.filter);
    EXPECT_EQ(r.accidentShouldIgnoredAccordingCallStackSymbols(c.lines), c.expected);
  }
  r.setCallStackSymbolExcludeFilter(std::nullopt);
}

TEST(WFCrashReporterHooks, EnableInstallsMask23AndPreparesCapture) {
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  std::vector<std::string> calls;
  // The hooks hold the local vector by reference, so they must be cleared before the test returns;
  // a later call through them would write to a dead object.
  r.setHandlerHooks({[&](uint64_t m) { calls.push_back("install " + std::to_string(m)); },
                     [&](uint64_t m) { calls.push_back("uninstall " + std::to_string(m)); },
                     [&] { calls.push_back("check"); }});
  EXPECT_TRUE(r.enableCrashReporter(nullptr));
  // The false returned here says nothing about the check, which did run: it appears in the list
  // between install and uninstall.
  EXPECT_FALSE(r.detectiveCrashReporterRunning());
  EXPECT_FALSE(r.disableCrashReporter(nullptr));
  EXPECT_EQ(calls, (std::vector<std::string>{"install 23", "check", "uninstall 23"}));
  r.setHandlerHooks({});
  EXPECT_TRUE(r.enableCrashReporter(nullptr));  // without hooks: nothing to install
}

// ---- symbolication and lines ----

TEST(WFThreadBacktraceSymbolicate, FrameRule) {
  const uintptr_t fn = reinterpret_cast<uintptr_t>(&wf_capture_test_level2);
  // The address 1 yields no frame but still uses up its position, so three addresses give two
  // frames, with indexes 1 and 2. The last address lies in no image and must still give a frame.
  uintptr_t addresses[] = {1, fn + 5, 0x10};
  auto frames = WFThreadBacktraceSymbolicate(addresses, 3);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  const WFStackFrame& f = (*frames)[0];
  EXPECT_EQ(f.index(), 1);
  EXPECT_EQ(f.loadAddress(), fn + 5);
  EXPECT_EQ(f.module(), exeName());
  EXPECT_EQ(f.symbol(), std::string("wf_capture_test_level2 + 5"));
  // The offset runs from the image base to the start of the function, not to the address. The 5
  // bytes beyond the start appear only in the symbol text.
  EXPECT_EQ(f.offset(), fn - f.baseAddress());
  const WFStackFrame& unknown = (*frames)[1];
  EXPECT_EQ(unknown.index(), 2);
  EXPECT_EQ(unknown.module(), std::string("???"));
  EXPECT_EQ(unknown.baseAddress(), 0u);
  EXPECT_EQ(unknown.offset(), 0u);
  EXPECT_FALSE(unknown.symbol());

  EXPECT_FALSE(WFThreadBacktraceSymbolicate(nullptr, 3));
  EXPECT_FALSE(WFThreadBacktraceSymbolicate(addresses, 0));
  EXPECT_FALSE(WFThreadBacktraceSymbolicate(addresses, -1));
}

// Where each address is looked up. `ret` is the return address of a call
// that is its caller's last instruction (wf_last_call_aborts), which is the
// next function's first byte: as a return address it names the caller;
// where it is an interrupted instruction (a thread's instruction pointer,
// the frame above a signal frame) or for an outside caller, the function it
// lies in. The printed address and the offset count from the address itself.
TEST(WFThreadBacktraceSymbolicate, ReturnAddressesAreLookedUpBeforeTheirCall) {
  std::string why;
  // The expected names below hold only if the second function starts right at the return address,
  // so the test stops here when the two are laid out otherwise.
  ASSERT_TRUE(wf_testing::lastCallLayoutHolds(&why)) << why;
  const uintptr_t ret = wf_testing::lastCallReturnAddress();
  const uintptr_t caller = reinterpret_cast<uintptr_t>(&wf_last_call_aborts);
  // Although the lookup goes one byte back, the printed offset counts to the unchanged return
  // address. It therefore equals the distance from the caller's start to the start of the next
  // function.
  const std::string callerName = "wf_last_call_aborts + " + std::to_string(ret - caller);
  const std::string nextName = "wf_follows_last_call + 0";

  // The kernel's signal return trampoline, as the C library installs it.
  // Read back from the kernel itself: the thread sanitizer's sigaction keeps
  // the caller's action for itself and reports no trampoline.
  uintptr_t trampoline = 0;
#if defined(__x86_64__)
  struct sigaction action = {};
  struct sigaction previous = {};
  // An empty handler is enough: the trampoline is registered along with the action, and the signal
  // is never raised here.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGURG, &action, &previous), 0);
  // The kernel's own layout on x86-64 puts flags and trampoline before the mask. The C library's
  // struct sigaction orders its fields differently, so it cannot receive the result of the raw
  // system call.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
  } installed = {};
  // A null new action makes this a pure read. The last argument is the size of the kernel's signal
  // mask, 8 bytes; the kernel refuses another size.
  const long readBack = syscall(SYS_rt_sigaction, SIGURG, nullptr, &installed, sizeof installed.mask);
  // The former action is put back before the result is checked, so a failed read cannot leave the
  // test's handler installed.
  sigaction(SIGURG, &previous, nullptr);
  ASSERT_EQ(readBack, 0);
  trampoline = reinterpret_cast<uintptr_t>(installed.restorer);
  ASSERT_TRUE(wf_mach_is_signal_return(trampoline));
#endif
  EXPECT_FALSE(wf_mach_is_signal_return(ret));
  EXPECT_FALSE(wf_mach_is_signal_return(0x10));

  struct Case {
    const char* name;
    WFAddressOrigin origin;
    std::vector<uintptr_t> addresses;
    std::vector<std::string> names;  // per frame; "" for a frame not checked
  };
  std::vector<Case> cases = {
      {"outside callers: as given", WFAddressOrigin::kAsGiven, {ret, ret}, {nextName, nextName}},
      {"thread walk: instruction pointer, then return addresses", WFAddressOrigin::kThreadWalk, {ret, ret, ret},
       {nextName, callerName, callerName}},
      {"call stack: return addresses only", WFAddressOrigin::kReturnAddresses, {ret, ret}, {callerName, callerName}},
  };
  // The trampoline is read on x86-64 only; elsewhere it stays 0 and the signal frame cases are
  // left out.
  if (trampoline != 0) {
    // The first address is a return address and names the caller. The trampoline is looked up as
    // it is, and the address after it is where the signal interrupted the code, so it names the
    // next function. The fourth is again a return address and names the caller.
    cases.push_back({"call stack through a signal frame", WFAddressOrigin::kReturnAddresses,
                     {ret, trampoline, ret, ret},
                     {callerName, "", nextName, callerName}});
    // The same four addresses, but a thread walk starts with the instruction pointer, so the first
    // one now names the function it lies in. The rest come out as in the case above.
    cases.push_back({"thread walk through a signal frame", WFAddressOrigin::kThreadWalk, {ret, trampoline, ret, ret},
                     {nextName, "", nextName, callerName}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = WFThreadBacktraceSymbolicate(c.addresses.data(), static_cast<int32_t>(c.addresses.size()), c.origin);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), c.names.size());
    for (size_t i = 0; i < frames->size(); ++i) {
      SCOPED_TRACE(i);
      const WFStackFrame& f = (*frames)[i];
      EXPECT_EQ(f.loadAddress(), c.addresses[i]);
      if (c.names[i].empty()) {
        // The trampoline lies in the C library, looked up where it starts.
        EXPECT_EQ(f.module(), std::string("libc.so.6"));
        continue;
      }
      EXPECT_EQ(f.module(), exeName());
      EXPECT_EQ(f.symbol(), c.names[i]);
      // A frame named after the caller counts its offset to the caller's start. Otherwise the
      // symbol starts at the return address itself, which is the first byte of the next function.
      const uintptr_t symbolAddress = c.names[i] == callerName ? caller : ret;
      EXPECT_EQ(f.offset(), symbolAddress - f.baseAddress());
    }
  }
}

TEST(WFCrashReporterText, FrameWithIndex) {
  // Without a module, 32 blanks stand between a one-digit index and the address. A short module
  // name takes 33 characters there, as the last case shows, so the two kinds of line do not align.
  EXPECT_EQ(WFCrashReporter::frameWithIndex(7, std::nullopt, 0x1000, 0x800),
            "7 " + std::string(30, ' ') + " 0x0000000000001000 0x0000000000000800 + 2048");
  std::string longName(40, 'm');
  // A name longer than the 30-character column is kept whole and pushes the addresses to the
  // right.
  EXPECT_EQ(WFCrashReporter::frameWithIndex(12, longName, 0x1000, 0x1000),
            "12 " + longName + " 0x0000000000001000 0x0000000000001000 + 0");
  // The number format adds "0x" only to values other than zero, yet the width of 18 stays, so a
  // zero address prints as 18 zeros.
  EXPECT_EQ(WFCrashReporter::frameWithIndex(0, std::string("libten.so0"), 0, 0),
            "0  libten.so0" + std::string(20, ' ') + " 000000000000000000 000000000000000000 + 0");
}

TEST(WFCrashReporterText, HexAndCStringConversions) {
  struct Hex {
    const char* text;
    uint64_t value;
  } hex[] = {{"0x1000", 0x1000}, {"1000", 0x1000}, {"0XfF", 0xff}, {"  0x10zz", 0x10},
             {"", 0},           {"zz", 0},       {"0x", 0},      {"0xffffffffffffffffff", UINT64_MAX}};
  // Leading blanks are skipped and reading stops at the first character that is no hex digit, so "
  // 0x10zz" gives 0x10. A number too large for 64 bits gives the greatest value instead of
  // wrapping round.
  for (const Hex& h : hex) {
    SCOPED_TRACE(h.text);
    EXPECT_EQ(WFCrashReporter::hexStringToUnsignedLongLong(h.text), h.value);
  }
  EXPECT_EQ(WFCrashReporter::cstringToNSString("abc", std::string("d")), "abc");
  EXPECT_EQ(WFCrashReporter::cstringToNSString(nullptr, std::string("d")), "d");
  EXPECT_EQ(WFCrashReporter::cstringToNSString(nullptr, std::nullopt), "");
  // The byte 0xff never occurs in UTF-8, so the text is refused as a whole and the default is
  // returned.
  EXPECT_EQ(WFCrashReporter::cstringToNSString("\xff\xfe", std::string("bad")), "bad");
  EXPECT_EQ(WFCrashReporter::formatAddress(0x1234), "0x0000000000001234");
}

TEST(WFCrashReporterText, StackFormat) {
  std::vector<std::string> modules;
  // The text "0x1000" and the number 4096 are the same address in two forms. The object is neither
  // number nor text, so it counts as address 0 and still gets a line.
  WFValue addresses = WFValue::array({"0x1000", 4096, WFValue::object({{"date", 1}})});
  auto lines = WFCrashReporter::stackFormat(addresses, &modules);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 3u);
  // The first two characters hold the index, the only part in which these two lines may differ.
  EXPECT_EQ((*lines)[0].substr(2), (*lines)[1].substr(2));
  EXPECT_NE((*lines)[2].find(" 000000000000000000 "), std::string::npos);
  EXPECT_TRUE(modules.empty()) << "0x1000 lies in no image";

  uint64_t fn = reinterpret_cast<uint64_t>(&wf_capture_test_level1);
  // The same address twice gives the module name twice: names are appended per resolved line and
  // duplicates are not removed.
  auto resolved = WFCrashReporter::stackFormat(WFValue::array({fn, fn}), &modules);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(modules, (std::vector<std::string>{exeName(), exeName()}));
  EXPECT_NE((*resolved)[0].find(" " + exeName() + " "), std::string::npos);
  EXPECT_TRUE(WFCrashReporter::stackFormat(WFValue::array({fn}), nullptr));
  EXPECT_FALSE(WFCrashReporter::stackFormat(WFValue::array(), &modules));
  EXPECT_FALSE(WFCrashReporter::stackFormat(WFValue(), &modules));
}

// ---- images ----

TEST(WFCrashReporterImages, SnapshotIsCachedUntilAnImageIsAdded) {
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  // Holding this pointer to the end of the test keeps the old list alive, so its memory cannot be
  // reused and a later list must have a different address.
  auto first = r.wf_allBinaryImagesSnapshot();
  auto second = r.wf_allBinaryImagesSnapshot();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  ASSERT_FALSE(first->empty());
  EXPECT_EQ((*first)[0].name(), exeName());
  EXPECT_EQ((*first)[0].uuid().size(), 32u);
  EXPECT_EQ((*first)[0].arch(), "x86_64");
  EXPECT_TRUE((*first)[0].path().empty()) << "the snapshot leaves path unset";

  // An image of the test's own that nothing else loads.
  platform::SystemLogStore::clear();
  // RTLD_NOLOAD only asks whether the library is already in the process. If it were, opening it
  // again would add no image and the cache would rightly stay, so the test could prove nothing.
  void* z = dlopen(WF_REBIND_TEST_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (z != nullptr) GTEST_SKIP() << "test library already loaded";
  z = dlopen(WF_REBIND_TEST_LIB, RTLD_NOW);
  ASSERT_NE(z, nullptr);
  auto third = r.wf_allBinaryImagesSnapshot();
  EXPECT_NE(third.get(), first.get());
  bool hasZ = false;
  for (const WFBinImage& img : *third) hasZ |= img.name() == "libwf_crash_capture_test_lib.so";
  EXPECT_TRUE(hasZ);
  bool logged = false;
  // The log store was cleared before the library was loaded, so a line written for the first
  // snapshot cannot satisfy this search.
  for (const auto& e : platform::SystemLogStore::entriesForCurrentProcess()) {
    logged |= e.message.find("[Wrenfall][Info] Load ") != std::string::npos &&
              e.message.find(" binary images") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  dlclose(z);

  // A name that matches no loaded image is passed over without an error, and an empty set selects
  // nothing.
  auto filtered = r.wf_binaryImagesFilteredByModules(std::set<std::string>{exeName(), "no-such-image"});
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].name(), exeName());
  EXPECT_TRUE(r.wf_binaryImagesFilteredByModules(std::set<std::string>{}).empty());
}

TEST(WFCrashReporterImages, AppInfoListAndLines) {
  auto infos = WFCrashReporter::reportBinImagesForWFPBAppInfoWithModuleFilterArray(
      std::vector<std::string>{exeName(), "libc.so.6"});
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 2u);
  const WFPBAppInfo& exe = (*infos)[0];
  EXPECT_EQ(exe.name(), exeName());
  EXPECT_EQ(exe.uuid().size(), 32u);
  EXPECT_EQ(exe.arch(), "x86_64");
  EXPECT_EQ(exe.baseaddr().rfind("0x", 0), 0u);
  ASSERT_EQ(exe.valuemap().count("A39"), 1u);
  EXPECT_EQ(exe.valuemap().at("A39").size(), 18u);
  // A missing filter selects no image and still counts as success; nullopt as the result is kept
  // for a loader failure.
  auto none = WFCrashReporter::reportBinImagesForWFPBAppInfoWithModuleFilterArray(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<std::string> lines;
  WFCrashReporter::reportBinImagesForWFPBAppInfoWithIter([&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines.size(), platform::loadedImageCount());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(exeName() + " ", 0), 0u);
  EXPECT_EQ(lines[0].back(), '\n');
  WFCrashReporter::reportBinImagesForWFPBAppInfoWithIter(nullptr);
}

// ---- live stacks ----

std::shared_ptr<WFSDKConfig>* g_config = new std::shared_ptr<WFSDKConfig>;
// The configuration source is a plain function pointer and can carry no state, so the current
// configuration is reached through a global. Returning a shared pointer keeps the object alive for
// a reader while a test replaces it.
std::shared_ptr<WFSDKConfig> testConfig() { return *g_config; }

class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    *g_config = std::make_shared<WFSDKConfig>();
    WFCrashReporter::setConfigSource(&testConfig);
  }
  // Removing the source makes the thread id type read as 0 again for tests outside this fixture.
  void TearDown() override { WFCrashReporter::setConfigSource(nullptr); }
};

TEST_F(LiveCapture, MainThread_NilOnItselfFramesFromAnother) {
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  ASSERT_EQ(platform::currentThreadId(), platform::mainThreadId()) << "tests run on the main thread";
  EXPECT_FALSE(r.mainThreadCallStackReturnAddresses());
  EXPECT_FALSE(r.mainThreadCallStackSymbols());

  std::optional<std::vector<uint64_t>> addresses;
  std::shared_ptr<WFCrashReportModel> model;
  // The main thread cannot capture itself, so a helper makes both calls. The join orders its
  // writes to the captured locals before the main thread reads them.
  std::thread other([&] {
    addresses = r.mainThreadCallStackReturnAddresses();
    model = r.mainThreadCallStackSymbols();
  });
  other.join();  // the main thread waits in the C library meanwhile
  ASSERT_TRUE(addresses);
  EXPECT_FALSE(addresses->empty());
  ASSERT_TRUE(model);
  auto threads = model->threads();
  ASSERT_EQ(threads.size(), 1u);
  const auto& t = threads[0];
  EXPECT_EQ(t->index(), 0);
  char name[64];
  ASSERT_TRUE(platform::threadName(platform::mainThreadId(), name, sizeof name));
  EXPECT_EQ(t->name(), name);
  EXPECT_FALSE(t->stackFrames().empty());
  EXPECT_GT(model->crashedTime(), 0);
}

TEST_F(LiveCapture, RawCaptureThenSymbols_NamesTheWorkersFunctions) {
  (*g_config)->setTidType(1);
  wf_testing::ChainWorker worker("wf-live-chain");
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  auto raw = r.allThreadCallStackRawCapture();
  ASSERT_TRUE(raw);
  auto threads = raw->threads();
  int highlighted = 0;
  std::shared_ptr<WFThreadInfo> workerThread;
  for (const auto& t : threads) {
    EXPECT_TRUE(t->stackFrames().empty()) << "raw: no symbols";
    // The highlighted thread is the one that asked for the capture, here the main thread, and
    // exactly one is expected.
    if (t->isHighLightedThread()) {
      ++highlighted;
      EXPECT_EQ(t->threadId(), platform::currentThreadId());
    }
    if (t->name() == "wf-live-chain") workerThread = t;
  }
  EXPECT_EQ(highlighted, 1);
  ASSERT_TRUE(workerThread);
  EXPECT_EQ(workerThread->threadId(), worker.tid());
  ASSERT_TRUE(workerThread->backtraceAddress());
  EXPECT_TRUE(raw->images().empty());
  // The worker must still make progress after the capture; a thread left suspended would fail
  // here.
  EXPECT_TRUE(worker.advances());

  auto symbolicated = r.symbolicateAllThreadCallStackReport(raw);
  ASSERT_TRUE(symbolicated);
  ASSERT_EQ(symbolicated->threads().size(), threads.size());
  EXPECT_EQ(symbolicated->crashedTime(), raw->crashedTime());
  std::set<std::string> symbols;
  for (const auto& t : symbolicated->threads()) {
    if (t->name() != "wf-live-chain") continue;
    EXPECT_EQ(t->threadId(), worker.tid());
    for (const auto& f : t->stackFrames()) {
      // The symbol text is cut at " + " so that only the function name is compared, since the
      // offset depends on where the worker was stopped. A text without that mark is kept whole.
      if (f.symbol()) symbols.insert(f.symbol()->substr(0, f.symbol()->find(" + ")));
    }
  }
  if (!wf_testing::kHeldThreadsWalkWhole && !symbols.empty() && !symbols.count("wf_capture_test_level3")) {
    // Held inside the sanitizer's runtime (no frame pointers there): the walk
    // ends in it, or in the instrumented call that entered it, before the
    // worker's own functions.
    EXPECT_TRUE(wf_testing::walkEndedInSanitizerRuntime(symbols)) << ::testing::PrintToString(symbols);
    return;
  }
  EXPECT_TRUE(symbols.count("wf_capture_test_level3") &&
              (!wf_testing::kHeldThreadsWalkWhole ||
               (symbols.count("wf_capture_test_level1") && symbols.count("wf_capture_test_level2"))))
      << ::testing::PrintToString(symbols);
  bool exeImage = false;
  for (const auto& img : symbolicated->images()) exeImage |= img.name() == exeName();
  EXPECT_TRUE(exeImage);
  EXPECT_FALSE(r.symbolicateAllThreadCallStackReport(nullptr));
  // A model without threads is refused in the same way as a null one.
  EXPECT_FALSE(r.symbolicateAllThreadCallStackReport(std::make_shared<WFCrashReportModel>()));
}

TEST_F(LiveCapture, ThreadIdFollowsTidType) {
  wf_testing::SleepingWorker worker("wf-tid-type");
  WFCrashReporter& r = WFCrashReporter::sharedReporter();
  // Types 1 and 2 report the kernel's thread id; 0 and the unknown value 7 report 0.
  for (int32_t tidType : {0, 1, 2, 7}) {
    SCOPED_TRACE(tidType);
    (*g_config)->setTidType(tidType);
    auto raw = r.allThreadCallStackRawCapture();
    ASSERT_TRUE(raw);
    bool found = false;
    for (const auto& t : raw->threads()) {
      if (t->name() != "wf-tid-type") continue;
      found = true;
      EXPECT_EQ(t->threadId(), tidType == 1 || tidType == 2 ? worker.tid() : 0u);
    }
    EXPECT_TRUE(found);
  }
  WFCrashReporter::setConfigSource(nullptr);
  auto raw = r.allThreadCallStackRawCapture();
  ASSERT_TRUE(raw);
  for (const auto& t : raw->threads()) EXPECT_EQ(t->threadId(), 0u);
}

// The snapshot in two halves: the caller asks and goes on, holding nobody;
// the model is made later. A thread that another capturer holds at that
// moment (the stuck monitor does) is walked where it is held. A snapshot
// dropped before its second half harms nobody.
TEST_F(LiveCapture, TwoHalves_CallerHoldsNobodyModelMadeLater) {
  (*g_config)->setTidType(1);
  wf_testing::ChainWorker worker("wf-two-chain");
  wf_testing::SleepingWorker sleeper("wf-two-sleep");
  wf_testing::SleepingWorker held("wf-two-held");
  // The thread is held through the suspension table before the snapshot starts, as another
  // capturer would do it, and released only after the first half has returned.
  ASSERT_TRUE(WFCrashBeginThreadCapture(held.tid()));
  WFCrashReporter& r = WFCrashReporter::sharedReporter();

  auto snapshot = r.beginAllThreadCallStackCapture();
  ASSERT_TRUE(snapshot);
  // Checked right after the first half and before the second: asking for the stacks must not leave
  // a worker suspended.
  EXPECT_FALSE(platform::isThreadSuspended(worker.tid()));
  EXPECT_FALSE(platform::isThreadSuspended(sleeper.tid()));
  WFCrashEndThreadCapture(held.tid());
  EXPECT_TRUE(worker.advances());

  auto raw = r.finishAllThreadCallStackCapture(snapshot);
  ASSERT_TRUE(raw);
  std::set<std::string> named;
  int highlighted = 0;
  for (const auto& t : raw->threads()) {
    named.insert(t->name());
    if (t->isHighLightedThread()) {
      ++highlighted;
      EXPECT_EQ(t->threadId(), platform::currentThreadId());
      EXPECT_TRUE(t->backtraceAddress());
    }
    if (t->name() == "wf-two-chain" || t->name() == "wf-two-held") {
      EXPECT_TRUE(t->backtraceAddress()) << t->name();
    }
  }
  EXPECT_EQ(highlighted, 1);
  for (const char* name : {"wf-two-chain", "wf-two-sleep", "wf-two-held"}) EXPECT_TRUE(named.count(name)) << name;
  std::set<std::string> symbols;
  auto symbolicated = r.symbolicateAllThreadCallStackReport(raw);
  ASSERT_TRUE(symbolicated);
  for (const auto& t : symbolicated->threads()) {
    if (t->name() != "wf-two-chain") continue;
    for (const auto& f : t->stackFrames()) {
      if (f.symbol()) symbols.insert(f.symbol()->substr(0, f.symbol()->find(" + ")));
    }
  }
  if (wf_testing::kHeldThreadsWalkWhole) {
    EXPECT_TRUE(symbols.count("wf_capture_test_level3")) << ::testing::PrintToString(symbols);
  }
  // Collected once: a second call makes the same model again.
  auto again = r.finishAllThreadCallStackCapture(snapshot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->threads().size(), raw->threads().size());
  EXPECT_FALSE(r.finishAllThreadCallStackCapture(nullptr));

  // Each turn drops the only reference to a snapshot that was never finished. Afterwards the
  // worker must still run and must not be suspended.
  for (int i = 0; i < 20; ++i) r.beginAllThreadCallStackCapture().reset();
  EXPECT_TRUE(worker.advances());
  EXPECT_FALSE(platform::isThreadSuspended(worker.tid()));
}

// A thread asleep in nanosleep, which counts the times it is woken early.
// Linux never restarts nanosleep after a signal handler, SA_RESTART or not,
// so each snapshot signal that reaches it shows as one early return.
class NanosleepCounter {
 public:
  NanosleepCounter() {
    // The handler is installed before the thread starts, because the default action of SIGUSR2
    // ends the process. It does nothing; its mere presence makes nanosleep return early.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigaction(SIGUSR2, &wake, &previous_);
    thread_ = std::thread([this] {
      tid_.store(platform::currentThreadId());
      for (;;) {
        struct timespec hour = {3600, 0};
        // The count rises before each sleep, so a value unchanged between two looks means that the
        // thread has not woken and gone round the loop in between.
        entries_.fetch_add(1);
        const int result = nanosleep(&hour, nullptr);
        // The stop flag is tested before the early return is counted, so the signals sent by the
        // destructor are not taken for snapshot signals.
        if (stop_.load()) break;
        if (result != 0) early_.fetch_add(1);
      }
      done_.store(true);
    });
  }
  // The former signal action is put back only after the join. Restored earlier, it could meet a
  // signal still on its way to the thread and, if it is the default, end the process.
  ~NanosleepCounter() {
    stop_.store(true);
    // A wake-up taken just before the thread went to sleep again is lost.
    while (!done_.load()) {
      pthread_kill(thread_.native_handle(), SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    sigaction(SIGUSR2, &previous_, nullptr);
  }

  // Waits (at most 5 s) until the thread sleeps and has slept through a
  // look of its state: every signal sent to it before has been taken.
  bool asleep() const {
    for (int i = 0; i < 5000; ++i) {
      const int entries = entries_.load();
      // A count above zero also tells that the thread id has been stored, since the thread stores
      // it first. The state must read as sleeping twice, about a millisecond apart, with the same
      // count: a signal still pending at the first look would have raised it.
      if (entries > 0 && sleeping() && entries_.load() == entries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (entries_.load() == entries && sleeping()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int early() const { return early_.load(); }

 private:
  bool sleeping() const {
    const std::string stat = readFile("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
    // The thread name stands in parentheses and may itself contain one, so the last closing
    // parenthesis is taken. The state letter follows after one blank; S means an interruptible
    // sleep. An unreadable file gives an empty text and so false.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  struct sigaction previous_ {};
  std::atomic<uint32_t> tid_{0};
  std::atomic<int> entries_{0};
  std::atomic<int> early_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A snapshot signals every other thread once: a sleeping game thread's
// nanosleep returns early once per snapshot, not once per attempt.
TEST_F(LiveCapture, SleepingThreadIsWokenOncePerSnapshot) {
  NanosleepCounter sleeper;
  ASSERT_TRUE(sleeper.asleep());
  constexpr int kSnapshots = 3;
  for (int i = 0; i < kSnapshots; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WFCrashReporter::sharedReporter().allThreadCallStackRawCapture());
    // Waiting for sleep again makes sure the snapshot's signal has been taken before the count is
    // read. The count must then be 1, 2 and 3 after the three snapshots; a repeated signal would
    // push it higher.
    ASSERT_TRUE(sleeper.asleep());
    EXPECT_EQ(sleeper.early(), i + 1);
  }
}

// 64 threads of every kind: spinning, sleeping in the C library, and one
// that blocks the suspension signal (which cannot be held and is left out).
}  // namespace

// The asking thread's frames, kept out of line (and out of tail position) so
// that each leaves a frame of its own, at a chosen depth of the stack.
extern "C" __attribute__((noinline)) std::shared_ptr<WFLiveThreadSnapshot> wf_test_ask_snapshot() {
  // The barrier after the call leaves work to do in this function, so the call cannot become a
  // jump that drops its frame. C linkage keeps the symbol name plain for the comparison in the
  // test.
  auto snapshot = WFCrashReporter::sharedReporter().beginAllThreadCallStackCapture();
  asm volatile("" ::: "memory");
  return snapshot;
}
// Calls itself with 1024 bytes less until fewer than 1024 remain, then asks. A depth of 0 gives
// one call; 192 * 1024 gives 192 levels with a buffer and a last one without.
extern "C" __attribute__((noinline)) std::shared_ptr<WFLiveThreadSnapshot> wf_test_ask_below(size_t bytes) {
  if (bytes < 1024) return wf_test_ask_snapshot();
  // The volatile buffer, touched before and after the inner call, keeps its 1024 bytes of stack in
  // use at every level while the snapshot is asked for.
  volatile char used[1024];
  used[0] = 1;
  auto snapshot = wf_test_ask_below(bytes - sizeof used);
  asm volatile("" ::: "memory");
  (void)used[0];
  return snapshot;
}

namespace {

// Overwrites the stack below the caller, where the asking frames were.
__attribute__((noinline)) void scribbleStack() {
  // Volatile writes cannot be dropped as unused. The 64 KB cover the shallow case's frames but
  // only the part of the deep stack nearest the caller.
  volatile unsigned char junk[64 * 1024];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
  asm volatile("" ::: "memory");
}

// The asking thread's own stack is taken when it asks and stands in the
// model when the snapshot is collected, after the asking frames have
// returned and been overwritten; whether the stack in use is copied (the
// usual depth) or walked at once (a deep one).
TEST_F(LiveCapture, AskingThreadsFramesAsTheyStoodWhenAsked) {
  struct Case {
    const char* name;
    size_t depthBytes;
  };
  const Case cases[] = {{"shallow", 0}, {"deep", 192 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames;  // innermost first
    bool highlighted = false;
    std::thread asker([&] {
      auto snapshot = wf_test_ask_below(c.depthBytes);
      // A failed assertion here leaves only the lambda, not the test. The list of frames then
      // stays empty and the checks after the join report it.
      ASSERT_TRUE(snapshot);
      // Must run between the two halves: a walk that read the live stack only at collection time
      // would meet the overwritten bytes instead of the asking frames.
      scribbleStack();
      WFCrashReporter& r = WFCrashReporter::sharedReporter();
      auto symbolicated = r.symbolicateAllThreadCallStackReport(r.finishAllThreadCallStackCapture(snapshot));
      ASSERT_TRUE(symbolicated);
      for (const auto& t : symbolicated->threads()) {
        if (!t->isHighLightedThread()) continue;
        highlighted = true;
        for (const auto& f : t->stackFrames()) {
          // A frame without a symbol is kept as an empty text, so that the positions in the list
          // stay those of the stack.
          frames.push_back(f.symbol() ? f.symbol()->substr(0, f.symbol()->find(" + ")) : std::string());
        }
      }
    });
    asker.join();
    EXPECT_TRUE(highlighted);
    const auto first = std::find(frames.begin(), frames.end(), "wf_test_ask_snapshot");
    // Searching from the end finds the outermost of the recursive frames, since the list starts
    // with the innermost.
    const auto outermost = std::find(frames.rbegin(), frames.rend(), "wf_test_ask_below");
    ASSERT_TRUE(first != frames.end() && outermost != frames.rend()) << ::testing::PrintToString(frames);
    // Every level must appear exactly once: 0 / 1024 + 1 = 1 frame for the shallow case and 192 +
    // 1 = 193 for the deep one.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "wf_test_ask_below"),
              static_cast<long>(c.depthBytes / 1024 + 1));
    EXPECT_NE(outermost, frames.rbegin()) << "walked on to the frames that started the thread";
  }
}

TEST_F(LiveCapture, SixtyFourThreads_EachCapturedOrSkippedProcessUnharmed) {
  if (!wf_testing::kEveryThreadHeldInTime) GTEST_SKIP() << "signals reach busy threads late here";
  wf_testing::SignalBlocker blocker("wf-blocker");
  std::vector<std::unique_ptr<wf_testing::ChainWorker>> spinners;
  std::vector<std::unique_ptr<wf_testing::SleepingWorker>> sleepers;
  for (int i = 0; i < 4; ++i) spinners.push_back(std::make_unique<wf_testing::ChainWorker>("wf-spin"));
  for (int i = 0; i < 59; ++i) sleepers.push_back(std::make_unique<wf_testing::SleepingWorker>("wf-sleep"));

  uint32_t tids[1024];
  // Counted after all 64 helpers have started, so it includes them, the main thread and whatever
  // else runs in the process. Only the blocker may be missing from the model.
  int before = platform::listThreads(tids, 1024);
  auto raw = WFCrashReporter::sharedReporter().allThreadCallStackRawCapture();
  ASSERT_TRUE(raw);
  auto threads = raw->threads();
  EXPECT_EQ(static_cast<int>(threads.size()), before - 1) << "all but the blocker";
  int spin = 0, sleep = 0, indexGaps = 0, last = -1;
  for (const auto& t : threads) {
    EXPECT_NE(t->name(), "wf-blocker");
    if (t->name() == "wf-spin") {
      ++spin;
      EXPECT_TRUE(t->backtraceAddress());
    }
    if (t->name() == "wf-sleep") ++sleep;
    // Indexes are expected to run on from 0. A skipped thread leaves one hole, so 0, 1, 3, 4
    // counts a single gap, at 3, because the last index seen is then updated.
    if (t->index() != last + 1) ++indexGaps;
    last = t->index();
  }
  EXPECT_EQ(spin, 4);
  EXPECT_EQ(sleep, 59);
  EXPECT_EQ(indexGaps, 1) << "the blocker's position is not given to another thread";
  for (auto& s : spinners) EXPECT_TRUE(s->advances());
  for (int i = 0; i < before && i < 1024; ++i) EXPECT_FALSE(platform::isThreadSuspended(tids[i]));
  blocker.end();
  spinners.clear();
  sleepers.clear();  // every sleeper still wakes and ends
}

TEST(GetStackTrace, RefusesNullBufferAndZeroLength) {
  char buffer[8] = "x";
  EXPECT_FALSE(getStackTrace(-1, nullptr, 100));
  EXPECT_FALSE(getStackTrace(-1, buffer, 0));
  // A refused call must leave the buffer as it was; with a length of 0 there is not even room for
  // a terminating null.
  EXPECT_STREQ(buffer, "x");
}

}  // namespace
