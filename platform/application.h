// The application object: the life-cycle and window events that the SDK
// watches, which a host (the game's main loop, an engine plug-in) or a test
// triggers, since a Linux process has no window server telling it.
//
//   platform::Application::shared().post(platform::ApplicationEvent::DidFinishLaunching);
//   platform::Application::shared().post(platform::ApplicationEvent::WindowDidResignKey);
//   // at exit(): ApplicationEvent::WillTerminate is posted once by itself
//
// Each event is posted on the default notification center under its
// notification name (below), with the application object as sender, on the
// calling thread: a host calls from its main thread, as the platform would.
// Will-terminate is posted once per process: by terminate(), or at normal
// exit (an atexit handler installed when the object is first used). Not for
// signal handlers.
#pragma once

#include <atomic>

namespace platform {

inline constexpr const char NSWindowDidResignKeyNotification[] = "NSWindowDidResignKeyNotification";
inline constexpr const char NSWindowDidBecomeKeyNotification[] = "NSWindowDidBecomeKeyNotification";
inline constexpr const char NSApplicationDidFinishLaunchingNotification[] =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char NSApplicationDidBecomeActiveNotification[] =
    "NSApplicationDidBecomeActiveNotification";
inline constexpr const char NSApplicationWillResignActiveNotification[] =
    "NSApplicationWillResignActiveNotification";
inline constexpr const char NSApplicationWillTerminateNotification[] =
    "NSApplicationWillTerminateNotification";

enum class ApplicationEvent {
  WindowDidResignKey,   // no window of the application is key any more
  WindowDidBecomeKey,   // a window of the application became key
  DidFinishLaunching,
  DidBecomeActive,
  WillResignActive,
  WillTerminate,
};

class Application {
 public:
  static Application& shared();

  static const char* notificationName(ApplicationEvent event);

  // Posts the event now, on this thread. A second WillTerminate is dropped.
  void post(ApplicationEvent event);
  // Posts WillTerminate (once).
  void terminate() { post(ApplicationEvent::WillTerminate); }
  bool hasTerminated() const { return terminated_.load(); }

  // Whether the atexit handler posts WillTerminate (on by default). Test
  // programs turn it off so that their exit does not run observers.
  void setPostsWillTerminateAtExit(bool enabled) { postAtExit_.store(enabled); }

  // The sender of the posted notifications.
  const void* object() const { return this; }

  // Lets WillTerminate be posted again (tests).
  void resetTerminatedForTesting() { terminated_.store(false); }

 private:
  Application();
  static void atExit();

  std::atomic<bool> terminated_{false};
  std::atomic<bool> postAtExit_{true};
};

}  // namespace platform
