/*
 * Checks the application events end to end: an event triggered through the fake application, or
 * posted by terminate() or at exit, must reach observers of the default notification center.
 * Recorder collects what arrives, and the in-process tests read its vectors once the posting call
 * has returned. The terminated flag belongs to the process-wide Application, so a test that
 * expects WillTerminate depends on it being unset.
 */
#include "platform/application.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"
#include "platform/testing/fake_application.h"

namespace {

// Records every notification posted while it lives.
class Recorder {
 public:
  // The observer captures this, so a Recorder must stay where it was built; the destructor removes
  // the observer before the vectors it fills are destroyed.
  Recorder() {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        "", nullptr, [this](const platform::Notification& n) {
          names.push_back(n.name);
          objects.push_back(n.object);
          threads.push_back(std::this_thread::get_id());
        });
  }
  ~Recorder() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<std::string> names;
  std::vector<const void*> objects;
  std::vector<std::thread::id> threads;

 private:
  uint64_t token_ = 0;
};

TEST(Application, EachEvent_PostsItsNotificationOnTheCallingThread) {
  platform::testing::FakeApplication app;
  struct Case {
    platform::ApplicationEvent event;
    const char* name;
  } cases[] = {
      {platform::ApplicationEvent::WindowDidResignKey, "NSWindowDidResignKeyNotification"},
      {platform::ApplicationEvent::WindowDidBecomeKey, "NSWindowDidBecomeKeyNotification"},
      {platform::ApplicationEvent::DidFinishLaunching, "NSApplicationDidFinishLaunchingNotification"},
      {platform::ApplicationEvent::DidBecomeActive, "NSApplicationDidBecomeActiveNotification"},
      {platform::ApplicationEvent::WillResignActive, "NSApplicationWillResignActiveNotification"},
      {platform::ApplicationEvent::WillTerminate, "NSApplicationWillTerminateNotification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // Posting from a second thread lets the test tell the calling thread from its own; join()
    // comes before the vectors are read, so they need no lock.
    std::thread([&] { app.trigger(c.event); }).join();
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0], c.name);
    EXPECT_EQ(r.objects[0], platform::Application::shared().object());
    EXPECT_NE(r.threads[0], std::this_thread::get_id());
  }
}

TEST(Application, WillTerminate_IsPostedOnce) {
  platform::testing::FakeApplication app;
  Recorder r;
  app.trigger(platform::ApplicationEvent::WillTerminate);
  platform::Application::shared().terminate();
  app.trigger(platform::ApplicationEvent::WillTerminate);
  EXPECT_EQ(r.names, std::vector<std::string>{"NSApplicationWillTerminateNotification"});
  EXPECT_TRUE(platform::Application::shared().hasTerminated());
}

// EXPECT_EXIT runs the block in a child process, so std::exit ends only the child, whose stderr is
// matched against the text. The flag and the terminated state are set first because either could
// hold the notification back.
TEST(ApplicationDeathTest, NormalExit_PostsWillTerminate) {
  EXPECT_EXIT(
      {
        platform::Application::shared().setPostsWillTerminateAtExit(true);
        platform::Application::shared().resetTerminatedForTesting();
        platform::NotificationCenter::defaultCenter().addObserver(
            platform::NSApplicationWillTerminateNotification, nullptr,
            [](const platform::Notification&) { std::fputs("will-terminate seen\n", stderr); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "will-terminate seen");
}

}  // namespace
