#include "core/crash_module/WFExcptionhManager.h"

#include <exception>

#include "core/WFStrategyHandler.h"
#include "core/WFWrenfallManager.h"
#include "crash/WFBinImage.h"
#include "crash/WFBinImageAppInfo.h"
#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/WFExceptionHandler.h"
#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "report/WFExceptionOperation.h"
#include "report/WFMmapUploadOperation.h"
#include "report/WFNoneMallocBacktraceManager.h"
#include "report/WFOperationManager.h"
#include "report/WFReprotQueueManager.h"
#include "report/WFUserErrorPersistentOperation.h"
#include "wrenfall/WrenfallConstants.h"

namespace {

// The header id that installation gave the file kept for a crash whose
// handling stops, before any server strategy; null when the server's dump
// switch had set one already. Written once, never freed.
std::atomic<const std::string*> g_installTimeTextBacktraceId{nullptr};

// This run's plain-text backtrace file names the crash report by its id, so
// the next launch can tell the two apart. The id counts from when the
// server's dump switch set it (always a new one): the id installation set
// only labels the file kept for a stopped handling, and until the switch
// the report keeps its own id.
std::optional<std::string> textBacktraceFileId() {
  std::string id = wf_mallocBlockExpuid();
  if (id.empty()) return std::nullopt;
  const std::string* installTimeId = g_installTimeTextBacktraceId.load();
  if (installTimeId != nullptr && *installTimeId == id) return std::nullopt;
  return id;
}

std::atomic<WFExcptionhManager::TextBacktraceIdSource> g_textBacktraceIdSource{&textBacktraceFileId};

// The crashed-last-session flags go to disk before the report is built. On
// a busy machine the file write may take a while: each step of the wait for
// it counts as the crash handling's progress, for 5 s at most; a write that
// takes longer is taken as stuck. The key-value queue's short blocks ahead
// of it count as no progress: a queue that does not get through them is
// held (by a thread the crash stopped, say). The watchdog's stall guard ends
// either, as any other step that stopped advancing.
constexpr double kSettingsWaitStepSeconds = 0.1;
constexpr int kSettingsWaitSteps = 50;

std::shared_ptr<WFSDKConfig> managerConfig() { return WFWrenfallManager::sharedManager().config(); }

// A crash whose handling stops (the allocator's lock or one of ours held by
// the crashed thread) leaves its plain-text backtrace for the next launch,
// written by the watchdog into a file made here; the header values are
// those the server's dump switch would set, unless it set them already.
void prepareUnreportedCrashBacktrace() {
  try {
    if (wf_mallocBlockExpuid().empty()) {
      WFMallocBlockBaseInfo info = WFStrategyHandler::textBacktraceBaseInfo();
      // Known as installation's before the file carries it, so that a crash
      // in between does not take it for the report's.
      const std::string* expected = nullptr;
      auto* id = new std::string(info.expuid);
      if (!g_installTimeTextBacktraceId.compare_exchange_strong(expected, id)) delete id;
      WFNoneMallocBacktraceManager::sharedManager().setMallocBlockBaseInfo(info);
    }
    (void)wf_create_unreported_crash_backtrace_mmap();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" text backtrace file: ") + e.what());
  }
}

// The crash-time lines go straight to the console: the log hub may be the
// very thing that crashed.
void crashTimeTrace(const char* method) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog(std::string("[Wrenfall][Debug] -- ") + method + " --");
}

// The class is known to the object runtime by its name, so the manager's
// start enables it like every other module; `make` hands out the singleton.
const bool g_registered = [] {
  platform::objc::ClassInfo info;
  info.name = "WFExcptionhManager";
  info.make = [] { return std::static_pointer_cast<platform::objc::Object>(WFExcptionhManager::sharedManager()); };
  info.classMethods["constructSelector"] = [](const WFValue&) {
    return WFValue(WFExcptionhManager::constructSelector());
  };
  info.classMethods["sharedManager"] = [](const WFValue&) { return WFValue(); };
  platform::objc::registerClass(std::move(info));
  return true;
}();

}  // namespace

