// The set-up of the in-process tests that start the SDK through the engine
// plug-in object or the engine's exported entries: the core's (a clean data
// folder, the public interface reset, a recording sink, a server where
// nothing listens) with the plug-in and its before-init settings reset too.
//
//   class MyTest : public wf_engine_test::PluginStartFixture {};
//   TEST_F(MyTest, Report) {
//     wf_configCrashServerUrlAdapter(wf_core_test::kUnreachableServerUrl);
//     start();  // as the engine does: WrenfallPlugin::initWithAppId
//     ... report ...
//     EXPECT_EQ(records().size(), 1u);
//   }
//
// Test-only; the tests that use it link core/testing/core_test_support.cpp.
#pragma once

#include <functional>
#include <string>

#include "core/engine/WrenfallPlugin.h"
#include "core/testing/sdk_test_fixture.h"

namespace wf_engine_test {

class PluginStartFixture : public wf_core_test::SdkTestFixture {
 protected:
  void SetUp() override {
    SdkTestFixture::SetUp();
    if (IsSkipped()) return;
    WrenfallBeforeInitConfig::sharedInstance().resetForTesting();
    WrenfallPlugin::resetForTesting();
  }
  void TearDown() override {
    SdkTestFixture::TearDown();
    WrenfallBeforeInitConfig::sharedInstance().resetForTesting();
    WrenfallPlugin::resetForTesting();
  }

  // Starts the SDK as the engine does, through the plug-in object.
  void start() {
    startWith([] { WrenfallPlugin::sharedInstance().initWithAppId(std::string(wf_core_test::kTestAppId)); });
  }
  // Starts the SDK through `startCall`, which must start it. The crash
  // module makes itself the sink whenever it installs, as at this start: the
  // recording sink goes back in after it. Wrap in ASSERT_NO_FATAL_FAILURE
  // where the test must stop when the start failed.
  void startWith(const std::function<void()>& startCall) {
    startCall();
    ASSERT_TRUE(WFWrenfallManager::sharedManager().isStarted());
    WFCrashUserExceptionHandler::setRecordSink(sink_);
  }
};

}  // namespace wf_engine_test
