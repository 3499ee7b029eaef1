// wf_crash_child: installs the crash handlers the way the crash module does,
// with a test delegate in place of the crash module, and crashes by one of
// the triggers of crash_triggers.h. The delegate appends one JSON line per
// event to the output file, which the parent test reads after the child died:
//   {"event":"didCrashHappened"}
//   {"event":"willSendCrashReport","crashType":2,"crashName":"SIGSEGV",...}
// Other lines: {"event":"previous-signal","signal":11} from a handler
// installed before ours, {"event":"foreign-signal"} from one installed after
// ours, {"event":"previous-terminate"}, {"event":"ready"}.
//
//   wf_crash_child <trigger> <output file> [key=value ...]
//     secondary=1   secondary crash reports on
//     block=1       crashes on other threads wait for the first
//     timeout=N     the configuration's crash-process time-out (s)
//     mmap=1        the crash-record file on
//     previous-signal=1     a SIGSEGV..SIGTRAP handler installed before ours
//     previous-terminate=1  a terminate handler installed before ours
//     foreign=SIGSEGV|SIGABRT  a handler installed after ours, then the re-check
//     hang=1        the delegate never returns from the report (watchdog)
//     filter=NAME   the module exclude filter
//     bridge-debug=1  the engine bridge's debug mode (its logger at level 0)
//     environment=1 after the handlers are installed, the network goes from
//                   reachable to not reachable and the window resigns key
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashReportModel.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFExceptionHandler.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "platform/application.h"
#include "platform/console.h"
#include "tests/support/crash_triggers.h"
#include "wrenfall/QELLogger.h"

namespace {

std::string g_output;
const wf_testing::CrashTrigger* g_trigger = nullptr;
bool g_hang = false;

std::shared_ptr<WFSDKConfig>& config() {
  static auto* c = new std::shared_ptr<WFSDKConfig>;
  return *c;
}
std::shared_ptr<WFSDKConfig> currentConfig() { return config(); }

// One line per call, appended whole (O_APPEND): events of several crashing
// threads do not mix.
void appendLine(const nlohmann::json& line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = open(g_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

nlohmann::json threadJson(const WFThreadInfo& t) {
  nlohmann::json j;
  j["index"] = t.index();
  j["name"] = t.name();
  j["highlighted"] = t.isHighLightedThread();
  j["frames"] = t.callStackSymbols();
  j["exceptionFrames"] = nlohmann::json::array();
  for (const WFStackFrame& f : t.exceptionCallStack()) j["exceptionFrames"].push_back(f.frameSymbol());
  return j;
}

class TestDelegate : public WFCrashReporterDelegate {
 public:
  bool respondsToDidCrashHappened() const override { return true; }
  void didCrashHappened() override {
    appendLine({{"event", "didCrashHappened"}});
    if (g_trigger != nullptr && g_trigger->duringHandling != nullptr) g_trigger->duringHandling();
  }
  bool respondsToWillSendCrashReport() const override { return true; }
  void willSendCrashReport() override {
    WFCrashReportModel& m = WFCrashReportModel::sharedReport();
    nlohmann::json j;
    j["event"] = "willSendCrashReport";
    j["crashType"] = m.crashType();
    j["crashName"] = m.crashName().value_or("");
    j["crashReason"] = m.crashReason().value_or("");
    j["faultAddress"] = m.faultAddress().value_or("");
    j["category"] = m.crashCategory().value_or("");
    j["secondary"] = m.isCrashedDuringCrashHandling();
    j["errno"] = wf_errorno.load();
    j["threads"] = nlohmann::json::array();
    for (const auto& t : m.threads()) {
      if (t) j["threads"].push_back(threadJson(*t));
    }
    if (auto crashed = m.crashedThread()) j["crashedThread"] = threadJson(*crashed);
    j["registers"] = m.registers().size();
    j["images"] = nlohmann::json::array();
    for (const WFBinImage& image : m.images()) j["images"].push_back(image.name());
    appendLine(j);
    // What the report pipeline does when its crash send ends.
    g_wf_block_other_thread_crash.store(false);
    while (g_hang) pause();
  }
};

void previousSignalHandler(int signo, siginfo_t*, void*) {
  appendLine({{"event", "previous-signal"}, {"signal", signo}});
}

void previousTerminate() {
  appendLine({{"event", "previous-terminate"}});
  std::abort();
}

void foreignHandler(int signo, siginfo_t*, void*) { appendLine({{"event", "foreign-signal"}, {"signal", signo}}); }

void installAction(int signo, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(signo, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <trigger> <output> [key=value ...]\n", argv[0]);
    return 2;
  }
  g_trigger = wf_testing::findCrashTrigger(argv[1]);
  g_output = argv[2];
  if (g_trigger == nullptr) {
    std::fprintf(stderr, "unknown trigger %s\n", argv[1]);
    return 2;
  }
  std::map<std::string, std::string> options;
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq != nullptr) options[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
  }
  auto on = [&](const char* key) { return options.count(key) != 0 && options[key] != "0"; };

  // A child that dies by a signal writes no core file.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  config() = std::make_shared<WFSDKConfig>();
  config()->setCrashProcessTimeout(options.count("timeout") ? std::stoi(options["timeout"]) : 1);
  config()->setMmapEnabled(on("mmap"));
  config()->setSymbolicateInProcessEnable(true);
  WFCrashHandlerSetConfigSource(&currentConfig);
  WFTesselLiteUtlity::setConfigSource(&currentConfig);
  WFCrashReporter::setConfigSource(&currentConfig);
  g_wf_enable_secondary_crash_report.store(on("secondary"));
  g_wf_block_other_thread_crash_enable.store(on("block"));
  g_hang = on("hang");
  if (on("bridge-debug")) QEL::WFLogger::setLoggerLevel(QEL::WFLoggerLevelDebug);

  if (on("previous-signal")) {
    for (int signo : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) installAction(signo, &previousSignalHandler);
  }
  if (on("previous-terminate")) std::set_terminate(&previousTerminate);
  if (g_trigger->prepare != nullptr) g_trigger->prepare();

  WFCrashReporter& reporter = WFCrashReporter::sharedReporter();
  if (options.count("filter")) reporter.setCallStackSymbolExcludeFilter(std::vector<std::string>{options["filter"]});
  WFExceptionHandler::registerWithCrashReporter();
  reporter.setDelegate(std::make_shared<TestDelegate>());
  reporter.enableCrashReporter(nullptr);

  if (options.count("foreign")) {
    installAction(options["foreign"] == "SIGABRT" ? SIGABRT : SIGSEGV, &foreignHandler);
    reporter.detectiveCrashReporterRunning();
  }
  if (on("environment")) {
    WFRuntimeEnvironmentInfo& environment = WFRuntimeEnvironmentInfo::sharedInfo();
    environment.enableModule();
    // What the reachability's listener call stores.
    environment.setReachabilityState(2);
    environment.setReachabilityState(1);
    platform::Application::shared().post(platform::ApplicationEvent::WindowDidResignKey);
  }
  appendLine({{"event", "ready"}});
  g_trigger->fire();
  appendLine({{"event", "survived"}});
  return 0;
}
