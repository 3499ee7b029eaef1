#include "platform/user_defaults.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr char kFileName[] = "standard-user-defaults.json";
// Deeper files are not ours; copying or printing them would recurse that deep.
constexpr int kMaxDepth = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The leading decimal number of a text, as the platform's text-to-number
// conversions read it: "  42abc" is 42, "abc" is nothing. Hex, "inf" and
// "nan" are not numbers here.
std::optional<double> leadingNumber(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++expDigits;
    if (expDigits > 0) i = j;
  }
  std::string number = s.substr(start, i - start);
  return std::strtod(number.c_str(), nullptr);
}

std::optional<int64_t> leadingInteger(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digitsStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digitsStart) return std::nullopt;
  std::string number = s.substr(start, i - start);
  // strtoll saturates on overflow, which is the sound answer for a count.
  return static_cast<int64_t>(std::strtoll(number.c_str(), nullptr, 10));
}

// double -> int64 without the undefined behaviour of an out-of-range cast.
int64_t saturatingInteger(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

class StandardUserDefaults final : public UserDefaults {
 public:
  WFValue objectForKey(const std::string& key) const override {
    ensureLoaded();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? WFValue() : *it;
  }

  void setObject(const WFValue& value, const std::string& key) override {
    if (value.is_null() || value.is_discarded()) {
      removeObjectForKey(key);
      return;
    }
    ensureLoaded();
    {
      std::lock_guard<std::mutex> lock(mu_);
      values_[key] = value;
      ++generation_;
    }
    scheduleSave();
  }

  void removeObjectForKey(const std::string& key) override {
    ensureLoaded();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (values_.erase(key) == 0) return;
      ++generation_;
    }
    scheduleSave();
  }

  int64_t integerForKey(const std::string& key) const override {
    WFValue v = objectForKey(key);
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Unsigned first: nlohmann counts unsigned numbers as integers too.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return saturatingInteger(v.get<double>());
    if (v.is_string()) return leadingInteger(v.get<std::string>()).value_or(0);
    return 0;
  }

  double doubleForKey(const std::string& key) const override {
    WFValue v = objectForKey(key);
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return leadingNumber(v.get<std::string>()).value_or(0.0);
    return 0.0;
  }

  bool boolForKey(const std::string& key) const override {
    WFValue v = objectForKey(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) {
      // The platform's reading of a text as a flag: "YES", "true", "1", " 07"
      // are true; "NO", "0", "" are false.
      const std::string& s = v.get_ref<const std::string&>();
      size_t i = 0;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      while (i < s.size() && s[i] == '0') ++i;
      if (i >= s.size()) return false;
      char c = s[i];
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
  }

  std::optional<std::string> stringForKey(const std::string& key) const override {
    WFValue v = objectForKey(key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
    if (v.is_number()) return v.dump();
    return std::nullopt;
  }

  bool synchronize() override {
    ensureLoaded();
    return flush(Durability::Disk);
  }

  bool synchronizeToPageCache() override {
    ensureLoaded();
    return flush(Durability::PageCache);
  }

  void reloadForTesting() override {
    // What was set before must not be lost (nor written later over the
    // freshly read file).
    flush();
    std::lock_guard<std::mutex> writeLock(writeMu_);
    std::lock_guard<std::mutex> lock(mu_);
    loaded_ = false;
    values_ = WFValue::object();
    generation_ = 0;
    writtenGeneration_ = 0;
    diskGeneration_ = 0;
    lastWriteOk_ = true;
  }

 private:
  // Reads the file on first use. The complaint about a bad file is printed
  // after the lock is released: a hooked console may call back into us.
  void ensureLoaded() const {
    std::string complaint;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (loaded_) return;
      loaded_ = true;
      path_ = applicationSupportDirectory() + "/" + kFileName;
      values_ = WFValue::object();
      std::string bytes;
      if (!readFile(path_, &bytes)) return;  // first run: nothing saved yet
      bool tooDeep = false;
      WFValue parsed = WFValue::parse(
          bytes,
          [&tooDeep](int depth, WFValue::parse_event_t, WFValue&) {
            if (depth > kMaxDepth) tooDeep = true;
            return !tooDeep;
          },
          /*allow_exceptions=*/false);
      if (parsed.is_discarded() || tooDeep || !parsed.is_object()) {
        complaint = "User defaults file " + path_ +
                    " is not a saved defaults dictionary; starting with empty defaults and "
                    "replacing it on the next save.";
      } else {
        values_ = std::move(parsed);
      }
    }
    if (!complaint.empty()) NSLog(complaint);
  }

  // One write at a time on the background queue; changes made while a write
  // is queued are taken by it, changes made while it runs queue the next.
  void scheduleSave() {
    {
      std::lock_guard<std::mutex> lock(queueMu_);
      if (savePending_) return;
      savePending_ = true;
    }
    // The object is never destroyed, so the block may run after main().
    // Not flushed to the disk: what is in the page cache outlives the
    // process, and a caller that writes through (the start marker) would
    // otherwise wait for this write's fsync, milliseconds on a slow disk.
    // synchronize() takes it to the disk.
    DispatchQueue::global(QueuePriority::Background)->async([this] {
      {
        std::lock_guard<std::mutex> lock(queueMu_);
        savePending_ = false;
      }
      flush(Durability::PageCache);
    });
  }

  // Writes the newest state unless it is already written with that
  // durability. One write at a time; a caller that arrives during a write
  // waits and then writes what changed meanwhile.
  bool flush(Durability durability = Durability::Disk) {
    std::lock_guard<std::mutex> writeLock(writeMu_);
    std::string bytes;
    std::string path;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!loaded_) return true;
      const uint64_t written = durability == Durability::Disk ? diskGeneration_ : writtenGeneration_;
      if (generation_ == written && lastWriteOk_) return true;
      generation = generation_;
      path = path_;
      // Texts set by callers may hold invalid UTF-8; replace rather than let
      // the writer throw.
      bytes = values_.dump(2, ' ', false, WFValue::error_handler_t::replace);
    }
    bool ok = writeFileAtomically(path, bytes, 0600, durability);
    bool firstFailure;
    {
      std::lock_guard<std::mutex> lock(mu_);
      firstFailure = !ok && lastWriteOk_;
      writtenGeneration_ = generation;
      if (ok && durability == Durability::Disk) diskGeneration_ = generation;
      lastWriteOk_ = ok;
    }
    // Once per run of failures, not once per change.
    if (firstFailure) NSLog("Could not save user defaults to " + path);
    return ok;
  }

  mutable std::mutex mu_;
  mutable bool loaded_ = false;
  mutable std::string path_;
  mutable WFValue values_ = WFValue::object();
  uint64_t generation_ = 0;
  uint64_t writtenGeneration_ = 0;  // in the file (at least in the page cache)
  uint64_t diskGeneration_ = 0;  // in the file and flushed to the disk
  bool lastWriteOk_ = true;

  std::mutex writeMu_;

  std::mutex queueMu_;
  bool savePending_ = false;
};

}  // namespace

UserDefaults& UserDefaults::standard() {
  static StandardUserDefaults* d = new StandardUserDefaults;
  return *d;
}

}  // namespace platform
