// wf_object_store_server: the local object store as a program, for the demo and for
// trying attachment upload by hand. Prints its port and the file of its
// certificate authority, one line per request, and on SIGINT or SIGTERM
// writes every stored object below the data folder and ends.
//
//   wf_object_store_server --dir DIR [--host NAME]... [--secret-id ID] [--secret-key KEY]
//                   [--token TOKEN] [--region R] [--service S]
//
// The SDK is pointed at it with the endpoint domain "<domain>:<port>", the
// CA file and a resolve entry "<host>:<port>:127.0.0.1"; the credential map
// the collection server hands out must carry the same keys.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/object_store.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  wf_test::ObjectStore::Options options;
  options.keys = {"AKIDDEMO", "demo-secret", std::nullopt, "eu-test-1", "s3"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--dir") options.dir = value;
    else if (flag == "--host") options.hostNames.push_back(value);
    else if (flag == "--secret-id") options.keys.secretId = value;
    else if (flag == "--secret-key") options.keys.secretKey = value;
    else if (flag == "--token") options.keys.token = value;
    else if (flag == "--region") options.keys.region = value;
    else if (flag == "--service") options.keys.service = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.dir.empty()) {
    std::fprintf(stderr,
                 "usage: wf_object_store_server --dir DIR [--host NAME]... [--secret-id ID] [--secret-key KEY] "
                 "[--token TOKEN] [--region R] [--service S]\n");
    return 2;
  }
  wf_test::ObjectStore store(options);
  if (!store.start()) {
    std::fprintf(stderr, "wf_object_store_server: cannot start\n");
    return 1;
  }
  std::printf("port %d\nca %s\n", store.port(), store.caFile().c_str());
  std::fflush(stdout);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  size_t printed = 0;
  while (!gStop) {
    usleep(100000);
    auto records = store.requests();
    for (; printed < records.size(); ++printed) {
      const auto& r = records[printed];
      std::printf("%s %s -> %d%s%s\n", r.method.c_str(), r.target.c_str(), r.status, r.rejection.empty() ? "" : " ",
                  r.rejection.c_str());
    }
    std::fflush(stdout);
  }
  store.stop();
  for (const auto& path : store.objectPaths()) {
    std::filesystem::path out = std::filesystem::path(options.dir) / "objects" / path.substr(1);
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary) << *store.object(path);
  }
  return 0;
}
