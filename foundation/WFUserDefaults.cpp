/*
 * Loads a dictionary of flags from one archive file when constructed, answers reads from memory,
 * and writes the whole dictionary back at each change. The setters end in setValues, which checks
 * the keys, changes the map, archives it and replaces the file under one lock. Failures are logged
 * and turned into a false or default result, so losing the file costs persistence but not the
 * values held in memory.
 */
#include "foundation/WFUserDefaults.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/WFConstants.h"
#include "foundation/WFKeyedArchiver.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace {

// Ends in a slash because the file name is appended to it directly.
constexpr const char kFolder[] = "com.wrenfall.wrenfall/WFUserDefaults/";
constexpr const char kFileName[] = "WFUserDefaults.db";

// Returns the path even when the folder could not be made. The failure is logged and loading goes
// on with an empty map.
std::string makeRootDir() {
  std::string dir = platform::applicationSupportDirectory();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += kFolder;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) && !platform::createDirectories(dir)) {
    platform::NSLog("[Wrenfall][Error] WFUserDefaults createDirectoryAtPath: " + dir + " error, " +
                    std::strerror(errno));
  }
  return dir;
}

}  // namespace

WFUserDefaults& WFUserDefaults::standardUserDefaults() {
  // Not freed, so calls made during static destruction still find a live object.
  static WFUserDefaults* shared = new WFUserDefaults();
  return *shared;
}

WFUserDefaults::WFUserDefaults() {
  try {
    rootDir_ = makeRootDir();
    path_ = rootDir_ + kFileName;
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) {
      std::string bytes;
      std::string why;
      // Starts out nil, so an unreadable file and a failed unarchive both reach the single error
      // report below. A file that does not exist skips this block and is not reported.
      WFStoreObject root;
      if (!platform::readFile(path_, &bytes)) {
        why = std::string("file unreadable: ") + std::strerror(errno);
      } else {
        root = WFKeyedArchiver::unarchiveObjectWithData(bytes, &why);
        if (!root.isNil() && !root.value().is_object()) why = "archive root is not a dictionary";
      }
      if (!root.isNil() && root.value().is_object()) {
        userDefaultsDic_ = root.value();
      } else {
        WFConstants::logError("WFUserDefaults unarchiveObjectWithFile exception: " + why + ", path:" + path_);
      }
    }
    if (WFConstants::isDebugLogEnabled()) {
      // The replace handler keeps invalid UTF-8 in a loaded text from making dump throw, which
      // would land in the catch below and discard the loaded map.
      platform::NSLog("[Wrenfall][Debug] history _userDefaultsDic:" +
                      userDefaultsDic_.dump(-1, ' ', false, WFValue::error_handler_t::replace));
    }
  } catch (...) {
    // Out of memory while loading: start with no flags rather than fail the
    // caller; the next change rewrites the file.
    userDefaultsDic_ = WFValue::object();
  }
}

bool WFUserDefaults::setBool(bool value, const std::string& key) { return setBools({{key, value}}); }

bool WFUserDefaults::setBools(std::initializer_list<std::pair<std::string, bool>> values) {
  // Building the list allocates too, so it needs its own guard to report failure as false.
  try {
    std::vector<std::pair<std::string, WFValue>> all;
    all.reserve(values.size());
    for (const auto& [key, value] : values) all.emplace_back(key, WFValue(value));
    return setValues(all);
  } catch (...) {
    WFConstants::logError("WFUserDefaults archiveRootObject exception: out of memory");
    return false;
  }
}

bool WFUserDefaults::setValues(const std::vector<std::pair<std::string, WFValue>>& values) {
  // Checks every key before the first change, so a bad key anywhere in the batch leaves the map
  // and the file as they were.
  for (const auto& [key, value] : values) {
    if (!platform::isValidUTF8(key)) {
      WFConstants::logError("WFUserDefaults setBool: key is not a text");
      return false;
    }
  }
  try {
    // Held until the file is written. Otherwise two callers could finish in the wrong order and
    // leave the older map in the file.
    std::lock_guard<std::mutex> guard(lock_);
    // A key given twice keeps its last value. The change is not undone when a later step fails, so
    // it stays readable and goes out with the next successful write.
    for (const auto& [key, value] : values) userDefaultsDic_[key] = value;
    std::string why;
    std::optional<std::string> bytes =
        WFKeyedArchiver::archivedDataWithRootObject(WFStoreObject(userDefaultsDic_), &why);
    if (!bytes) {
      WFConstants::logError("WFUserDefaults archiveRootObject exception: " + why);
      return false;
    }
    // The page cache keeps the file past the process's death, which is what
    // the flags must survive; a wait for the disk here held up the game's
    // thread at every start (the unexpected-exit flags are reset there).
    if (!platform::writeFileAtomically(path_, *bytes, 0600, platform::Durability::PageCache)) {
      // Saved first, because building the message and logging may change errno.
      int err = errno;
      WFConstants::logError("WFUserDefaults archiveRootObject failed: " + std::string(std::strerror(err)) +
                            ", path:" + path_);
      return false;
    }
    return true;
  } catch (...) {
    WFConstants::logError("WFUserDefaults archiveRootObject exception: out of memory");
    return false;
  }
}

// Returns a copy made under the lock, so the caller may keep it while others write. A stored null
// looks the same as a missing key.
WFValue WFUserDefaults::valueForKey(const std::string& key) const {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = userDefaultsDic_.find(key);
    return it == userDefaultsDic_.end() ? WFValue() : *it;
  } catch (...) {
    return WFValue();
  }
}

// Absence and a stored false differ: the default answers for a missing key, while a value that is
// present goes through WFValueParserSafeBool.
bool WFUserDefaults::boolForKey(const std::string& key, bool defaultValue) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = userDefaultsDic_.find(key);
  if (it == userDefaultsDic_.end()) return defaultValue;
  return WFValueParserSafeBool(*it, defaultValue);
}
