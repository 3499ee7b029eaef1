// WFStartGuard: what keeps a game that crashes while the SDK starts from
// becoming a game that cannot start. Three records survive the process, all
// but the module guards in the platform's standard user defaults (not in the
// SDK's store, so that a damaged store cannot disable them):
//   - the start marker: set when a start is accepted, removed when its module
//     enabling pass ends. A marker younger than a day refuses the next starts
//     (the SDK guard);
//   - a module guard per module class: WFCommonModule leaves one in the
//     store while it enables; a guard younger than a day leaves that module
//     out (the module guard);
//   - the launch counter: raised at every start, reset 5 s later. A start
//     that finds 3 or more launches ended within 5 s reports the game as
//     crashing on start-up.
//
//   if (WFStartGuard::raiseLaunchCounter()) crashedOverFlow = true;
//   WFStartGuard::scheduleLaunchCounterReset(WFLaunchCounterResetDelay);
//   if (!WFStartGuard::shouldEnableSDK(WFWrenfallManager::sdkVersion())) {
//     WFStartGuard::synchronise();                 // the counter, at least
//     return;
//   }
//   WFStartGuard::setStartInProgress(true);         // counter and marker on disk
//   ... enable modules, each only when WFStartGuard::shouldEnableModule(name) ...
//   WFStartGuard::setStartInProgress(false);
//
// Where a call says "synchronised" it writes the defaults file before it
// returns, into the page cache (what a killed process must not lose), without
// waiting for the disk; none throws; none is for signal handlers.
#pragma once

#include <cstdint>
#include <string>

// Keys of the standard user defaults.
inline constexpr const char WFSDKStartMarkerKey[] = "com.wrenfall.wrenfall.sdk";
inline constexpr const char WFSDKVersionKey[] = "com.wrenfall.wrenfall.sdkVer";
inline constexpr const char WFAvoidUseTcpKey[] = "avoidUseTcp";

// How long an unfinished start or module enabling keeps refusing, in seconds.
inline constexpr double WFStartGuardWindow = 86400;
// Launches ended within the reset delay that make the start-up crash flag.
inline constexpr uint64_t WFStartUpCrashLimit = 3;
// seconds
inline constexpr double WFLaunchCounterResetDelay = 5;

class WFStartGuard {
 public:
  WFStartGuard() = delete;

  // The SDK guard: true when a debugger is attached, when the defaults hold a
  // different SDK version text than `sdkVersion` (which is then stored,
  // synchronised), when there is no start marker or when it is more than a
  // day away from now; false otherwise.
  static bool shouldEnableSDK(const std::string& sdkVersion);

  // The module guard: true unless the store holds a guard value for the class
  // that is at most a day away from now.
  static bool shouldEnableModule(const std::string& className);

  // Sets (true) or removes (false) the start marker, synchronised.
  static void setStartInProgress(bool inProgress);

  // Raises the launch counter by one. Returns whether the count before was 3
  // or more. Not synchronised by itself: the launch it counts may end any
  // moment, so the caller synchronises next (setStartInProgress(true) does,
  // or synchronise()); one disk write then covers both records.
  static bool raiseLaunchCounter();
  // Writes what was set in the standard user defaults now.
  static void synchronise();
  // Sets the counter back to 0 on the main queue `delaySeconds` from now.
  static void scheduleLaunchCounterReset(double delaySeconds);
  static int64_t launchCounter();
};
