// The writing process of the two-process store test. It persists a record of
// each kind, settings of each kind (and one memory-only setting) and a
// defaults flag, waits until all of it is on disk, prints "written" and then
// exits ("exit") or waits to be killed ("hang").
//
//   wf_foundation_store_test_child exit|hang
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <google/protobuf/timestamp.pb.h>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "foundation/WFStorager_test_shared.h"
#include "foundation/WFUserDefaults.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "hang") != 0)) {
    std::fprintf(stderr, "usage: %s exit|hang\n", argv[0]);
    return 2;
  }
  platform::setApplicationName(wf_store_test::kApplicationName);
  WFStorager& store = WFStorager::sharedInstance();

  std::atomic<int> failures{0};
  auto keepName = [&](const char* key) {
    return [&store, &failures, key](const std::optional<std::string>& name, bool ok) {
      if (!ok || !name) {
        ++failures;
        return;
      }
      store.persistValue(*name, key);
    };
  };
  for (const auto& r : wf_store_test::records()) store.persistObj(r.object, r.type, false, keepName(r.key));
  for (const auto& [key, value] : wf_store_test::settings()) store.persistValue(value, key);
  store.saveValue("memory only", wf_store_test::kMemoryKey);
  if (!WFUserDefaults::standardUserDefaults().setBool(true, wf_store_test::kDefaultsKey)) ++failures;

  // Record writes first (their completions save the file names), then the
  // settings those completions queued.
  store.waitUntilFileQueueAllOperationsAreFinished();
  store.waitUntilSettingsArePersisted();
  if (failures.load() != 0) {
    std::fprintf(stderr, "%d writes failed\n", failures.load());
    return 1;
  }
  std::printf("written\n");
  std::fflush(stdout);
  if (std::strcmp(argv[1], "hang") == 0) {
    for (;;) pause();
  }
  return 0;
}
