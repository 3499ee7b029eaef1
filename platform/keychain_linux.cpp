/*
 * Turns keychain calls into reads and whole-file rewrites of one JSON file per item, whose name is
 * derived from service and account. An operation takes the process-wide mutex, reads the item
 * through `readItem`, decides on a status code from the result, and writes through `writeItem` if
 * something changes. Nothing is cached, so each call sees what other processes have written. The
 * mutex is not recursive: the helpers expect it to be held already, and `copyData` leaves the
 * locking to `copyItem`.
 */
#include "platform/keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/console.h"
#include "platform/paths.h"
#include "wrenfall/platform/value.h"

namespace platform::keychain {
namespace {

// The mutex is never destroyed, so code that runs during static destruction can still lock it.
std::mutex& keychainMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // With a signed char, bytes from 0x80 up would give negative indexes into `digits`.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on an odd length or a non-hex digit, and may then leave some decoded bytes in `*out`.
// Empty text succeeds and gives an empty value. For "4a", hi is 4 and lo is 10, giving the byte
// 0x4a.
bool fromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

// Only `remove` treats Missing and Unreadable differently; the other operations just ask whether
// the result is Found.
enum class ReadResult { Found, Missing, Unreadable };

// `*out` is written only when the result is Found. Text that does not parse, or a missing account
// or service, throws and ends as Unreadable.
ReadResult readItem(const std::string& account, const std::string& service, GenericPassword* out) {
  std::string path = itemPath(account, service);
  if (access(path.c_str(), F_OK) != 0) return ReadResult::Missing;
  std::string bytes;
  if (!platform::readFile(path, &bytes)) return ReadResult::Unreadable;
  try {
    WFValue v = WFValue::parse(bytes);
    GenericPassword item;
    item.account = v.at("account").get<std::string>();
    item.service = v.at("service").get<std::string>();
    item.label = v.value("label", std::string());
    item.accessible = v.value("accessible", std::string());
    // A null or absent value leaves `item.data` empty, which is distinct from an empty string, the
    // value of an item with zero bytes of data.
    if (v.contains("data") && v["data"].is_string()) {
      std::string data;
      if (!fromHex(v["data"].get<std::string>(), &data)) return ReadResult::Unreadable;
      item.data = std::move(data);
    }
    // A shortened file name may be shared by two items: the file must be ours.
    if (item.account != account || item.service != service) return ReadResult::Missing;
    *out = std::move(item);
    return ReadResult::Found;
  } catch (const std::exception&) {
    return ReadResult::Unreadable;
  }
}

// Reads the item, logging (and then ignoring) a damaged file.
ReadResult readItemLogged(const std::string& account, const std::string& service,
                          GenericPassword* out) {
  ReadResult r = readItem(account, service, out);
  if (r == ReadResult::Unreadable) {
    platform::NSLog("[Keychain] item file " + itemPath(account, service) +
                    " is damaged; it is treated as missing");
  }
  return r;
}

int32_t writeItem(const GenericPassword& item) {
  std::string bytes;
  try {
    WFValue v = {{"class", "genp"},
                 {"account", item.account},
                 {"service", item.service},
                 {"label", item.label},
                 {"accessible", item.accessible}};
    // JSON text must be UTF-8 while the value may hold any bytes, hence the hex. An item without
    // data is stored as null.
    v["data"] = item.data ? WFValue(toHex(*item.data)) : WFValue();
    // Serialising comes before any folder or file is touched, so attributes that cannot be encoded
    // leave the disk unchanged.
    bytes = v.dump(2);
  } catch (const std::exception&) {
    // Attribute texts that are not UTF-8.
    return errSecParam;
  }
  std::string dir = directory();
  if (dir.empty() || !platform::createDirectories(dir)) return errSecIO;
  // Runs on every write, so a folder that already existed with a wider mode is narrowed too.
  chmod(dir.c_str(), 0700);
  if (!platform::writeFileAtomically(itemPath(item.account, item.service), bytes, 0600)) {
    return errSecIO;
  }
  return errSecSuccess;
}

}  // namespace

std::string directory() {
  std::string root;
  // A relative XDG_DATA_HOME is ignored and HOME is tried next.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    root = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    root = std::string(h) + "/.local/share";
  } else {
    return {};
  }
  return root + "/keychains/generic-passwords";
}

