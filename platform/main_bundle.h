// The application's main bundle: its information keys, its resources and its
// store receipt.
//
//   WFValue id = platform::MainBundle::shared().objectForInfoDictionaryKey("CFBundleIdentifier");
//   platform::MainBundle::shared().setInfoValue("CFBundleShortVersionString", "1.2");  // host
//
// The information dictionary is read once, on first use, from "Info.json"
// beside the executable (a JSON object of key to value); a host may add or
// replace values at any time, or load another file. A missing file gives an
// empty dictionary; a file that is not a JSON object is logged once and gives
// an empty dictionary too. Resources are looked up in the resource folder
// (the executable's folder unless a host sets another). There is no store
// receipt unless a host sets one. Thread-safe; not async-signal-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "wrenfall/platform/value.h"

namespace platform {

class MainBundle {
 public:
  static MainBundle& shared();

  // The value of a key; null when absent.
  WFValue objectForInfoDictionaryKey(const std::string& key);
  // A copy of the whole dictionary (always an object).
  WFValue infoDictionary();

  // Sets a key (null removes it).
  void setInfoValue(const std::string& key, const WFValue& value);
  // Replaces the whole dictionary; anything but an object empties it.
  void replaceInfoDictionary(const WFValue& dictionary);
  // Replaces the dictionary with a file's content. Returns false (and keeps
  // the current dictionary) when the file is unreadable or not a JSON object.
  bool loadInfoFile(const std::string& path);

  // The folder of the executable.
  std::string bundlePath();
  // "<resource folder>/<name>.<type>" when that file exists, else nullopt.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type);
  std::string resourceDirectory();
  // Empty: back to the executable's folder.
  void setResourceDirectory(const std::string& path);

  std::optional<std::string> appStoreReceiptURL();
  void setAppStoreReceiptURL(const std::optional<std::string>& url);

 private:
  MainBundle() = default;
  void loadLocked();

  std::mutex mutex_;
  bool loaded_ = false;
  WFValue info_ = WFValue::object();
  std::string resourceDirectory_;
  std::optional<std::string> receiptURL_;
};

}  // namespace platform
