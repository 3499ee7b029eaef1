// A game linked with the plug-in: starts the SDK against the server given on
// the command line, reports a handled error and runs frames until the SDK has
// made this run's crash id (at most 5 s), which it does once started.
#include <cstdio>
#include <string>

#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"
#include "wrenfall/WrenfallLog.h"
#include "wrenfall/platform/runloop.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer_game <server url>\n");
    return 2;
  }
  WrenfallConfig config;
  config.setCrashServerUrl(std::string(argv[1]));
  Wrenfall::startWithAppId(std::string("consumer-game"), &config);
  Wrenfall::setUserIdentifier(std::string("player-1"));
  WrenfallLog::log("consumer frame loop");
  platform::Error error{"Consumer", 1, {{"NSLocalizedDescription", "handled"}}};
  Wrenfall::reportError(&error);
  std::optional<std::string> crashId;
  for (int frame = 0; frame < 500 && !crashId; ++frame) {
    platform_mainRunLoopRunOnce(0.01);
    crashId = Wrenfall::getCrashUUID();
  }
  std::printf("consumer_game: SDK %s started: %s\n", Wrenfall::sdkVersion().c_str(), crashId ? "yes" : "no");
  return crashId ? 0 : 1;
}