std::shared_ptr<WFExcptionhManager> WFExcptionhManager::sharedManager() {
  static auto* manager = [] {
    auto* p = new std::shared_ptr<WFExcptionhManager>(std::make_shared<WFExcptionhManager>());
    WFCrashUserExceptionHandler::setRecordSink(*p);
    return p;
  }();
  return *manager;
}

WFExcptionhManager::WFExcptionhManager() {
  if (std::shared_ptr<WFSDKConfig> config = managerConfig()) {
    enableSymbolicationInApp_.store(config->symbolicateInProcessEnable());
  }
}

WFExcptionhManager::~WFExcptionhManager() {
  // Only test instances end; the shared one lives as long as the process.
  if (observerToken_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(observerToken_);
  std::lock_guard<std::mutex> lock(timerLock_);
  if (timer_) timer_->cancel();
}

// ---- module -------------------------------------------------------------------------

bool WFExcptionhManager::enableModule() {
  try {
    if (isEnabled()) return true;
    setFinished(false);
    startManager();
    setEnable(true);
    setFinished(true);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" crash module enable failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" crash module enable failed");
  }
  return true;
}

bool WFExcptionhManager::disableModule() {
  try {
    if (isEnabled()) {
      stopManager();
      setEnable(false);
    }
  } catch (...) {
    WFConstants::logError(" crash module disable failed");
  }
  return true;
}

void WFExcptionhManager::startManager() {
  std::lock_guard<std::mutex> lock(installLock_);
  if (isInstalled_.load()) return;

  // Crash capture reads the manager's configuration (time-outs, the
  // crash-record switch, symbolication) from here on.
  WFCrashHandlerSetConfigSource(&managerConfig);
  WFTesselLiteUtlity::setConfigSource(&managerConfig);
  WFCrashReporter::setConfigSource(&managerConfig);
  WFCrashUserExceptionHandler::setConfigSource(&managerConfig);
  WFExceptionHandler::registerWithCrashReporter();

  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  crashReporter_.store(&reporter);
  reporter.setDelegate(shared_from_this());
  installRecordSink();
  // Every installation installs the handlers: after a stop they are gone, and
  // a module that says it is installed must be.
  (void)reporter.enableCrashReporter(nullptr);
  registerObservers();

  if (!nextLaunchWorkDone_.exchange(true)) {
    prepareUnreportedCrashBacktrace();
    pendCrashReport();
    WFReprotQueueManager::sharedInstance().reportLastSessionUserError();
  }
  isInstalled_.store(true);
}

void WFExcptionhManager::stopManager() {
  std::lock_guard<std::mutex> lock(installLock_);
  if (!isInstalled_.load()) return;
  if (WFCrashReporter* reporter = crashReporter_.load()) (void)reporter->disableCrashReporter(nullptr);
  unregisterObservers();
  isInstalled_.store(false);
}

void WFExcptionhManager::installRecordSink() { WFCrashUserExceptionHandler::setRecordSink(shared_from_this()); }

void WFExcptionhManager::setExcludeFilter(const std::optional<std::vector<std::string>>& filter) {
  WFCrashReporter::sharedReporter().setCallStackSymbolExcludeFilter(filter);
}

// ---- protect timer and lifecycle ------------------------------------------------------

void WFExcptionhManager::startProtectTimer(double seconds) {
  if (!(seconds > 0)) return;
  std::lock_guard<std::mutex> lock(timerLock_);
  if (protectTimerRunning_.load()) return;
  std::weak_ptr<WFExcptionhManager> weak = weak_from_this();
  timer_ = platform::DispatchTimer::create(platform::DispatchQueue::global(platform::QueuePriority::Default), 0,
                                           seconds, [weak] {
                                             if (auto self = weak.lock()) self->protectHandler();
                                           });
  timer_->resume();
  protectTimerRunning_.store(true);
}

void WFExcptionhManager::protectHandler() {
  try {
    if (!isEnabled() || didCrashed_.load()) return;
    WFCrashReporter* reporter = crashReporter_.load();
    if (reporter == nullptr) return;
    std::lock_guard<std::mutex> lock(protectLock_);
    (void)reporter->detectiveCrashReporterRunning();
  } catch (...) {
    WFConstants::logError(" crash handler re-check failed");
  }
}

void WFExcptionhManager::registerObservers() {
  if (isObserverRegistered_.exchange(true)) return;
  std::weak_ptr<WFExcptionhManager> weak = weak_from_this();
  observerToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      WrenfallApplicationLifecycleChangedNotification, nullptr, [weak](const platform::Notification& n) {
        if (auto self = weak.lock()) self->receivedEventNotification(n);
      });
}

