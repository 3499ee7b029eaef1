// A host program that uses the plug-in the way a game engine does: it opens
// libWrenfallMac.so with dlopen, binds the exported wf_ functions by name,
// registers its engine callback and the observers, makes the before-init
// settings, starts the SDK against a collection server, sets user data,
// reports a C# error, a Lua error and a log record from its frame loop, and
// then prints what the server received. Last it crashes a second run of
// itself and relaunches a third, which sends the crash report. With a local
// object store (--object-store-log names the file in which
// wf_object_store_server logs its requests), the crash run answers the
// engine's log-file callback with a small file of the game, which the SDK
// zips and uploads there while it handles the crash.
//
//   wf_demo_host --plugin build/debug/libWrenfallMac.so --server http://127.0.0.1:PORT
//                --records /tmp/x/records.jsonl
//
// --records names the file into which wf_collection_server --records writes
// one JSON object per request it decoded; the host reads it to know what
// arrived. The data folder is the one HOME / XDG_DATA_HOME point at: the
// caller (examples/run_demo.sh) gives every demo a fresh one, and the three
// runs share it, as a game's launches share theirs.
//
// Exit status 0 only when the server received the session report, both
// errors, the log record and the crash report (and, with an object store,
// the store holds the crash's attachment).
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wrenfall/platform/runloop.h"
#include "wrenfall/WrenfallAdapter.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The plug-in's exports, bound by name. The header gives only the types: the
// host links nothing of the plug-in.

#define WF_DEMO_EXPORTS(X)                \
  X(wf_configDebugModeAdapter)            \
  X(wf_configCallbackTypeAdapter)         \
  X(wf_configCrashServerUrlAdapter)       \
  X(wf_configDefaultAdapter)              \
  X(wf_configAutoReportLogLevelAdapter)   \
  X(wf_setUnityCallback)                  \
  X(wf_unityCrashCallback)                \
  X(wf_unityCrashLogCallback)             \
  X(wf_initWithAppIdAdapter)              \
  X(wf_setUserIdAdapter)                  \
  X(wf_addSceneDataAdapter)               \
  X(wf_setSceneAdapter)                   \
  X(wf_setEngineMainThread)               \
  X(wf_reportExceptionAdapter)            \
  X(wf_reportLogInfo)                     \
  X(wf_logRecordAdapter)                  \
  X(wf_getSDKDefinedDeviceIDAdapter)      \
  X(wf_getSDKSessionIDAdapter)            \
  X(wf_getCrashUuidAdapter)               \
  X(wf_getLastSessionUserId)              \
  X(wf_isLastSessionCrash)                \
  X(wf_unityForceCrash)                   \
  X(platform_mainRunLoopRunOnce)

struct Plugin {
#define WF_DEMO_MEMBER(name) decltype(&::name) name = nullptr;
  WF_DEMO_EXPORTS(WF_DEMO_MEMBER)
#undef WF_DEMO_MEMBER
  const char* versionString = nullptr;
};

