// wf_collection_server: the local collection server as a program, for the demo
// and for trying the SDK by hand. Prints the chosen ports, then one line per
// request it decodes, until SIGINT or SIGTERM.
//
//   wf_collection_server [--http-port N] [--tcp-port N] [--strategy] [--verbose]
//                        [--records FILE] [--strategy-value K=V]... [--credential K=V]...
//
//   --strategy  answer session requests with an enabled strategy whose report
//               addresses point back at this server
//   --verbose   print each decoded inner message in text form
//   --records   append one JSON object per decoded request to FILE (its main
//               fields: command, path, and per record type, name, message,
//               stack, user data...), for programs that check what arrived
//   --strategy-value  one entry of the strategy's value map (with --strategy)
//   --credential      one object-storage credential entry of every answer
//                     ("tmpSecretId=...", "bucket=...")
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/collection_server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: wf_collection_server [--http-port N] [--tcp-port N] [--strategy] [--verbose] "
               "[--records FILE] [--strategy-value K=V]... [--credential K=V]...\n");
}

// Long texts (stacks, thread states) are cut: the file is for reading.
std::string cut(const std::string& text, size_t limit = 400) {
  return text.size() <= limit ? text : text.substr(0, limit) + "...";
}

template <typename Map>
nlohmann::json mapJson(const Map& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : map) out[key] = cut(value);
  return out;
}

nlohmann::json recordJson(const wftest::ReceivedRequest& r) {
  using nlohmann::json;
  json out = {{"transport", r.transport}, {"path", r.path}, {"cmd", r.cmd}, {"bytes", r.body.size()}};
  if (!r.error.empty()) out["error"] = r.error;
  if (r.exceptionPackage) {
    json list = json::array();
    for (const ::ExceptionUpload& e : r.exceptionPackage->list()) {
      json attaches = json::array();
      for (const ::Attachment& a : e.attaches()) {
        attaches.push_back({{"type", a.type()}, {"fileName", a.filename()}, {"bytes", a.data().size()}});
      }
      list.push_back({{"type", e.type()},
                      {"expName", e.expname()},
                      {"expMessage", cut(e.expmessage())},
                      {"callStack", cut(e.callstack(), 1000)},
                      {"crashThread", e.crashthread()},
                      {"expuid", e.expuid()},
                      {"userid", e.userid()},
                      {"deviceId", e.deviceid()},
                      {"sessionId", e.session().sessionid()},
                      {"userMap", mapJson(e.usermap())},
                      {"valueMap", mapJson(e.valuemap())},
                      {"threads", e.allstacks_size()},
                      {"images", e.libinfos_size()},
                      {"attaches", attaches}});
    }
    out["records"] = list;
  }
  if (r.userInfo) {
    const ::UserInfoPackage& p = *r.userInfo;
    json sessions = json::array();
    for (const ::SummaryInfo& s : p.list()) {
      sessions.push_back({{"sessionId", s.sessionid()}, {"startType", s.starttype()}, {"userId", s.userid()}});
    }
    out["session"] = {{"type", p.type()},           {"userId", p.userid()},
                      {"deviceId", p.deviceid()},   {"process", p.procename()},
                      {"sessions", sessions},       {"valueMap", mapJson(p.valuemap())}};
  }
  if (r.liteList) {
    json list = json::array();
    for (const ::UserInfoPackageLite& p : r.liteList->list()) {
      list.push_back({{"type", p.type()},
                      {"sessionId", p.sessionid()},
                      {"userId", p.userid()},
                      {"sceneId", p.sceneid()},
                      {"appVersion", p.appversion()}});
    }
    out["lite"] = list;
  }
  return out;
}

std::string summary(const wftest::ReceivedRequest& r, bool verbose) {
  std::string line = "[" + r.transport + "] " + (r.path.empty() ? "-" : r.path) + " cmd=" + std::to_string(r.cmd) +
                     " bytes=" + std::to_string(r.body.size());
  if (r.consoleVariant) line += " console";
  if (!r.error.empty()) line += " error=\"" + r.error + "\"";
  if (r.exceptionPackage) line += " records=" + std::to_string(r.exceptionPackage->list_size());
  if (r.userInfo) line += " session-events=" + std::to_string(r.userInfo->list_size());
  if (r.liteList) line += " lite-records=" + std::to_string(r.liteList->list_size());
  if (verbose) {
    if (r.envelope && r.envelope->has_request()) {
      ::RequestPkg header = r.envelope->request();
      header.clear_sbuffer();
      line += "\n" + header.DebugString();
    }
    if (r.exceptionPackage) line += "\n" + r.exceptionPackage->DebugString();
    if (r.userInfo) line += "\n" + r.userInfo->DebugString();
    if (r.liteList) line += "\n" + r.liteList->DebugString();
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int httpPort = 0;
  int tcpPort = 0;
  bool strategy = false;
  bool verbose = false;
  std::string recordsPath;
  std::map<std::string, std::string> strategyValues;
  std::map<std::string, std::string> credentials;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--http-port" || arg == "--tcp-port") && i + 1 < argc) {
      const int port = std::atoi(argv[++i]);
      if (port < 0 || port > 65535) {
        usage();
        return 2;
      }
      (arg == "--http-port" ? httpPort : tcpPort) = port;
    } else if (arg == "--strategy") {
      strategy = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--records" && i + 1 < argc) {
      recordsPath = argv[++i];
    } else if ((arg == "--strategy-value" || arg == "--credential") && i + 1 < argc) {
      const std::string entry = argv[++i];
      const size_t equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) {
        usage();
        return 2;
      }
      (arg == "--credential" ? credentials : strategyValues)[entry.substr(0, equals)] = entry.substr(equals + 1);
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  wftest::CollectionServer server;
  if (!server.start(static_cast<uint16_t>(httpPort), static_cast<uint16_t>(tcpPort))) {
    std::fprintf(stderr, "wf_collection_server: cannot listen on the requested ports\n");
    return 1;
  }
  if (strategy) {
    wftest::ServerAnswer answer = server.answer();
    ::MvtStrategy s;
    s.set_enable(true);
    s.set_enableuserinfo(true);
    s.set_enablequery(true);
    s.set_url(server.url());
    s.set_expurl(server.url());
    s.set_httpsurl(server.url());
    s.set_httpsexpurl(server.url());
    s.set_eventtimeinterval(60);
    for (const auto& [key, value] : strategyValues) (*s.mutable_valuemap())[key] = value;
    answer.strategy = s;
    server.setAnswer(answer);
  }
  if (!credentials.empty()) {
    wftest::ServerAnswer answer = server.answer();
    answer.credentials = credentials;
    server.setAnswer(answer);
  }
  std::ofstream records;
  if (!recordsPath.empty()) {
    records.open(recordsPath, std::ios::app);
    if (!records) {
      std::fprintf(stderr, "wf_collection_server: cannot open %s\n", recordsPath.c_str());
      return 1;
    }
  }
  std::mutex printLock;
  server.setOnRequest([&](const wftest::ReceivedRequest& r) {
    std::lock_guard<std::mutex> lock(printLock);
    std::cout << summary(r, verbose) << std::endl;
    if (records.is_open()) {
      // Invalid UTF-8 from a client must not stop the server.
      records << recordJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    }
  });
  std::cout << "wf_collection_server http=" << server.httpPort() << " tcp=" << server.tcpPort() << " url="
            << server.url() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  return 0;
}