void WFExcptionhManager::unregisterObservers() {
  if (!isObserverRegistered_.exchange(false)) return;
  platform::NotificationCenter::defaultCenter().removeObserver(observerToken_);
  observerToken_ = 0;
}

void WFExcptionhManager::receivedEventNotification(const platform::Notification&) {
  const int64_t event = WFRuntimeEnvironmentInfo::sharedInfo().lastEvent();
  if (event != WFRuntimeEnvironmentInfo::kEventWindowDidResignKey &&
      event != WFRuntimeEnvironmentInfo::kEventWindowDidBecomeKey) {
    return;
  }
  if (WFGlobalVar::sharedManager().enableProtectHandler()) protectHandler();
}

// ---- reports ---------------------------------------------------------------------------

void WFExcptionhManager::pendCrashReport() {
  std::weak_ptr<WFExcptionhManager> weak = weak_from_this();
  platform::DispatchQueue::global(platform::QueuePriority::Default)->after(pendingReportDelay(), [weak] {
    if (auto self = weak.lock()) {
      self->reportCrashReport(nullptr);
      self->reportLeftOverTextBacktraces();
    }
  });
}

void WFExcptionhManager::reportLeftOverTextBacktraces() {
  if (g_wf_malloc_block_mmap_dump_enable.load()) return;
  WFNoneMallocBacktraceManager::sharedManager().reportLeftOverBacktraces();
}

void WFExcptionhManager::reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) {
  try {
    auto operation = std::make_shared<WFExceptionOperation>(record);
    operation->setIsCrashed(record != nullptr);
    WFOperationManager::sharedManager().addLogic(operation);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" queue crash report failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" queue crash report failed");
  }
  queueCrashRecordFilesOnce();
}

void WFExcptionhManager::queueCrashRecordFilesOnce() {
  if (crashRecordFilesQueued_.exchange(true)) return;
  try {
    std::optional<std::vector<std::string>> paths = WFTesselLiteUtlity::paths();
    if (!paths) return;
    for (const std::string& path : *paths) {
      WFOperationManager::sharedManager().addLogic(std::make_shared<WFMmapUploadOperation>(path));
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" queue crash-record files failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" queue crash-record files failed");
  }
}

void WFExcptionhManager::reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                                             const std::optional<std::string>& mergeFileName,
                                             const std::optional<std::string>& errorAttachmentPath) {
  try {
    auto operation = std::make_shared<WFUserErrorPersistentOperation>(record);
    if (mergeFileName) operation->setMergeFileName(mergeFileName);
    if (record) operation->setIsCrashed(true);
    if (errorAttachmentPath) operation->setAttachmentPath(errorAttachmentPath);
    // On disk before the operation waits its turn: the record queue may be
    // busy with the records before it, and a kill meanwhile would lose it.
    operation->writeEarlyRecord();
    WFOperationManager::sharedManager().addLogic(operation);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" queue user error failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" queue user error failed");
  }
}

// ---- crash time ------------------------------------------------------------------------