bool bindPlugin(const std::string& path, Plugin& plugin) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "host: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  bool ok = true;
#define WF_DEMO_BIND(name)                                                          \
  plugin.name = reinterpret_cast<decltype(plugin.name)>(dlsym(handle, #name));      \
  if (plugin.name == nullptr) {                                                     \
    std::fprintf(stderr, "host: the plug-in does not export %s\n", #name);          \
    ok = false;                                                                     \
  }
  WF_DEMO_EXPORTS(WF_DEMO_BIND)
#undef WF_DEMO_BIND
  plugin.versionString = static_cast<const char*>(dlsym(handle, "WrenfallVersionString"));
  return ok;
}

// A text the plug-in handed over in a malloc'd buffer.
std::string takeText(char* text) {
  if (text == nullptr) return "(none)";
  std::string s(text);
  std::free(text);
  return s.empty() ? "(empty)" : s;
}

// ---------------------------------------------------------------------------
// The engine's side: its callback and what it answers.

std::mutex g_printMutex;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

std::atomic<int> g_callbacks{0};

// The answer stays the engine's: static storage.
char g_attachmentText[] = "engine state: scene=arena hp=12 ammo=0";
char g_extraData[] = "engine extra data";
// The game's log file for crash reports; empty while there is none.
char g_logFilePath[1024] = "";

char* engineCallback(int id, int first, int second) {
  ++g_callbacks;
  switch (id) {
    case 1011:
      say("  engine: callback 1011 (extra data) for report type %d", first);
      return g_extraData;
    case 1012:
      say("  engine: callback 1012 (attachment text) for callback type %d", first);
      return g_attachmentText;
    case 1013:
      if (g_logFilePath[0] == '\0') {
        say("  engine: callback 1013 (log file) for report type %d: none", first);
        return nullptr;
      }
      say("  engine: callback 1013 (log file) for report type %d: %s", first, g_logFilePath);
      return g_logFilePath;
    case 1014:
      say("  engine: callback 1014 (upload result) type %d result %d", first, second);
      return nullptr;
    default:
      say("  engine: callback %d (%d, %d)", id, first, second);
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// What the server received (its --records file).

std::vector<json> readRequests(const std::string& path) {
  std::vector<json> requests;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A line still being written does not parse yet: the next look gets it.
    if (request.is_object()) requests.push_back(std::move(request));
  }
  return requests;
}

bool isSessionReport(const json& request) { return request.contains("session") || request.contains("lite"); }

// The first record of that type (and name, when given), or null.
const json* findRecord(const std::vector<json>& requests, const std::string& type, const char* name = nullptr) {
  for (const json& request : requests) {
    if (!request.contains("records")) continue;
    for (const json& record : request["records"]) {
      if (record.value("type", "") != type) continue;
      if (name != nullptr && record.value("expName", "") != name) continue;
      return &record;
    }
  }
  return nullptr;
}

std::string indentLines(const std::string& text, const char* indent, size_t maxLines) {
  std::string out;
  size_t start = 0;
  size_t lines = 0;
  while (start <= text.size() && lines < maxLines) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      out += indent + line + "\n";
      ++lines;
    }
    start = end + 1;
  }
  return out;
}

std::string mapText(const json& map, size_t maxValue = 60) {
  std::string out;
  if (!map.is_object()) return out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    if (value.size() > maxValue) value = value.substr(0, maxValue) + "...";
    if (!out.empty()) out += ", ";
    out += it.key() + "=" + value;
  }
  return out.empty() ? "(none)" : out;
}

const char* kindOfType(const std::string& type) {
  if (type == "100") return "crash";
  if (type == "104") return "C# error";
  if (type == "106") return "Lua error";
  if (type == "107") return "JavaScript error";
  if (type == "10") return "log record";
  if (type == "102") return "platform error";
  if (type == "109") return "unexpected exit";
  return "record";
}

void printRecord(const json& record) {
  std::string text;
  text += "    " + std::string(kindOfType(record.value("type", ""))) + " (type " + record.value("type", "") + ")\n";
  text += "      name:      " + record.value("expName", "") + "\n";
  text += "      message:   " + record.value("expMessage", "") + "\n";
  const std::string stack = indentLines(record.value("callStack", ""), "                 ", 4);
  if (!stack.empty()) text += "      stack:\n" + stack;
  text += "      thread:    " + record.value("crashThread", "") + "\n";
  text += "      user:      " + record.value("userid", "") + "  session: " + record.value("sessionId", "") + "\n";
  text += "      user data: " + mapText(record.value("userMap", json::object())) + "\n";
  // The record's value map holds the device and application state too;
  // these are the entries the game's calls put there.
  const json values = record.value("valueMap", json::object());
  json shown = json::object();
  for (const char* key : {"option", "useOption", "C06", "attachDatas"}) {
    if (values.contains(key)) shown[key == std::string("C06") ? "scene" : key] = values[key];
  }
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it.key().rfind("C03_", 0) == 0) shown["user value " + it.key().substr(4)] = it.value();
  }
  text += "      values:    " + mapText(shown) + " (+" + std::to_string(values.size() - shown.size()) +
          " device and app entries)\n";
  text += "      threads:   " + std::to_string(record.value("threads", 0)) +
          "  images: " + std::to_string(record.value("images", 0));
  std::string attaches;
  for (const json& a : record.value("attaches", json::array())) {
    if (!attaches.empty()) attaches += ", ";
    attaches += a.value("fileName", "") + " (" + std::to_string(a.value("bytes", 0)) + " bytes)";
  }
  text += "  attachments: " + (attaches.empty() ? std::string("(none)") : attaches);
  say("%s", text.c_str());
}

