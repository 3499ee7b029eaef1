#include "crash/WFCrashHandlerCallback.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "crash/WFCrashReportModel.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashStageOnePrepare.h"
#include "crash/WFCrashThreadCapture.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/WFMachHelpers.h"
#include "crash/WFModelFormat.h"
#include "crash/WFSignalAltStack.h"
#include "crash/signal_safe/WFCrashCoordination.h"
#include "crash/signal_safe/WFCrashReserve.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "crash/signal_safe/WFTextBacktraceDump.h"
#include "foundation/WFConstants.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFUtility.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "platform/console.h"
#include "platform/loader.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace {

std::atomic<WFCrashConfigSource> g_configSource{nullptr};
std::atomic<WFCrashEventRecorder> g_crashEventRecorder{nullptr};
std::atomic<WFCrashEndFunction> g_crashEnd{nullptr};

// The configuration the first stage reads, kept alive here.
std::shared_ptr<WFSDKConfig>* g_stageOneConfig = new std::shared_ptr<WFSDKConfig>;
std::mutex* g_stageOneConfigLock = new std::mutex;

// The first stage's claim (one atomic on the crashing thread's id) decides
// first and secondary.
// Set by the first crash once it has set the block switch, so that a thread
// that lost the claim before then still waits.
std::atomic<bool> g_claimReady{false};
// Taken by the first secondary crash; any later one is a third crash.
std::atomic<bool> g_secondaryClaim{false};
// The remembered crashed-thread port: the thread that recorded last.
std::atomic<uint32_t> g_crashedThreadPort{0};
// Set when the routine of the crash that claimed the handling returns: its
// report is built and sent (or given up), so the process may end.
std::atomic<bool> g_claimedCrashEnded{false};

// The image records of a first crash live here rather than on the crashing
// thread's stack, which may be a small alternate one.
constexpr size_t kImageRecordCapacity = 2048;
constinit wf_binary_image_info g_imageRecords[kImageRecordCapacity];
std::atomic<bool> g_imageRecordsBusy{false};

constexpr int64_t kWaitSliceMillis = 20;

bool debugOn() { return WFConstants::isDebugLogEnabled(); }

