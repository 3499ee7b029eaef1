// A game in miniature for the crash module's smoke test: it starts the SDK
// through the public interface against the collection server at <url> and
// either crashes for real or, as the next launch, tells what it found.
//
//   crash_module_child crash <url> <out> [b29]
//                                            start, write "ready", crash (null write);
//                                            b29: as if an earlier server strategy had
//                                            switched the crash-record file on
//   crash_module_child relaunch <url> <out>  start, write {"lastSessionCrash":...},
//                                            then stay up until killed, so the
//                                            next-launch work can send
//
// The data folder is the one HOME / XDG_DATA_HOME name, so both launches share
// it. Lines are appended to <out> and synced: the parent reads them after the
// process died.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/crash_module/WFExcptionhManager.h"
#include "core/WFStrategyHandler.h"
#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "tests/support/crash_triggers.h"
#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"

namespace {

void appendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  fsync(fd);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s crash|relaunch <url> <out> [b29]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string out = argv[3];
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  if (argc == 5 && std::string(argv[4]) == "b29") {
    WFPBMvtStrategy strategy = WFStrategyHandler::defaultStrategy();
    (*strategy.mutable_valuemap())["B29"] = "1";
    WFStorager::sharedInstance().persistValue(WFStoreObject(strategy), WFPersistentStrategy);
    WFStorager::sharedInstance().waitUntilSettingsArePersisted();
  }

  WrenfallConfig config;
  config.setCrashServerUrl(std::string(argv[2]));
  config.setCrashProcessTimeout(3);
  config.setSymbolicateInProcessEnable(true);
  Wrenfall::startWithAppId(std::string("crash-module-smoke"), &config);
  const bool installed = WFExcptionhManager::sharedManager()->isInstalled();

  if (mode == "crash") {
    appendLine(out, std::string("{\"ready\":true,\"installed\":") + (installed ? "true" : "false") + "}");
    wf_testing::findCrashTrigger("segv-null-write")->fire();
    return 0;
  }
  appendLine(out, std::string("{\"lastSessionCrash\":") + (Wrenfall::isLastSessionCrash() ? "true" : "false") +
                      ",\"installed\":" + (installed ? "true" : "false") + "}");
  for (;;) pause();
}
