// wf_console_server: the local HTTPS collection server of the console module
// as a program, for the console demo and for trying libwf.so by hand. Makes
// its certificate authority in the folder given, prints its address and the
// authority's file, then one line per request it decodes, until SIGINT or
// SIGTERM.
//
//   wf_console_server --dir DIR [--records FILE]
//
//   --records  append one JSON object per decoded request to FILE: the
//              command, the query's aid, the headers in their order and, per
//              record, its fields, value map and attachments
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/console_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

std::string cut(const std::string& text, size_t limit = 400) {
  return text.size() <= limit ? text : text.substr(0, limit) + "...";
}

nlohmann::json recordJson(const wftest::ConsoleRequest& r) {
  using nlohmann::json;
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(k + ": " + v);
  json out = {{"cmd", r.cmd},       {"path", r.path},          {"aid", r.params.count("aid") ? r.params.at("aid") : ""},
              {"bytes", r.body.size()}, {"wholeEnvelopeGzipped", r.consoleVariant}, {"headers", headers}};
  if (!r.error.empty()) out["error"] = r.error;
  if (r.envelope && r.envelope->has_request()) {
    const ::RequestPkg& q = r.envelope->request();
    out["request"] = {{"prodId", q.prodid()},     {"version", q.version()},     {"bundleId", q.bundleid()},
                      {"sdkVer", q.sdkver()},     {"model", q.model()},         {"sessionId", q.sessionid()},
                      {"deviceId", q.deviceid()}, {"networkType", q.networktype()}, {"uploadTime", q.uploadtime()}};
  }
  if (r.userInfo) {
    json starts = json::array();
    for (const ::SummaryInfo& s : r.userInfo->list()) starts.push_back(s.starttime());
    out["startRecord"] = {{"type", r.userInfo->type()}, {"deviceId", r.userInfo->deviceid()}, {"startTimes", starts}};
  }
  if (r.exceptionPackage) {
    json list = json::array();
    for (const ::ExceptionUpload& e : r.exceptionPackage->list()) {
      json values = json::object();
      for (const auto& [k, v] : e.valuemap()) values[k] = cut(v);
      json attaches = json::array();
      for (const ::Attachment& a : e.attaches())
        attaches.push_back({{"fileName", a.filename()}, {"bytes", a.data().size()}, {"text", cut(a.data(), 600)}});
      list.push_back({{"type", e.type()},
                      {"expName", e.expname()},
                      {"expMessage", cut(e.expmessage())},
                      {"callStack", cut(e.callstack(), 1000)},
                      {"crashTime", e.crashtime()},
                      {"expuid", e.expuid()},
                      {"userid", e.userid()},
                      {"valueMap", values},
                      {"attaches", attaches}});
    }
    out["exceptions"] = list;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, records;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--records") && i + 1 < argc) {
      records = argv[++i];
    } else {
      std::fprintf(stderr, "usage: wf_console_server --dir DIR [--records FILE]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: wf_console_server --dir DIR [--records FILE]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  wftest::ConsoleServer server(dir);
  if (!server.start()) {
    std::fprintf(stderr, "wf_console_server: could not start\n");
    return 1;
  }
  std::printf("wf_console_server url=%s ca=%s\n", server.url("/pb/async").c_str(), server.caFile().c_str());
  std::fflush(stdout);
  size_t seen = 0;
  while (!g_stop) {
    server.waitForRequests(seen + 1, std::chrono::milliseconds(200));
    const auto all = server.requests();
    for (; seen < all.size(); ++seen) {
      const nlohmann::json line = recordJson(all[seen]);
      std::printf("request cmd=%d aid=%s %s\n", all[seen].cmd, line["aid"].get<std::string>().c_str(),
                  all[seen].error.empty() ? "decoded" : all[seen].error.c_str());
      std::fflush(stdout);
      if (!records.empty()) std::ofstream(records, std::ios::app) << line.dump() << "\n";
    }
  }
  server.stop();
  return 0;
}
