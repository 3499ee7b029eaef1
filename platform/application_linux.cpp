#include "platform/application.h"

#include <cstdlib>

#include "platform/notification_center.h"

namespace platform {

Application& Application::shared() {
  static Application* app = new Application;
  return *app;
}

Application::Application() {
  // Handlers run in reverse order of registration, so this one runs before the
  // exit handlers of anything set up earlier, whose services observers may use.
  std::atexit(&Application::atExit);
}

void Application::atExit() {
  Application& app = shared();
  if (app.postAtExit_.load()) app.terminate();
}

const char* Application::notificationName(ApplicationEvent event) {
  switch (event) {
    case ApplicationEvent::WindowDidResignKey: return NSWindowDidResignKeyNotification;
    case ApplicationEvent::WindowDidBecomeKey: return NSWindowDidBecomeKeyNotification;
    case ApplicationEvent::DidFinishLaunching: return NSApplicationDidFinishLaunchingNotification;
    case ApplicationEvent::DidBecomeActive: return NSApplicationDidBecomeActiveNotification;
    case ApplicationEvent::WillResignActive: return NSApplicationWillResignActiveNotification;
    case ApplicationEvent::WillTerminate: return NSApplicationWillTerminateNotification;
  }
  return "";
}

void Application::post(ApplicationEvent event) {
  if (event == ApplicationEvent::WillTerminate && terminated_.exchange(true)) return;
  NotificationCenter::defaultCenter().post(notificationName(event), object());
}

}  // namespace platform
