// A small game that uses Wrenfall as a C++ library: linked with
// libWrenfallMac.so (no dlopen), it includes only the public headers. Its
// frame loop starts the SDK with an application id and a server address, sets
// the player's id and a few key-values, logs, reports an error it handled,
// and then crashes in its own code by writing through a null pointer. The
// crash report goes to the server while the process ends; the next launch
// sends it if that could not be done.
//
//   wf_game_example --server http://127.0.0.1:PORT             (crashes at frame 60)
//   wf_game_example --server http://127.0.0.1:PORT --no-crash  (the next launch: 8 s of frames)
//
// The data folder comes from the environment (XDG_DATA_HOME, else
// ~/.local/share), as it does for any game.
#include <cstdio>
#include <cstring>
#include <string>

#include "wrenfall/Wrenfall.h"
#include "wrenfall/WrenfallConfig.h"
#include "wrenfall/WrenfallLog.h"
#include "wrenfall/platform/runloop.h"

// The game's own functions have external linkage, as most of a game's code
// does, so their names in the crash stack are the ones written here.

struct Weapon {
  int durability = 0;
};

struct Player {
  int gold = 0;
  Weapon* weapon = nullptr;  // nothing equipped yet
};

// The game's bug: the weapon was never equipped. The pointer goes through an
// empty asm so that the compiler cannot see that it is null and drop the
// write.
__attribute__((noinline)) void repairWeapon(Player& player) {
  Weapon* weapon = player.weapon;
  asm volatile("" : "+r"(weapon));
  weapon->durability = 100;
}

__attribute__((noinline)) void visitBlacksmith(Player& player) {
  WrenfallLog::log("visiting the blacksmith with %d gold", player.gold);
  repairWeapon(player);
  player.gold -= 10;
}

// Saving fails on purpose: the game handles the error and reports it.
__attribute__((noinline)) bool saveGame(const Player& player) {
  platform::Error error;
  error.domain = "SaveGame";
  error.code = 28;
  error.userInfo = {{"NSLocalizedDescription", "no space left for slot 2"}, {"gold", player.gold}};
  Wrenfall::reportError(&error);
  WrenfallLog::levelTagLog(2, std::string("save"), "slot 2 not written (error %d)", static_cast<int>(error.code));
  return false;
}

__attribute__((noinline)) void updateGame(Player& player, int frame, int crashFrame) {
  if (frame == crashFrame) visitBlacksmith(player);
  if (frame == 20) saveGame(player);
  if (frame == 40) Wrenfall::setUserValue(std::string("market"), std::string("zone"));
  player.gold += 1;
}

void startWrenfall(const std::string& server) {
  WrenfallConfig config;
  config.setCrashServerUrl(server);
  config.setVersion(std::string("1.4.2"));
  config.setReportLogLevel(4);  // the game's log lines up to debug travel with reports
  Wrenfall::startWithAppId(std::string("game-example-1"), &config);
  Wrenfall::setUserIdentifier(std::string("player-42"));
  Wrenfall::setUserValue(std::string("3"), std::string("level"));
  Wrenfall::setUserValue(std::string("knight"), std::string("class"));
}

__attribute__((noinline)) int runGame(const std::string& server, int frames, int crashFrame) {
  startWrenfall(server);
  WrenfallLog::log("game started, %d frames", frames);
  Player player;
  for (int frame = 0; frame < frames; ++frame) {
    updateGame(player, frame, crashFrame);
    // The SDK's main-thread work runs in the game's frame; at most 16 ms.
    platform_mainRunLoopRunOnce(0.016);
  }
  WrenfallLog::log("game over with %d gold", player.gold);
  return 0;
}

int main(int argc, char** argv) {
  std::string server;
  bool crash = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      server = argv[++i];
    } else if (std::strcmp(argv[i], "--no-crash") == 0) {
      crash = false;
    } else {
      server.clear();
      break;
    }
  }
  if (server.empty()) {
    std::fprintf(stderr, "usage: wf_game_example --server URL [--no-crash]\n");
    return 2;
  }
  // 60 frames (about a second) to the crash; the next launch gives the SDK
  // 8 s (500 frames) to send what the crashed run left.
  return crash ? runGame(server, 100, 60) : runGame(server, 500, -1);
}