void printRequests(const std::vector<json>& requests) {
  int n = 0;
  for (const json& request : requests) {
    ++n;
    std::string head = "  [" + std::to_string(n) + "] " + request.value("transport", "") + " " +
                       request.value("path", "") + "  command " + std::to_string(request.value("cmd", 0)) + ", " +
                       std::to_string(request.value("bytes", 0)) + " bytes";
    if (request.contains("error")) head += "  NOT DECODED: " + request.value("error", "");
    say("%s", head.c_str());
    if (request.contains("session")) {
      const json& s = request["session"];
      std::string sessions;
      for (const json& summary : s.value("sessions", json::array())) {
        if (!sessions.empty()) sessions += ", ";
        sessions += summary.value("sessionId", "") + " (start type " + std::to_string(summary.value("startType", 0)) +
                    ")";
      }
      say("    session package: user \"%s\", device %s, process %s\n      sessions: %s",
          s.value("userId", "").c_str(), s.value("deviceId", "").c_str(), s.value("process", "").c_str(),
          sessions.empty() ? "(none)" : sessions.c_str());
    }
    if (request.contains("lite")) {
      for (const json& lite : request["lite"]) {
        say("    session record (lite): type %d, session %s, user \"%s\", scene \"%s\", version %s",
            lite.value("type", 0), lite.value("sessionId", "").c_str(), lite.value("userId", "").c_str(),
            lite.value("sceneId", "").c_str(), lite.value("appVersion", "").c_str());
      }
    }
    if (request.contains("records")) {
      for (const json& record : request["records"]) printRecord(record);
    }
  }
}

// ---------------------------------------------------------------------------
// What the object store received (its log: "PUT /<id>/<app>/<digest>.zip -> 200").

