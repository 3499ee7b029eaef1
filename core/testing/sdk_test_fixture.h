// The set-up of the in-process tests that start the SDK and report through
// it: a clean data folder (clearPersistentState), the public interface and
// the user-error settings reset, and a recording sink that catches every
// record the crash module would be handed. Reports go to a server address
// where nothing listens, so none leaves the process.
//
//   class MyTest : public wf_core_test::SdkTestFixture {};
//   TEST_F(MyTest, Report) {
//     ... start, report ...
//     ASSERT_EQ(records().size(), 1u);
//   }
//
// The engine plug-in's tests add their own resets on top
// (core/engine/testing/plugin_start_fixture.h). Test-only; the tests that use
// it link core/testing/core_test_support.cpp.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/WFUserErrorSettings.h"
#include "core/WFWrenfallManager.h"
#include "core/WrenfallPrivate.h"
#include "core/testing/core_test_support.h"
#include "core/testing/recording_record_sink.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFUtility.h"

namespace wf_core_test {

inline constexpr char kUnreachableServerUrl[] = "https://127.0.0.1:9/pb/sync";
inline constexpr char kTestAppId[] = "1234567890";

class SdkTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WFUtility::isDebugger()) GTEST_SKIP() << "a debugger lets every start pass";
    clearPersistentState();
    WFResetPublicInterfaceForTesting();
    WFUserErrorSettings::shared().resetForTesting();
    sink_ = std::make_shared<RecordingRecordSink>();
    WFCrashUserExceptionHandler::setRecordSink(sink_);
  }
  void TearDown() override {
    drain();
    WFCrashUserExceptionHandler::setRecordSink(nullptr);
    WFResetPublicInterfaceForTesting();
  }

  // Waits for the reports handed to the user-error queue so far.
  static void drain() {
    if (auto q = WFWrenfallManager::sharedManager().userErrorQueue()) q->sync([] {});
  }

  std::vector<RecordingRecordSink::Call> records() {
    drain();
    return sink_->calls();
  }

  std::shared_ptr<RecordingRecordSink> sink_;
};

}  // namespace wf_core_test
