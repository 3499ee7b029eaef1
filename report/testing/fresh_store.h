// The usual start of a test that sends reports to the local collection
// server: the pipeline pointed at the server (its address and TCP port) and
// an empty key-value store that knows only the application id and that
// address. The store is process-wide: one test at a time.
//
//   ASSERT_TRUE(server_.start());
//   wf_report_test::freshStoreSendingTo(server_, "app-block-test");
#pragma once

#include <string>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "report/WFNetworkAPI.h"
#include "tests/support/collection_server.h"

namespace wf_report_test {

inline void freshStoreSendingTo(const wftest::CollectionServer& server, const std::string& appId) {
  WFNetworkAPI::setTcpPort(server.tcpPort());
  WFStorager& store = WFStorager::sharedInstance();
  store.clearKeyValueCache();
  store.clearKeyValueStorage();
  store.saveValue(std::string(appId), WFTemporaryValueAppId);
  store.saveValue(server.url(), WFCrashRequestURL);
}

}  // namespace wf_report_test
