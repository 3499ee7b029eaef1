// Steers the application object in a test: triggers life-cycle events and
// keeps the test program's own exit from posting will-terminate into
// observers the test has already torn down.
//
//   platform::testing::FakeApplication app;
//   app.trigger(platform::ApplicationEvent::DidBecomeActive);
#pragma once

#include "platform/application.h"

namespace platform::testing {

class FakeApplication {
 public:
  FakeApplication() {
    Application::shared().setPostsWillTerminateAtExit(false);
    Application::shared().resetTerminatedForTesting();
  }
  ~FakeApplication() { Application::shared().resetTerminatedForTesting(); }
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  void trigger(ApplicationEvent event) { Application::shared().post(event); }
};

}  // namespace platform::testing