void WFExcptionhManager::didCrashHappened() {
  try {
    crashTimeTrace("didCrashHappened");
    // Announced once, whatever calls this again.
    if (didCrashed_.exchange(true)) return;
    // Announced first: its observers read settings, and each read waits
    // behind the saves queued before it.
    platform::NotificationCenter::defaultCenter().post(WrenfallCrashedNotification);
    WFStorager& store = WFStorager::sharedInstance();
    store.persistValue(true, WFPersistentApplicationCrashedLastSession);
    store.persistValue(true, WFPersistentApplicationCrashedLastSessionForInterface);
    if (auto detector = WFServiceNamed<WFUnexpectedExitDetection>("WFUnknowExitManagerNew")) detector->saveCrashEvent();
    // The settings file is written on the store's file queue while the
    // threads are captured; the wait for it comes before the report goes
    // out (reportLiveCrashReport), not here, so that the capture does not
    // wait behind the disk.
    WFLogger::setLogUrgentMode(true);
  } catch (...) {
    platform::NSLog("[Wrenfall][Error] crash announcement failed");
  }
}

void WFExcptionhManager::willSendCrashReport() {
  crashTimeTrace("willSendCrashReport");
  reportLiveCrashReport();
}

void WFExcptionhManager::reportLiveCrashReport() {
  try {
    platform::NSLog("[Wrenfall][Info] Persist and send the crash report");
    // The process may end as soon as the server took the report, so the
    // crashed-last-session flags must be on disk first (the store refuses to
    // wait on its own queues, so a crash there does not deadlock).
    int steps = 0;
    WFStorager::sharedInstance().waitUntilSettingsArePersisted(kSettingsWaitStepSeconds, [&steps](bool writing) {
      if (writing && ++steps <= kSettingsWaitSteps) WFCrashWatchdogProgress();
    });
    std::shared_ptr<WFPBExceptionUpload> record = generateExceptionPackage();
    auto operation = std::make_shared<WFExceptionOperation>(record);
    operation->setIsCrashed(true);
    operation->setIsThisRunsCrashReport(true);
    WFOperationManager::sharedManager().executeImporentLogic(operation);
  } catch (const std::exception& e) {
    platform::NSLog(std::string("[Wrenfall][Error] crash report failed: ") + e.what());
  } catch (...) {
    platform::NSLog("[Wrenfall][Error] crash report failed");
  }
}

std::string WFExcptionhManager::threadTitle(const WFThreadInfo& thread) {
  std::string title = std::to_string(static_cast<int>(thread.index())) + " " + thread.name();
  if (thread.threadId() != 0) title += "(" + std::to_string(thread.threadId()) + ")";
  return title;
}

std::optional<std::string> WFExcptionhManager::textBacktraceId() const {
  if (!g_wf_malloc_block_mmap_dump_enable.load()) return std::nullopt;
  TextBacktraceIdSource source = g_textBacktraceIdSource.load();
  if (source == nullptr) return std::nullopt;
  std::optional<std::string> id = source();
  if (!id || id->empty()) return std::nullopt;
  return id;
}

void WFExcptionhManager::setTextBacktraceIdSource(TextBacktraceIdSource source) {
  g_textBacktraceIdSource.store(source != nullptr ? source : &textBacktraceFileId);
}

