// WFBundle: the application that loaded the SDK: identifiers and versions from
// the main bundle's information keys, the process name, the executable's UUID,
// load address and architecture, the distribution channel, and whether the
// application version changed since the previous run.
//
//   WFBundle& b = WFBundle::sharedInstance();
//   std::string v = b.fullVersion();      // "1.2.345", a custom version, or "unknown"
//   std::string uuid = b.UUID();          // 32 upper-case hex digits of the build-id
//   if (b.isVerChanged()) ...             // first run of this version
//
// The UUID is the first 16 bytes of the executable's GNU build-id (zero-padded
// when shorter), the empty text when it has none; the base address is the
// address of its ELF header, "%#018llx" (64-bit) or "%#010llx" (32-bit).
// Every getter is thread-safe (one lock per instance) and never throws. Not for
// signal handlers.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "wrenfall/platform/value.h"

class WFStorager;

class WFBundle {
 public:
  // The process-wide instance, made once on first call; never destroyed.
  static WFBundle& sharedInstance();
  // An instance of its own that keeps its settings in `store` (the shared
  // store when null); tests use it to play a later launch.
  explicit WFBundle(WFStorager* store = nullptr);
  WFBundle(const WFBundle&) = delete;
  WFBundle& operator=(const WFBundle&) = delete;

  // A value of the main bundle's information keys; null when absent.
  static WFValue valueFromInfoPlist(const std::string& key);

  // CFBundleIdentifier; "unknown" when absent or empty.
  std::string identifier();
  // CFBundleShortVersionString / CFBundleVersion; kept once found.
  std::optional<std::string> version();
  void setVersion(const std::optional<std::string>& version);
  std::optional<std::string> build();
  // The custom version when set; else "<version>.<build>", either alone when
  // the other is empty; "unknown" when both are.
  std::string fullVersion();
  // "com.wrenfall.velm.uuid"; "" (and read again next time) when absent.
  std::string ciUUID();
  // "Unknown" until a channel is set.
  std::string customdChannel();
  void setCustomdChannel(const std::optional<std::string>& channel);
  std::optional<std::string> customVersion();
  // Replaces the bundle's version everywhere; an empty text clears it.
  void setCustomVersion(const std::optional<std::string>& version);
  // The process name.
  std::string name();
  void setName(const std::string& name);
  // CFBundleDisplayName; "" when absent.
  std::string appName();
  // Whether this run's version differs from the stored one of the previous
  // run (the current one is stored at once). Decided once per instance.
  bool isVerChanged();
  // The channel the signing files tell, worked out on every call.
  std::string checkedChannel();

  std::string UUID();
  void setUUID(const std::string& uuid);
  std::string baseAddress();
  void setBaseAddress(const std::string& address);
  std::string arch();
  void setArch(const std::string& arch);

 private:
  static std::optional<std::string> infoText(const std::string& key);

  WFStorager* store_;
  std::mutex mutex_;
  std::optional<std::string> identifier_;
  std::optional<std::string> version_;
  std::optional<std::string> build_;
  std::optional<std::string> name_;
  std::optional<std::string> appName_;
  std::optional<std::string> ciUUID_;
  std::optional<std::string> customVersion_;
  std::optional<std::string> customdChannel_;
  std::string UUID_;
  std::string baseAddress_;
  std::string arch_;
  std::once_flag verChangedOnce_;
  bool verChanged_ = false;
};