std::string itemPath(const std::string& account, const std::string& service) {
  // Hex keeps slashes and dots in the texts out of the path: service "s" and account "a" give
  // "gp-73-61". The name has 4 fixed characters plus two per byte, so 98 bytes in total give
  // exactly 200 and stay readable, while 99 give 202 and are hashed.
  std::string name = "gp-" + toHex(service) + "-" + toHex(account);
  if (name.size() > 200) {
    // FNV-1a over both texts keeps long names within the file-name limit;
    // readItem checks the stored account and service.
    uint64_t h = 1469598103934665603ull;
    for (const std::string* s : {&service, &account}) {
      for (unsigned char c : *s) {
        h ^= c;
        h *= 1099511628211ull;
      }
      // Marks the end of each text. Without it, "ab" with "c" and "a" with "bc" would hash alike.
      h ^= 0xff;
      h *= 1099511628211ull;
    }
    char buf[17];
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
    // The "h" is not a hex digit, so a hashed name cannot equal a spelled-out one.
    name = "gp-h" + std::string(buf);
  }
  return directory() + "/" + name + ".json";
}

int32_t copyItem(const std::string& account, const std::string& service, GenericPassword* out) {
  std::lock_guard<std::mutex> lock(keychainMutex());
  // Without a data root, `itemPath` would name a file directly under "/".
  if (directory().empty()) return errSecIO;
  GenericPassword item;
  if (readItemLogged(account, service, &item) != ReadResult::Found) return errSecItemNotFound;
  if (out) *out = std::move(item);
  return errSecSuccess;
}

int32_t copyData(const std::string& account, const std::string& service,
                 std::optional<std::string>* data) {
  GenericPassword item;
  // Locking here as well would deadlock. On failure `*data` keeps its old value.
  int32_t st = copyItem(account, service, &item);
  if (st == errSecSuccess && data) *data = std::move(item.data);
  return st;
}

int32_t add(const GenericPassword& item) {
  std::lock_guard<std::mutex> lock(keychainMutex());
  GenericPassword existing;
  // The lock spans both the check and the write, so two threads adding the same item cannot both
  // find it missing.
  if (readItemLogged(item.account, item.service, &existing) == ReadResult::Found) {
    return errSecDuplicateItem;
  }
  return writeItem(item);
}

int32_t update(const Query& query, const std::string& data) {
  std::lock_guard<std::mutex> lock(keychainMutex());
  GenericPassword item;
  if (readItemLogged(query.account, query.service, &item) != ReadResult::Found) {
    return errSecItemNotFound;
  }
  // An attribute left unset in the query matches any stored value.
  if ((query.label && *query.label != item.label) ||
      (query.accessible && *query.accessible != item.accessible)) {
    return errSecItemNotFound;
  }
  // The whole file is rewritten, so label and accessibility are carried over from the item just
  // read.
  item.data = data;
  return writeItem(item);
}

int32_t remove(const std::string& account, const std::string& service) {
  std::lock_guard<std::mutex> lock(keychainMutex());
  GenericPassword item;
  // A damaged file of this item is removed as well; a file of another item
  // that shares a shortened name is not.
  if (readItem(account, service, &item) == ReadResult::Missing) return errSecItemNotFound;
  std::string path = itemPath(account, service);
  // The file can vanish between the read and the unlink when another process removes it, which
  // counts as not found.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? errSecItemNotFound : errSecIO;
  return errSecSuccess;
}

}  // namespace platform::keychain