namespace {

// The crash's own fields.
void setCrashFields(WFPBExceptionUpload& record, WFCrashReportModel& model, bool serverSymbolicate) {
  if (auto category = model.crashCategory()) record.set_type(*category);
  record.set_crashtime(static_cast<int64_t>(model.crashedTime()));
  if (auto name = model.crashName()) record.set_expname(*name);
  if (auto reason = model.crashReason()) record.set_expmessage(*reason);
  if (auto address = model.faultAddress()) record.set_expaddr(*address);
  record.set_serversymbolize(serverSymbolicate);
}

void addTextCodeFragments(WFPBExceptionUpload& record, WFCrashReportModel& model) {
  if (!WFGlobalVar::sharedManager().dumpTextEnable()) return;
  if (auto fragments = model.textCodeDataArray()) {
    for (const WFMemoryData& m : *fragments) {
      WFPBMemoryData* out = record.add_textcodefragments();
      out->set_beginaddress(m.beginAddress());
      if (m.data()) out->set_data(*m.data());
    }
  }
}

// Every thread's stack under its title: addresses for the server to
// symbolicate, or lines.
void addAllStacks(WFPBExceptionUpload& record, WFCrashReportModel& model, bool serverSymbolicate, bool inApp) {
  for (const std::shared_ptr<WFThreadInfo>& thread : model.threads()) {
    if (!thread) continue;
    // Symbolicating a thread is a step of the crash handling (the watchdog's stall guard).
    WFCrashWatchdogProgress();
    std::vector<std::string> lines;
    if (serverSymbolicate) {
      for (uint64_t address : thread->backtraceAddress().value_or(std::vector<uint64_t>{})) {
        lines.push_back(std::to_string(address));
      }
    } else {
      lines = inApp ? thread->callStackSymbols() : thread->callStack();
    }
    (*record.mutable_allstacks())[WFExcptionhManager::threadTitle(*thread)] = WFUtility::joinLines(lines);
  }
}

void addImages(WFPBExceptionUpload& record, WFCrashReportModel& model) {
  for (const WFBinImage& image : model.images()) {
    WFFillAppInfo(image, WFAppInfoBaseFormat::Padded, WFAppInfoSystemFlag::Included, record.add_libinfos());
  }
}

void setCrashedThread(WFPBExceptionUpload& record, WFCrashReportModel& model, const WFThreadInfo& crashed,
                      bool inApp) {
  record.set_crashthread(WFExcptionhManager::threadTitle(crashed));
  if (model.crashType() == 1) record.set_callstack(WFUtility::joinLines(crashed.exceptionCallStackSymbols()));
  // The exception's own stack may be empty; the thread's stack stands in.
  if (record.callstack().empty()) {
    record.set_callstack(WFUtility::joinLines(inApp ? crashed.callStackSymbols() : crashed.callStack()));
  }
}

// The report's id (the text backtrace file's when there is one) and the
// values that go with it.
void setIdentityAndValues(WFPBExceptionUpload& record, WFCrashReportModel& model,
                          const std::optional<std::string>& dumpId) {
  const bool secondary = model.isCrashedDuringCrashHandling();
  if (dumpId) {
    record.set_expuid(*dumpId);
  } else if (secondary) {
    record.set_expuid(WFUtility::generateUUID());
  } else {
    record.set_expuid(model.identifier());
  }

  auto& values = *record.mutable_valuemap();
  values[WFPropertyTHREAD_STATES] = model.threadState();
  // A secondary crash is a report of its own that names the first one.
  if (secondary) values["corresponding_expuid"] = dumpId ? *dumpId : model.identifier();
  if (g_wf_lua_stack_enable.load()) values[WFPropertyAttachData] = model.luaBacktrace().value_or("");
}

}  // namespace

std::shared_ptr<WFPBExceptionUpload> WFExcptionhManager::generateExceptionPackage() {
  return generateExceptionPackage(WFCrashReportModel::sharedReport());
}

std::shared_ptr<WFPBExceptionUpload> WFExcptionhManager::generateExceptionPackage(WFCrashReportModel& model) {
  auto record = std::make_shared<WFPBExceptionUpload>();
  const std::shared_ptr<WFSDKConfig> config = managerConfig();
  const bool serverSymbolicate = config && config->serverSymbolicate();
  const bool inApp = isSymbolicationInApp();

  setCrashFields(*record, model, serverSymbolicate);
  addTextCodeFragments(*record, model);

  const std::shared_ptr<WFThreadInfo> crashed = model.crashedThread();
  if (config && config->dumpExceptionThreadStack() && crashed) {
    if (crashed->stackData()) record->set_stackdata(*crashed->stackData());
    record->set_stackbeginaddress(crashed->stackBeginAddress());
  }

  addAllStacks(*record, model, serverSymbolicate, inApp);
  addImages(*record, model);
  if (crashed) setCrashedThread(*record, model, *crashed, inApp);
  setIdentityAndValues(*record, model, textBacktraceId());

  platform::NSLog("[Wrenfall][Info] Generate the crash report data");
  return record;
}
