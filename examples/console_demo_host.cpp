// The console demo host: loads libwf.so with dlopen as a console game would,
// starts it against the local HTTPS collection server, keeps a few log lines
// and values, reports one caught exception, and shows what the server
// decoded (the JSON lines that wf_console_server writes).
//
//   WF_PS4_CA_FILE=<ca.pem> console_demo_host --lib libwf.so --server URL --records FILE
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wrenfall/wf_console.h"

namespace {

// Looks one export up by name and casts it to the function pointer type the caller names. A
// missing export is printed and comes back as null instead of ending the program, so the caller
// can bind the whole set first and test it afterwards.
template <typename F>
F bind(void* lib, const char* name) {
  auto f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) std::fprintf(stderr, "console demo: %s is not exported\n", name);
  return f;
}

// Reads the whole file afresh on each call, one JSON value per line, in file order. A file that
// does not exist yet gives an empty list, so the caller can poll before the server has written
// anything.
std::vector<nlohmann::json> readRecords(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a bad line gives a discarded value. A line caught half written is
    // skipped here and picked up whole by a later call.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The record must hold "headers", and each exception "valueMap" and "attaches": operator[] on a
// const json does not add a missing key. Fields read through value() may be absent and print their
// default.
void show(const nlohmann::json& r) {
  const int cmd = r.value("cmd", 0);
  // The default passed to value() also sets the type returned, so size_t{0} is what makes the
  // number match %zu. The temporary strings live until printf returns.
  std::printf("\n== request %d (%s), aid %s, %zu bytes, whole envelope gzipped: %s\n", cmd,
              cmd == 840 ? "start record" : cmd == 830 ? "exception record" : "?", r.value("aid", "").c_str(),
              r.value("bytes", size_t{0}), r.value("wholeEnvelopeGzipped", false) ? "yes" : "no");
  std::printf("   headers in order:");
  for (const auto& h : r["headers"]) std::printf(" [%s]", h.get<std::string>().c_str());
  std::printf("\n");
  if (r.contains("request")) std::printf("   RequestPkg: %s\n", r["request"].dump().c_str());
  if (r.contains("startRecord")) std::printf("   UserInfoPackage: %s\n", r["startRecord"].dump().c_str());
  if (r.contains("exceptions")) {
    for (const auto& e : r["exceptions"]) {
      std::printf("   ExceptionUpload type %s: %s: %s\n", e.value("type", "").c_str(), e.value("expName", "").c_str(),
                  e.value("expMessage", "").c_str());
      std::printf("     stack: %s\n", e.value("callStack", "").c_str());
      std::printf("     valueMap: %s\n", e["valueMap"].dump().c_str());
      for (const auto& a : e["attaches"]) {
        std::printf("     attachment %s (%zu bytes):\n%s\n", a.value("fileName", "").c_str(), a.value("bytes", size_t{0}),
                    a.value("text", "").c_str());
      }
    }
  }
  if (r.contains("error")) std::printf("   DECODING FAILED: %s\n", r.value("error", "").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string libPath, server, records;
  // Takes arguments in pairs: a last option without a value is ignored, and so is a pair with an
  // unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--lib")) libPath = argv[i + 1];
    else if (!std::strcmp(argv[i], "--server")) server = argv[i + 1];
    else if (!std::strcmp(argv[i], "--records")) records = argv[i + 1];
  }
  if (libPath.empty() || server.empty() || records.empty()) {
    std::fprintf(stderr, "usage: console_demo_host --lib libwf.so --server URL --records FILE\n");
    return 2;
  }
  void* lib = dlopen(libPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "console demo: %s\n", dlerror());
    return 1;
  }
  // decltype only takes the type from the header, so the host needs no link against the library.
  auto moduleStart = bind<decltype(&module_start)>(lib, "module_start");
  auto setUrl = bind<decltype(&WF_SetCrashServerUrl)>(lib, "WF_SetCrashServerUrl");
  auto defaultConfig = bind<decltype(&_WrenfallDefaultConfig)>(lib, "_WrenfallDefaultConfig");
  auto setLogPath = bind<decltype(&WF_SetLogPath)>(lib, "WF_SetLogPath");
  auto init = bind<decltype(&_WrenfallInit)>(lib, "_WrenfallInit");
  auto printLog = bind<decltype(&WF_PrintLog)>(lib, "WF_PrintLog");
  auto setValue = bind<decltype(&WF_SetUserValue)>(lib, "WF_SetUserValue");
  auto report = bind<decltype(&WF_ReportException)>(lib, "WF_ReportException");
  // Tested after all the binds, so one run lists every missing export.
  if (!moduleStart || !setUrl || !defaultConfig || !setLogPath || !init || !printLog || !setValue || !report) return 1;

  moduleStart(0, nullptr);
  std::printf("console demo: libwf.so loaded; collection server %s\n", server.c_str());
  setUrl(server.c_str());
  defaultConfig(nullptr, "1.4.0", "player-42");
  const std::string gameLog = records + ".game.log";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is handed over.
  std::ofstream(gameLog) << "[game] level ice-caves loaded\n[game] 3 players joined\n";
  setLogPath(gameLog.c_str());
  if (init("console-demo-app", false, 0) != 1) return 1;
  std::printf("console demo: initialised (a start record is on its way)\n");

  printLog(1, "Render", "GPU hang detected; resetting the device");
  printLog(2, "Net", "lobby reconnect took 2300 ms");
  printLog(4, "AI", "debug line above the kept level: not kept");
  setValue("stage", "ice-caves");
  setValue("build", "nightly-118");
  report(4, "System.NullReferenceException", "Object reference not set to an instance of an object",
         "at Enemy.Update () [0x0001c] in Enemy.cs:42\nat Game.Tick () [0x00008] in Game.cs:17", nullptr, false);
  std::printf("console demo: exception reported; waiting for the server\n");

  std::vector<nlohmann::json> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads before it looks at the clock, and stops at two records or after 30 seconds. All lines in
  // the file count, so it should start empty or absent.
  while ((got = readRecords(records)).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& r : got) show(r);
  // The size test comes first because it guards the indexing. Order matters: 840 then 830 passes,
  // 830 then 840 fails.
  const bool ok = got.size() >= 2 && got[0].value("cmd", 0) == 840 && got[1].value("cmd", 0) == 830 &&
                  !got[0].contains("error") && !got[1].contains("error");
  std::printf("\nconsole demo: %s\n", ok ? "the server decoded the start record and the exception"
                                          : "the server did not receive both records");
  return ok ? 0 : 1;
}
