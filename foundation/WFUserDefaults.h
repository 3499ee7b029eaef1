// WFUserDefaults: the SDK's own small map of flags, kept in a file of its own
// (Application Support/com.wrenfall.wrenfall/WFUserDefaults/WFUserDefaults.db)
// apart from the platform's user defaults and from the store. Every change is
// in the file (the page cache, not yet the disk) before setBool returns, so a
// flag set just before the process dies is there at the next launch. The
// unexpected-exit monitor keeps its per-session flags here.
//
//   auto& d = WFUserDefaults::standardUserDefaults();
//   d.setBool(true, "WFUnknowExitManagerNew_crasheddFlag");
//   bool first = d.boolForKey("WFUnknowExitManagerNew_firstInstallFlag", true);
//
// The file is a keyed archive (WFKeyedArchiver) of a dictionary from keys to
// booleans (and a few small numbers and texts), rewritten whole and atomically at every change. A missing or
// unreadable file starts an empty map (an unreadable one is reported once
// through the error log); the next change replaces it. Any thread may call;
// one lock serialises readers, writers and the file write. Not for signal
// handlers.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wrenfall/platform/value.h"

class WFUserDefaults {
 public:
  // The shared instance, created (and loaded from its file) on first use.
  static WFUserDefaults& standardUserDefaults();

  // An instance of its own on the file under the current Application Support
  // folder (tests; the SDK uses the shared one).
  WFUserDefaults();
  WFUserDefaults(const WFUserDefaults&) = delete;
  WFUserDefaults& operator=(const WFUserDefaults&) = delete;

  // Stores the flag and rewrites the file. A key that is not UTF-8 text is
  // ignored. Returns false when the file could not be written (logged); the
  // flag is still held for this process.
  bool setBool(bool value, const std::string& key);
  // Several flags, one file write. A key that is not UTF-8 text refuses the
  // whole call (logged, nothing changed).
  bool setBools(std::initializer_list<std::pair<std::string, bool>> values);
  // Several values of any kind, one file write; otherwise as setBools.
  bool setValues(const std::vector<std::pair<std::string, WFValue>>& values);
  // The stored flag, or `defaultValue` when the key has none.
  bool boolForKey(const std::string& key, bool defaultValue) const;
  bool boolForKey(const std::string& key) const { return boolForKey(key, false); }
  // The stored value, or null when the key has none.
  WFValue valueForKey(const std::string& key) const;

  // The folder, created when missing (the shared instance computes it once
  // per process).
  const std::string& rootDir() const { return rootDir_; }
  const std::string& path() const { return path_; }

 private:
  mutable std::mutex lock_;
  WFValue userDefaultsDic_ = WFValue::object();
  std::string rootDir_;
  std::string path_;
};
