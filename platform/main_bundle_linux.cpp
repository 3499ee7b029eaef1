/*
 * Keeps the process-wide information dictionary, resource folder and receipt behind one mutex.
 * Reading the dictionary goes through loadLocked, which merges in the default Info.json on first
 * use, while replaceInfoDictionary and a successful loadInfoFile set loaded_ so that this file is
 * no longer consulted. Resource lookups start from the folder a host set, or else from the
 * executable's.
 */
#include "platform/main_bundle.h"

#include <unistd.h>

#include "platform/console.h"
#include "platform/paths.h"

namespace platform {
namespace {

// Parses an information file; nullopt when it is not a JSON object.
std::optional<WFValue> parseInfo(const std::string& bytes) {
  // parse throws on malformed text, while a valid array or number gets past it and is turned away
  // by is_object; both end as nullopt.
  try {
    WFValue v = WFValue::parse(bytes);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

MainBundle& MainBundle::shared() {
  static MainBundle* b = new MainBundle;
  return *b;
}

// The caller must hold mutex_, which is not recursive, so no lock is taken here.
void MainBundle::loadLocked() {
  if (loaded_) return;
  // Set before the attempt, so a missing or malformed file is not tried or logged again on later
  // calls.
  loaded_ = true;
  std::string path = platform::executableDirectory() + "/Info.json";
  std::string bytes;
  if (access(path.c_str(), F_OK) != 0 || !platform::readFile(path, &bytes)) return;
  if (auto v = parseInfo(bytes)) {
    // Values a host set before the first read win over the file's.
    for (auto it = info_.begin(); it != info_.end(); ++it) (*v)[it.key()] = it.value();
    // With a = 1 set earlier and a file holding a = 2 and b = 3, the result is a = 1 and b = 3.
    info_ = std::move(*v);
  } else {
    platform::NSLog("[Bundle] " + path + " is not a JSON object; the information keys are empty");
  }
}

WFValue MainBundle::objectForInfoDictionaryKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  auto it = info_.find(key);
  return it == info_.end() ? WFValue() : *it;
}

WFValue MainBundle::infoDictionary() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadLocked();
  return info_;
}

void MainBundle::setInfoValue(const std::string& key, const WFValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value.is_null()) {
    info_.erase(key);
  } else {
    info_[key] = value;
  }
}

void MainBundle::replaceInfoDictionary(const WFValue& dictionary) {
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_ = true;
  info_ = dictionary.is_object() ? dictionary : WFValue::object();
}

bool MainBundle::loadInfoFile(const std::string& path) {
  std::string bytes;
  // Reading and parsing finish before the lock is taken, so a failure leaves the dictionary as it
  // was and other threads do not wait on the disk.
  if (!platform::readFile(path, &bytes)) return false;
  auto v = parseInfo(bytes);
  if (!v) {
    platform::NSLog("[Bundle] " + path + " is not a JSON object; ignored");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_ = true;
  info_ = std::move(*v);
  return true;
}

std::string MainBundle::bundlePath() { return platform::executableDirectory(); }

std::string MainBundle::resourceDirectory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return resourceDirectory_.empty() ? platform::executableDirectory() : resourceDirectory_;
}

void MainBundle::setResourceDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  resourceDirectory_ = path;
}

std::optional<std::string> MainBundle::pathForResource(const std::string& name,
                                                       const std::string& type) {
  // A slash could lead the lookup out of the resource folder, as in ../embedded, so such names are
  // refused.
  if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos) {
    return std::nullopt;
  }
  // resourceDirectory takes mutex_ itself, so this method must not hold it. An empty type leaves
  // out the dot.
  std::string path = resourceDirectory() + "/" + name + (type.empty() ? "" : "." + type);
  if (access(path.c_str(), F_OK) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> MainBundle::appStoreReceiptURL() {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiptURL_;
}

void MainBundle::setAppStoreReceiptURL(const std::optional<std::string>& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiptURL_ = url;
}

}  // namespace platform
