// The standard user defaults: a per-application JSON file in the data folder
// ("standard-user-defaults.json"), loaded on first use and saved atomically
// (temporary file, rename) after every change, off the caller's thread; a
// burst of changes is written together. synchronize() also flushes the file
// to the disk (fsync before the rename). A file that is not a JSON
// dictionary is reported once through NSLog, read as empty and replaced by
// the next save. All members are thread-safe.
//
//   auto& d = platform::UserDefaults::standard();
//   d.setObject(3, "launchCount");
//   int64_t n = d.integerForKey("launchCount");
//   d.synchronize();   // waits until what was set is on disk
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wrenfall/platform/value.h"

namespace platform {

class UserDefaults {
 public:
  static UserDefaults& standard();

  // null when absent.
  virtual WFValue objectForKey(const std::string& key) const = 0;
  // Setting null removes the key.
  virtual void setObject(const WFValue& value, const std::string& key) = 0;
  virtual void removeObjectForKey(const std::string& key) = 0;

  // Typed reads as the platform does them: a number or a numeric text gives
  // its value; anything else 0, false or nullopt.
  virtual int64_t integerForKey(const std::string& key) const = 0;
  virtual double doubleForKey(const std::string& key) const = 0;
  virtual bool boolForKey(const std::string& key) const = 0;
  virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;

  // Writes pending changes now. Returns false when the file cannot be written.
  virtual bool synchronize() = 0;
  // The same, without waiting for the disk: what it wrote survives the
  // process being killed, not a power cut. For records that guard against a
  // crash of the process (the start marker) on a thread that must not wait.
  virtual bool synchronizeToPageCache() = 0;

  // Forgets what is in memory and reads the file again (tests that change the
  // data folder between cases).
  virtual void reloadForTesting() = 0;

 protected:
  virtual ~UserDefaults() = default;
};

}  // namespace platform