// Prints the objects the store accepted; true when one is the attachment of
// the crash report `crash` (its path begins with the first 16 digits of the
// report id, without "-", lower case).
bool printStoredAttachment(const std::string& logPath, const json* crash) {
  std::string prefix;
  if (crash != nullptr) {
    for (char c : crash->value("expuid", "")) {
      if (c != '-') prefix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    prefix = "/" + prefix.substr(0, 16) + "/";
  }
  bool found = false;
  // The store logs a request a moment after it answered it.
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(logPath);
    std::string line;
    std::vector<std::string> accepted;
    while (std::getline(in, line)) {
      if (line.rfind("PUT /", 0) != 0 || line.find(" -> 200") == std::string::npos) continue;
      accepted.push_back(line.substr(4, line.find(' ', 4) - 4));
    }
    found = !prefix.empty() && std::any_of(accepted.begin(), accepted.end(), [&](const std::string& path) {
      return path.rfind(prefix, 0) == 0;
    });
    if (found || attempt == 19) {
      for (const auto& path : accepted) {
        say("  %s%s", path.c_str(), !prefix.empty() && path.rfind(prefix, 0) == 0 ? "  (the crash report's attachment)" : "");
      }
      if (accepted.empty()) say("  (nothing)");
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// The game.

struct Options {
  std::string plugin;
  std::string server;
  std::string records;
  std::string mode = "main";  // main, crash, relaunch
  std::string objectStoreLog;  // the object store's request log, when one runs
  bool debug = false;
  double waitSeconds = 12;  // per run that waits for the server
};

constexpr const char* kAppId = "demo-app-1";
constexpr const char* kUserId = "player-42";

// Settings that must come before the start, the engine callback and its
// observers, then the start: the order an engine uses.
void startSdk(const Plugin& p, const Options& o) {
  p.wf_configDebugModeAdapter(o.debug);
  p.wf_configCallbackTypeAdapter(0xfffff);  // ask the engine for attachment text for every report type
  p.wf_configCrashServerUrlAdapter(o.server.c_str());
  p.wf_configDefaultAdapter("demo-channel", "1.0.0", nullptr, 0);
  p.wf_configAutoReportLogLevelAdapter(4);
  p.wf_setUnityCallback(&engineCallback);
  p.wf_unityCrashCallback();
  p.wf_unityCrashLogCallback();
  p.wf_initWithAppIdAdapter(kAppId, false);
  p.wf_setEngineMainThread();
}

// One frame of a game: the main run loop gets its turn, as a game's frame
// loop gives it, waiting at most a frame's 16 ms for work.
void frame(const Plugin& p) { p.platform_mainRunLoopRunOnce(0.016); }

// Runs frames until `done` says so (checked every 10 frames) or the time is up.
bool frameLoop(const Plugin& p, double seconds, const std::function<void(int)>& perFrame, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (int n = 0;; ++n) {
    if (perFrame) perFrame(n);
    frame(p);
    if (n % 10 == 0 && done()) return true;
    if (Clock::now() > deadline) return done();
  }
}

// The small file the crash run attaches: the game's own log, in its home.
std::string writeGameLog() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return "";
  const std::string path = std::string(home) + "/demo-game.log";
  std::ofstream out(path);
  out << "12:00:01 level 3 loaded\n12:00:04 boss fight started\n12:00:05 ammo 0, reloading\n";
  return out ? path : "";
}

int runCrashChild(const Plugin& p, const Options& o) {
  if (!o.objectStoreLog.empty()) {
    const std::string log = writeGameLog();
    if (!log.empty() && log.size() < sizeof g_logFilePath) {
      std::memcpy(g_logFilePath, log.c_str(), log.size() + 1);
      say("crash run: the game's log file %s goes with a crash report", g_logFilePath);
    }
  }
  startSdk(p, o);
  p.wf_setUserIdAdapter(kUserId);
  p.wf_addSceneDataAdapter("level", "3");
  say("crash run: SDK started; the game now crashes (an uncaught C++ exception in its frame)");
  frameLoop(p, 0.5, nullptr, [] { return false; });
  p.wf_unityForceCrash();
  return 1;  // not reached
}

int runRelaunchChild(const Plugin& p, const Options& o) {
  startSdk(p, o);
  say("relaunch: last session crashed: %s; last session's user: %s", p.wf_isLastSessionCrash() ? "yes" : "no",
      takeText(p.wf_getLastSessionUserId()).c_str());
  // A crash report that the crashing run could not send waits on disk and
  // goes out now; the relaunch runs until the server has a crash report and
  // this run's session report. (The session id exists once the session
  // module has made its first record.)
  say("relaunch: running frames until the server has the crash report and this run's session...");
  std::string session;
  const bool arrived = frameLoop(p, o.waitSeconds, nullptr, [&] {
    if (session.empty()) {
      char* id = p.wf_getSDKSessionIDAdapter();
      if (id != nullptr) session = id;
      std::free(id);
      if (session.empty()) return false;
    }
    const auto requests = readRequests(o.records);
    bool ownSession = false;
    for (const json& r : requests) {
      ownSession = ownSession || (isSessionReport(r) && r.dump().find(session) != std::string::npos);
    }
    return ownSession && findRecord(requests, "100") != nullptr;
  });
  say("relaunch: session %s", session.empty() ? "(none)" : session.c_str());
  return arrived ? 0 : 1;
}

// Runs this program again in another mode, with the same data folder (the
// environment), and waits for it.
int runChild(const Options& o, const std::string& mode, std::string* how) {
  std::vector<std::string> args = {"wf_demo_host", "--plugin", o.plugin, "--server", o.server, "--records",
                                   o.records, "--mode",   mode,     "--wait",   std::to_string(o.waitSeconds)};
  if (o.debug) args.push_back("--debug");
  if (!o.objectStoreLog.empty()) {
    args.push_back("--object-store-log");
    args.push_back(o.objectStoreLog);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    *how = "could not be started";
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    *how = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return 128 + WTERMSIG(status);
  }
  *how = "exited with status " + std::to_string(WEXITSTATUS(status));
  return WEXITSTATUS(status);
}

int runMain(const Plugin& p, const Options& o) {
  say("== Wrenfall demo ==");
  std::string version = p.versionString != nullptr ? p.versionString : "?";
  if (version.rfind("@(#)", 0) == 0) version.erase(0, 4);
  version = version.substr(0, version.find('\n'));
  say("host: loaded %s (%s)", o.plugin.c_str(), version.c_str());
  say("host: before-init settings (callback types, server %s, channel, version, log level), engine callback and "
      "observers registered; starting with app id %s",
      o.server.c_str(), kAppId);
  startSdk(p, o);
  p.wf_setUserIdAdapter(kUserId);
  p.wf_addSceneDataAdapter("level", "3");
  p.wf_addSceneDataAdapter("build", "nightly");
  p.wf_setSceneAdapter("arena", true);

  // The game's frame loop: errors happen in some frames.
  const auto perFrame = [&](int n) {
    if (n == 1) {
      p.wf_logRecordAdapter(3, "frame loop running, 100% of assets loaded");
    } else if (n == 5) {
      say("host: frame %d: a C# error", n);
      p.wf_reportExceptionAdapter(4, "NullReferenceException", "Object reference not set to an instance of an object",
                                  "Player.Update () (at Assets/Scripts/Player.cs:42)\nGame.Tick () (at "
                                  "Assets/Scripts/Game.cs:17)",
                                  nullptr, "{\"weapon\":\"bow\",\"ammo\":\"0\"}", false, 0, nullptr);
    } else if (n == 10) {
      say("host: frame %d: a Lua error", n);
      p.wf_reportExceptionAdapter(6, "LuaScriptException",
                                  "[string \"scripts/hud.lua\"]:12: attempt to index a nil value (field 'hp')",
                                  "stack traceback:\n\t[string \"scripts/hud.lua\"]:12: in function 'update'\n\t[C]: "
                                  "in ?",
                                  "zone=north", nullptr, false, 0, nullptr);
    } else if (n == 15) {
      say("host: frame %d: a log record", n);
      p.wf_reportLogInfo("matchmaking", "queue wait 41 s above the 30 s target");
    }
  };
  const auto haveAll = [&] {
    const auto requests = readRequests(o.records);
    bool session = false;
    for (const json& r : requests) session = session || isSessionReport(r);
    return session && findRecord(requests, "104", "NullReferenceException") &&
           findRecord(requests, "106", "LuaScriptException") && findRecord(requests, "10", "matchmaking");
  };
  const auto started = Clock::now();
  const bool mainRoad = frameLoop(p, o.waitSeconds, perFrame, haveAll);
  say("host: %s after %.1f s; engine callbacks answered: %d",
      mainRoad ? "the server has every report" : "gave up waiting", 
      std::chrono::duration<double>(Clock::now() - started).count(), g_callbacks.load());
  say("host: device id %s, session %s", takeText(p.wf_getSDKDefinedDeviceIDAdapter()).c_str(),
      takeText(p.wf_getSDKSessionIDAdapter()).c_str());

  say("\n== What the server received and decoded ==");
  printRequests(readRequests(o.records));
  const size_t before = readRequests(o.records).size();

  say("\n== Crash and relaunch ==");
  std::string how;
  runChild(o, "crash", &how);
  say("host: the crash run %s", how.c_str());
  if (findRecord(readRequests(o.records), "100") != nullptr) {
    say("host: the crashing run sent its crash report itself, while it handled the crash");
  } else {
    say("host: no crash report from the crashing run; the relaunch sends the one it stored");
  }
  const int relaunch = runChild(o, "relaunch", &how);
  say("host: the relaunch %s", how.c_str());

  say("\n== What the server received since the crash ==");
  auto requests = readRequests(o.records);
  if (requests.size() > before) {
    printRequests(std::vector<json>(requests.begin() + static_cast<long>(before), requests.end()));
  }
  const bool crashReport = relaunch == 0 && findRecord(requests, "100") != nullptr;
  if (!crashReport) say("  no crash report (type 100) arrived");

  bool attachmentStored = true;
  if (!o.objectStoreLog.empty()) {
    say("\n== What the object store holds ==");
    attachmentStored = printStoredAttachment(o.objectStoreLog, findRecord(requests, "100"));
  }

  say("\n== Result ==");
  say("  session report: %s, C# error: %s, Lua error: %s, log record: %s, crash report: %s",
      [&] {
        for (const json& r : requests)
          if (isSessionReport(r)) return "yes";
        return "NO";
      }(),
      findRecord(requests, "104", "NullReferenceException") ? "yes" : "NO",
      findRecord(requests, "106", "LuaScriptException") ? "yes" : "NO",
      findRecord(requests, "10", "matchmaking") ? "yes" : "NO", crashReport ? "yes" : "NO");
  if (!o.objectStoreLog.empty()) say("  crash attachment in the object store: %s", attachmentStored ? "yes" : "NO");
  return mainRoad && crashReport && attachmentStored ? 0 : 1;
}

void usage() {
  std::fprintf(stderr,
               "usage: wf_demo_host --plugin PATH --server URL --records FILE [--mode main|crash|relaunch] "
               "[--wait SECONDS] [--object-store-log FILE] [--debug]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--plugin" && hasValue) {
      o.plugin = argv[++i];
    } else if (arg == "--server" && hasValue) {
      o.server = argv[++i];
    } else if (arg == "--records" && hasValue) {
      o.records = argv[++i];
    } else if (arg == "--mode" && hasValue) {
      o.mode = argv[++i];
    } else if (arg == "--wait" && hasValue) {
      o.waitSeconds = std::atof(argv[++i]);
    } else if (arg == "--object-store-log" && hasValue) {
      o.objectStoreLog = argv[++i];
    } else if (arg == "--debug") {
      o.debug = true;
    } else {
      usage();
      return 2;
    }
  }
  if (o.plugin.empty() || o.server.empty() || o.records.empty() || o.waitSeconds <= 0) {
    usage();
    return 2;
  }
  Plugin plugin;
  if (!bindPlugin(o.plugin, plugin)) return 1;
  if (o.mode == "crash") return runCrashChild(plugin, o);
  if (o.mode == "relaunch") return runRelaunchChild(plugin, o);
  if (o.mode != "main") {
    usage();
    return 2;
  }
  return runMain(plugin, o);
}
