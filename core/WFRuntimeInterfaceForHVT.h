// WFRuntimeInterfaceForHVT: where a companion performance SDK in the same
// process shares its session, trace and match identifiers, so that reports of
// both can be matched on the server. Every request envelope, session report,
// attachment upload and memory record carries them. Each value set is
// persisted at once, so the next run finds this run's last values as its
// "last" ones.
//
//   WFRuntimeInterfaceForHVT::sharedInstance().setTraceUUID("3F2A...");
//   std::optional<std::string> trace = WFRuntimeInterfaceForHVT::sharedInstance().traceUUID();
//   std::optional<std::string> before = WFRuntimeInterfaceForHVT::sharedInstance().lastTraceUUID();
//
// The current values are nullopt until set in this process; the last values
// are what the store held when the instance was created (nullopt when none).
// Thread-safe (one lock guards all six); persisting goes through the store's
// own queue. Nothing here is async-signal-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

class WFStorager;

class WFRuntimeInterfaceForHVT {
 public:
  // Created on first use, never destroyed; loads the last values then.
  static WFRuntimeInterfaceForHVT& sharedInstance();
  // An instance of its own over `store` (tests play a later launch with it).
  explicit WFRuntimeInterfaceForHVT(WFStorager* store);

  WFRuntimeInterfaceForHVT(const WFRuntimeInterfaceForHVT&) = delete;
  WFRuntimeInterfaceForHVT& operator=(const WFRuntimeInterfaceForHVT&) = delete;

  // This process's identifiers. A setter persists the value ("" for
  // nullopt) under its store key.
  std::optional<std::string> sessionUUID() const;
  void setSessionUUID(std::optional<std::string> v);
  std::optional<std::string> traceUUID() const;
  void setTraceUUID(std::optional<std::string> v);
  std::optional<std::string> matchUUID() const;
  void setMatchUUID(std::optional<std::string> v);

  // The previous process's identifiers.
  std::optional<std::string> lastSessionUUID() const;
  void setLastSessionUUID(std::optional<std::string> v);
  std::optional<std::string> lastTraceUUID() const;
  void setLastTraceUUID(std::optional<std::string> v);
  std::optional<std::string> lastMatchUUID() const;
  void setLastMatchUUID(std::optional<std::string> v);

 private:
  void persist(const char* key, const std::optional<std::string>& value);

  WFStorager* store_;
  mutable std::mutex mutex_;
  std::optional<std::string> sessionUUID_;
  std::optional<std::string> traceUUID_;
  std::optional<std::string> matchUUID_;
  std::optional<std::string> lastSessionUUID_;
  std::optional<std::string> lastTraceUUID_;
  std::optional<std::string> lastMatchUUID_;
};