double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepMillis(int64_t ms) {
  struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Step 2: a crash on another thread waits while the first one records.
void waitForFirstCrash(int64_t rounds) {
  for (int64_t i = 0; i < rounds; ++i) {
    auto released = [] { return !g_wf_block_other_thread_crash.load() && g_claimReady.load(); };
    if (released()) {
      platform::NSLog("[Wrenfall][Info] multithread crash unblock");
      return;
    }
    platform::NSLogf("[Wrenfall][Info] multithread crash block:%d", static_cast<int>(i));
    // One round is one second; looked at in slices so that the release is
    // seen soon after it happens.
    for (int64_t slept = 0; slept < 1000 && !released(); slept += kWaitSliceMillis) sleepMillis(kWaitSliceMillis);
  }
}

// A thread that crashes while another thread's crash is being handled ends
// the process when it leaves the routine (the handler re-raises), which
// would kill the first crash's report half-built. Before it leaves, by
// whatever way, it waits until that routine is over (its hand-off of the
// text backtrace included), at most `rounds` seconds; the watchdog armed by
// the first crash bounds the whole.
// Async-signal-safe: an atomic flag and nanosleep, no lock the other thread
// may hold. A crash inside the routine on the claiming thread itself never
// waits here: it would wait for itself.
class OtherThreadExitGate {
 public:
  OtherThreadExitGate(bool active, int64_t rounds) : pending_(active), rounds_(rounds) {}
  ~OtherThreadExitGate() { awaitClaimedCrash(); }
  OtherThreadExitGate(const OtherThreadExitGate&) = delete;
  OtherThreadExitGate& operator=(const OtherThreadExitGate&) = delete;

  void awaitClaimedCrash() {
    if (!pending_) return;
    pending_ = false;
    if (g_claimedCrashEnded.load()) return;
    // Raw: the wait also runs after a routine that failed for want of
    // memory, and from a destructor.
    tessellite::rawLogLine({"[Wrenfall][Info] waiting for the crash being handled on another thread"});
    const int64_t slices = rounds_ * (1000 / kWaitSliceMillis);
    for (int64_t i = 0; i < slices && !g_claimedCrashEnded.load(); ++i) sleepMillis(kWaitSliceMillis);
  }

 private:
  bool pending_;
  int64_t rounds_;
};

WFCrashRecordThread recordOf(const WFThreadInfo& t) {
  WFCrashRecordThread r;
  r.index = t.index();
  r.name = t.name();
  r.callStackSymbols = t.callStackSymbols();
  r.callStack = t.callStack();
  r.exceptionCallStackSymbols = t.exceptionCallStackSymbols();
  return r;
}

std::vector<std::string> stringList(const WFValue& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const WFValue& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<uintptr_t> addressList(const WFValue& value) {
  std::vector<uintptr_t> out;
  if (!value.is_array()) return out;
  for (const WFValue& v : value) {
    if (v.is_number_unsigned() || v.is_number_integer()) out.push_back(static_cast<uintptr_t>(v.get<uint64_t>()));
  }
  return out;
}

const WFValue& userInfoEntry(const platform::Exception& e, const char* key) {
  static const WFValue* none = new WFValue();
  const WFValue& info = e.userInfo();
  if (!info.is_object()) return *none;
  auto it = info.find(key);
  return it != info.end() ? *it : *none;
}

// The exception's call-stack lines: from its return addresses, else the
// lines the C++ path put in its user information.
std::optional<std::vector<std::string>> exceptionSymbols(const platform::Exception& e) {
  const std::vector<uintptr_t>& own = e.callStackReturnAddresses();
  if (!own.empty()) {
    std::vector<std::string> lines;
    if (auto frames = WFThreadBacktraceSymbolicate(own.data(), static_cast<int32_t>(own.size()),
                                                   WFAddressOrigin::kReturnAddresses)) {
      for (const WFStackFrame& f : *frames) lines.push_back(f.frameSymbol());
    }
    return lines;
  }
  std::vector<std::string> lines = stringList(userInfoEntry(e, WFUncaughtExceptionCallStackSymbol));
  if (lines.empty()) return std::nullopt;
  return lines;
}

// Step 8: the images whose names the captured stacks touched.
void recordImages(const std::set<std::string>& names, bool first) {
  size_t n = platform::loadedImageCount();
  if (debugOn()) platform::NSLogf("[Wrenfall][Debug] Load %d binary images", static_cast<int>(n));
  if (n == 0) return;
  std::vector<wf_binary_image_info> spare;
  wf_binary_image_info* records = nullptr;
  bool ownBuffer = false;
  if (n <= kImageRecordCapacity && !g_imageRecordsBusy.exchange(true)) {
    records = g_imageRecords;
    ownBuffer = true;
  } else {
    spare.resize(n);
    records = spare.data();
  }
  for (size_t i = 0; i < n; ++i) records[i] = wf_binary_image_info{nullptr, nullptr, 0, 0, nullptr, nullptr, 0};
  std::vector<WFBinImage> images;
  if (wf_mach_load_binary_image(records, static_cast<uint32_t>(n), nullptr, nullptr) == 0) {
    for (size_t i = 0; i < n; ++i) {
      const wf_binary_image_info& r = records[i];
      if (r.name == nullptr || names.count(r.name) == 0) continue;
      WFCrashWatchdogProgress();
      WFBinImage image;
      image.setName(r.name);
      image.setUuid(r.uuid != nullptr ? r.uuid : "");
      image.setArch(r.arch != nullptr ? r.arch : "");
      image.setBaseAddress(r.base);
      image.setEndAddress(r.base + r.size);
      image.setPath(r.path != nullptr ? r.path : "");
      image.setSystemLib(r.isSystem != 0);
      if (first) {
        WFTesselLiteUtlity::writeLibInfo(WFCrashRecordImage{image.baseAddress(), image.endAddress(), image.name(),
                                                            image.arch(), image.uuid(), image.path()});
      }
      if (debugOn()) platform::NSLog("[Wrenfall][Debug] [bin] " + image.name() + " " + image.path() + " " + image.uuid());
      images.push_back(std::move(image));
    }
  }
  if (ownBuffer) g_imageRecordsBusy.store(false);
  WFCrashReportModel::sharedReport().setImageList(images);
}

void uninstallAtCrashEnd(uint64_t mask) {
  if (WFCrashEndFunction end = g_crashEnd.load()) end(mask);
}

uint64_t endOfHandlingMask() {
  // A Mach exception-server thread keeps the signal handlers; none exists here.
  return wf_mach_is_exception_server_thread() ? uint64_t{0x3D} : uint64_t{WFExceptionHandlerTypeAll};
}

// What the steps of one crash's handling share, fixed once the claim is
// decided.
struct CrashScene {
  const platform::Exception* exception;
  int32_t signo;
  siginfo_t* info;
  void* context;
  // The crashing thread.
  uint32_t self;
  bool secondary;

  bool first() const { return !secondary; }
};

// Step 1: entry (the text backtrace file was written by the first stage).
void enterCrashHandling(int32_t signo) {
  platform::NSLogf("[Wrenfall][Info] Handle the crash scene in callback signo:%d", signo);
  if (WFCrashEventRecorder recorder = g_crashEventRecorder.load()) recorder();
  wf_crashed.store(true);
}

// Steps 2-3: claim, or wait for the crash that claimed the handling.
void claimOrWaitForFirstCrash(const WFCrashStageOneTicket& ticket, int64_t waitRounds) {
  const uint32_t self = ticket.thread;
  const bool claimed = ticket.claimed;
  wf_crashed2.store(true);
  if (claimed) {
    g_crashedThreadPort.store(self);
  } else if (g_wf_block_other_thread_crash_enable.load() && self != g_crashedThreadPort.load()) {
    waitForFirstCrash(waitRounds);
  }
  g_wf_block_other_thread_crash.store(true);
  if (claimed) g_claimReady.store(true);
}

// Step 4: classification. False when the crash ends without a report (the
// reason is logged here).
bool classifyCrash(const CrashScene& scene) {
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  WFCrashReportModel& model = WFCrashReportModel::sharedReport();
  const bool handling = model.isHandlingCrash();
  const bool during = model.isCrashedDuringCrashHandling();
  // The first stage's claim decides: a thread that lost it may have raced
  // ahead and marked the model handling before the claiming one got here.
  // (A crash after one the module filter ignored loses the claim, which
  // stays taken.)
  if (scene.secondary) {
    if (!g_wf_enable_secondary_crash_report.load()) {
      platform::NSLog(
          "[Wrenfall][Info] Secondary crash detected but report is disabled by cloud control, exiting");
      return false;
    }
    if (handling && during) {
      platform::NSLog("[Wrenfall][Info] crash three times, exiting immediately without reporting");
      return false;
    }
    if (scene.exception == nullptr && model.uncaughtException()) {
      platform::NSLogf("[Wrenfall][Info] Trapped on NSException and ignore the signal(%d)", scene.signo);
      return false;
    }
    // Two secondary crashes at once: the one that did not take the slot is
    // the third.
    if (g_secondaryClaim.exchange(true)) {
      platform::NSLog("[Wrenfall][Info] crash three times, exiting immediately without reporting");
      return false;
    }
  } else {
    reporter.setCrashIncident(true);
  }
  return true;
}

// Step 5, first half: the crash's time and category.
void recordCrashTimeAndCategory(const CrashScene& scene, double seconds, int crashedErrno, bool headWritten) {
  WFCrashReportModel& model = WFCrashReportModel::sharedReport();
  const double millis = seconds * 1000.0;
  model.setCrashHandling(true);
  if (scene.secondary) {
    model.setCrashedDuringCrashHandling(true);
    platform::NSLog("[Wrenfall][Info] Secondary crash detected during crash handling");
    wf_errorno.store(crashedErrno);
    model.setCrashedTime(millis);
    model.setCrashCategory(std::string(WFCrashTypeNormal));
  } else {
    wf_errorno.store(crashedErrno);
    // The first stage wrote the records before 500 when it could.
    if (headWritten) {
      WFTesselLiteUtlity::writeCrashBaseInfoTail(model.identifier());
    } else {
      WFTesselLiteUtlity::writeCrashBaseInfo(model.identifier());
    }
    model.setCrashedTime(millis);
    WFTesselLiteUtlity::writeCrashTime(millis);
    model.setCrashCategory(std::string(WFCrashTypeNormal));
    WFTesselLiteUtlity::writeCrashType(model.crashCategory());
  }
}

// Step 5, second half: the crash's name, reason and fault address. False
// when the module filter ignores the exception (logged here).
bool recordCrashNameAndReason(const CrashScene& scene) {
  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  WFCrashReportModel& model = WFCrashReportModel::sharedReport();
  const platform::Exception* exception = scene.exception;
  auto reasonFor = [&](const std::string& reason) {
    return scene.secondary ? "Secondary crash during crash handling: " + reason : reason;
  };
  if (exception != nullptr) {
    model.setCrashType(1);
    model.setUncaughtException(std::make_shared<const platform::Exception>(*exception));
    model.setCrashName(exception->name());
    model.setCrashReason(reasonFor(exception->reason()));
    if (scene.first()) {
      WFTesselLiteUtlity::writeExpName(model.crashName());
      WFTesselLiteUtlity::writeExpMessage(model.crashReason());
    }
    std::optional<std::vector<std::string>> symbols = exceptionSymbols(*exception);
    if (symbols) {
      if (std::optional<std::string> entry = reporter.accidentShouldIgnoredAccordingCallStackSymbols(symbols)) {
        platform::NSLog("[Wrenfall][Warning] The uncaught exception '" + exception->reason() +
                        "' IGNORED to report because of the module filter '" + *entry + "'");
        return false;
      }
    }
  } else {
    const siginfo_t* info = scene.info;
    const int number = info != nullptr ? info->si_signo : scene.signo;
    model.setCrashType(2);
    model.setCrashName(std::string(wf_mach_bsdsignal_name(number)));
    model.setCrashReason(reasonFor(wf_mach_bsdsignal_code_name(scene.signo, info != nullptr ? info->si_code : 0)));
    const uint64_t address = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    model.setFaultAddress(wf_model::format("%#018" PRIx64, address));
    if (scene.first()) {
      WFTesselLiteUtlity::writeExpName(model.crashName());
      WFTesselLiteUtlity::writeExpMessage(model.crashReason());
      WFTesselLiteUtlity::writeExpAddr(model.faultAddress());
    }
  }
  return true;
}

// Step 6: threads. Returns the names of the images their stacks touched.
std::set<std::string> captureThreads(const CrashScene& scene, const WFSDKConfig* config) {
  const uint32_t crashedPort = wf_mach_coord_load_crash_thread() != 0 ? wf_mach_coord_load_crash_thread() : scene.self;
  g_crashedThreadPort.store(crashedPort);
  wf_machine_context signalContext;
  WFCrashThreadCaptureOptions options;
  options.crashedPort = crashedPort;
  if (scene.exception == nullptr && scene.context != nullptr) {
    platform::machineContextFromUcontext(scene.context, &signalContext);
    options.signalContext = &signalContext;
  }
  options.serverSymbolicate = config && config->serverSymbolicate();
  options.dumpExceptionThreadStack = config && config->dumpExceptionThreadStack();
  options.tidType = config ? config->tidType() : 0;
  std::set<std::string> imageNames;
  options.imageNames = &imageNames;
  // Each thread's record text is made only for an open crash-record file
  // (off by default): made for 64 threads and then dropped it cost as much
  // as the capture.
  const tessellite::TesselLiteWriter* recordFile =
      scene.first() ? WFTesselLiteUtlity::shareTesselLiteWriter() : nullptr;
  options.writeRecords = recordFile != nullptr && *recordFile;
  options.secondary = scene.secondary;
  options.writeThreadState = [](const std::string& state) { WFTesselLiteUtlity::writeComponentThreadState(state); };
  options.writeStack = [](const WFThreadInfo& thread) { WFTesselLiteUtlity::writeStack(recordOf(thread)); };
  std::vector<std::shared_ptr<WFThreadInfo>> threads = WFCrashCaptureThreads(options);
  if (scene.first()) WFCrashReportModel::sharedReport().setThreadList(threads);
  return imageNames;
}

// Step 7: the exception's stack, or the module filter of a signal's stack.
// False when the filter ignores the crash (logged here).
bool recordCrashedThreadStack(const CrashScene& scene) {
  WFCrashReportModel& model = WFCrashReportModel::sharedReport();
  const platform::Exception* exception = scene.exception;
  std::shared_ptr<WFThreadInfo> crashedThread = model.crashedThread();
  if (exception != nullptr) {
    platform::NSLog("[Wrenfall][Event] Trapped uncaught exception '" + exception->name() + "', reason: '" +
                    exception->reason() + "'");
    std::vector<uintptr_t> addresses = exception->callStackReturnAddresses();
    if (addresses.empty()) addresses = addressList(userInfoEntry(*exception, WFUncaughtExceptionCallStackReturnAddress));
    if (crashedThread && !addresses.empty()) {
      if (auto frames = WFThreadBacktraceSymbolicate(addresses.data(), static_cast<int32_t>(addresses.size()),
                                                     WFAddressOrigin::kReturnAddresses)) {
        crashedThread->setExceptionCallStack(std::move(*frames));
      }
    }
  } else {
    const std::string name = model.crashName().value_or("");
    if (crashedThread) {
      std::vector<std::string> lines = crashedThread->callStackSymbols();
      if (!lines.empty()) {
        if (std::optional<std::string> entry =
                WFCrashReporter::sharedReporter().accidentShouldIgnoredAccordingCallStackSymbols(lines)) {
          platform::NSLog(
              wf_model::format("[Wrenfall][Warning] The fatal signal '%s(%d)' \n", name.c_str(), scene.signo) +
              WFUtility::joinLines(lines) + "\n IGNORED to report because of the module filter '" + *entry + "'");
          return false;
        }
      }
    }
    platform::NSLogf("[Wrenfall][Event] Trapped fatal signal '%s(%d)'", name.c_str(), scene.signo);
  }
  if (scene.first()) {
    WFTesselLiteUtlity::writeCrashThread(crashedThread ? std::optional<WFCrashRecordThread>(recordOf(*crashedThread))
                                                       : std::nullopt,
                                         model.crashType());
  }
  return true;
}

// Step 9: close the crash-record file.
void closeCrashRecords(bool first) {
  if (!first) return;
  WFTesselLiteUtlity::close();
  WFTesselLiteUtlity::setCrashHandlFinshed(true);
}

// The second stage: everything after the first stage (the claim, the
// watchdog, the crash mark, the text backtrace file and the first records),
// under the watchdog that stage armed. Each step is one call, the watchdog's
// progress marked before it; a step that returns false ends the handling.
bool handleCrash(const platform::Exception* exception, int32_t signo, siginfo_t* info, void* context,
                 int crashedErrno, const WFCrashStageOneTicket& ticket, int64_t waitRounds,
                 OtherThreadExitGate& exitGate) {
  const std::shared_ptr<WFSDKConfig> config = WFCrashHandlerConfig();

  // From here on the process is ending: what it writes must outlive it, and
  // the page cache sees to that without holding the report up for the disk.
  platform::setDiskWaitsSkipped(true);

  WFCrashWatchdogProgress();
  enterCrashHandling(signo);

  WFCrashWatchdogProgress();
  claimOrWaitForFirstCrash(ticket, waitRounds);
  const double seconds = nowSeconds();
  const CrashScene scene{exception, signo, info, context, ticket.thread, !ticket.claimed};

  WFCrashWatchdogProgress();
  if (!classifyCrash(scene)) {
    exitGate.awaitClaimedCrash();
    uninstallAtCrashEnd(endOfHandlingMask());
    return true;
  }

  WFCrashWatchdogProgress();
  recordCrashTimeAndCategory(scene, seconds, crashedErrno, ticket.headWritten);
  if (!recordCrashNameAndReason(scene)) return false;

  WFCrashWatchdogProgress();
  const std::set<std::string> imageNames = captureThreads(scene, config.get());

  WFCrashWatchdogProgress();
  if (!recordCrashedThreadStack(scene)) return false;

  WFCrashWatchdogProgress();
  recordImages(imageNames, scene.first());

  WFCrashWatchdogProgress();
  closeCrashRecords(scene.first());

  WFCrashWatchdogProgress();
  // 10. Report: the delegate builds and sends it before this returns.
  platform::NSLog("[Wrenfall][Info] Handle the crash scene done.");
  WFCrashReporter::sharedReporter().sendLiveCrashReport();

  // 11. Uninstall: after an exception only the uncaught-exception kind, so
  // the abort that follows still reaches the signal handler.
  exitGate.awaitClaimedCrash();
  platform::NSLog("[Wrenfall][Info] Uninstalling crash handler.");
  uninstallAtCrashEnd(exception != nullptr ? WFExceptionHandlerTypeNSException : endOfHandlingMask());
  return true;
}

}  // namespace

void WFCrashHandlerSetConfigSource(WFCrashConfigSource source) { g_configSource.store(source); }

std::shared_ptr<WFSDKConfig> WFCrashHandlerConfig() {
  WFCrashConfigSource source = g_configSource.load();
  if (source == nullptr) return nullptr;
  try {
    return source();
  } catch (...) {
    return nullptr;
  }
}

int64_t WFCrashHandlerWaitSeconds() {
  std::shared_ptr<WFSDKConfig> config = WFCrashHandlerConfig();
  if (!config) return 0;
  return config->uploadUserAttchmeentFileEnabled() ? config->zmoUploadTimeout() : config->crashProcessTimeout();
}

void WFCrashHandlerSetTextBacktraceWriter(WFCrashTextBacktraceWriter writer) {
  WFCrashStageOneSetTextBacktraceWriter(writer);
}

void WFCrashHandlerRefreshStageOneConfig() {
  std::shared_ptr<WFSDKConfig> config = WFCrashHandlerConfig();
  std::lock_guard<std::mutex> lock(*g_stageOneConfigLock);
  // The previous one stays alive with its owner (the manager keeps one for
  // the process); only the pointer the first stage reads changes.
  if (config == *g_stageOneConfig) return;
  WFCrashStageOneSetConfig(config.get());
  *g_stageOneConfig = std::move(config);
}

void WFCrashHandlerSetCrashEventRecorder(WFCrashEventRecorder recorder) { g_crashEventRecorder.store(recorder); }

void WFCrashHandlerSetCrashEnd(WFCrashEndFunction end) { g_crashEnd.store(end); }

void WFCrashHandlerPrepare() {
  (void)WFCrashReserveKeep();
  try {
    WFTesselLiteUtlity::prepare();
    WFCrashHandlerRefreshStageOneConfig();
    WFCrashStageOnePrepare();
  } catch (...) {
  }
  WFCrashThreadCapturePrepare();
  WFSignalAltStackPrepareCrashStacks();
  WFCrashWatchdogStart();
}

extern "C" bool WFCrashHandlerCallback(const platform::Exception* exception, int32_t signo, siginfo_t* info,
                                       void* context) {
  const int crashedErrno = errno;
  // A handler ran the first stage on this thread already; a direct caller
  // runs it here.
  WFCrashStageOneTicket ticket;
  if (!WFCrashStageOneTakeTicket(&ticket)) {
    ticket = WFCrashStageOneEnter(exception != nullptr ? -1 : signo, info, context);
    WFCrashStageOneTakeTicket(&ticket);
    WFCrashStageOneWriteRecords(&ticket, nullptr);
  }
  // A forked child's handling ends with its first stage.
  if (ticket.forkedChild) return true;
  const int64_t waitSeconds = WFCrashHandlerWaitSeconds();
  const int64_t waitRounds = waitSeconds + 3 > 0 ? waitSeconds + 3 : 0;
  // A crash on another thread waits for the claiming crash on every way
  // out, also when its own routine failed early (no memory left).
  OtherThreadExitGate exitGate(!ticket.claimed && ticket.thread != WFCrashStageOneClaimingThread(), waitRounds);
  bool handled = true;
  try {
    handled = handleCrash(exception, signo, info, context, crashedErrno, ticket, waitRounds, exitGate);
  } catch (...) {
    // Whatever failed, the crash goes on to the previous handlers.
  }
  // The routine of the crash that claimed the handling is over, and unless
  // its report reached the disk (nothing can be opened, nothing allocated,
  // the send gave up) the crash's text backtrace goes to the next launch
  // instead, into the file made ahead for it, as the watchdog does for a
  // routine that stops. A crash the module filter ignored has nothing to
  // keep. Under the watchdog still: the dump walks every thread. Only then
  // may the crashes of other threads end the process.
  if (ticket.claimed && handled) wf_write_unreported_crash_backtrace();
  if (ticket.claimed) g_claimedCrashEnded.store(true);
  exitGate.awaitClaimedCrash();
  WFCrashStageOneLeave(ticket);
  return handled;
}

extern "C" void wf_crash_prepare_signal_fallback_after_mach_failure(void) {
  WFCrashReporter::sharedReporter().setCrashIncident(false);
  WFCrashReportModel& model = WFCrashReportModel::sharedReport();
  model.setCrashHandling(false);
  model.setCrashedDuringCrashHandling(false);
  wf_crashed.store(false);
  wf_crashed2.store(false);
  g_wf_block_other_thread_crash.store(false);
  WFCrashStageOneReset();
  g_claimReady.store(false);
  g_secondaryClaim.store(false);
  g_crashedThreadPort.store(0);
  g_claimedCrashEnded.store(false);
  platform::setDiskWaitsSkipped(false);
  WFCrashWatchdogReset();
}
