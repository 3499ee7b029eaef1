// The user's keychain of generic passwords: small secrets that outlive the
// application's own data folder, such as the device identifier.
//
//   platform::keychain::GenericPassword item;
//   item.account = "acct"; item.service = "svc"; item.label = "svc";
//   item.data = "secret"; item.accessible = platform::keychain::kAccessibleAlways;
//   int32_t st = platform::keychain::add(item);          // errSecSuccess
//   std::optional<std::string> data;
//   st = platform::keychain::copyData("acct", "svc", &data);
//
// One JSON file per item, mode 0600, in a 0700 folder under the user's data
// root ($XDG_DATA_HOME or ~/.local/share, + "/keychains/generic-passwords"),
// shared by every application of the user as a keychain is; written
// atomically. The item's value bytes are kept as hex text. An item file that
// cannot be read back is logged and treated as absent, so that the next add
// replaces it. Status codes are the keychain's own. Thread-safe (one lock per
// process; atomic renames keep other processes from seeing half an item). Not
// async-signal-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::keychain {

inline constexpr int32_t errSecSuccess = 0;
inline constexpr int32_t errSecParam = -50;
inline constexpr int32_t errSecIO = -36;
inline constexpr int32_t errSecDuplicateItem = -25299;
inline constexpr int32_t errSecItemNotFound = -25300;

// Accessibility values (stored and matched as text).
inline constexpr const char kAccessibleAlways[] = "dk";
inline constexpr const char kAccessibleAfterFirstUnlock[] = "ck";
inline constexpr const char kAccessibleWhenUnlocked[] = "ak";

struct GenericPassword {
  std::string account;
  std::string service;
  std::string label;
  std::string accessible;
  // Absent: an item without value data.
  std::optional<std::string> data;
};

// Finds the item of {account, service}; fills its attributes (and data).
int32_t copyItem(const std::string& account, const std::string& service, GenericPassword* out);
// Only the value data; `*data` is nullopt for an item without data.
int32_t copyData(const std::string& account, const std::string& service,
                 std::optional<std::string>* data);
// Adds a new item; errSecDuplicateItem when {account, service} exists.
int32_t add(const GenericPassword& item);

// Attributes an update must match: account and service always, label and
// accessibility when given.
struct Query {
  std::string account;
  std::string service;
  std::optional<std::string> label;
  std::optional<std::string> accessible;
};
// Replaces the value data of the matching item; errSecItemNotFound when none.
int32_t update(const Query& query, const std::string& data);
int32_t remove(const std::string& account, const std::string& service);

// The folder that holds the item files (computed from the environment on each
// call, so that tests can point HOME/XDG_DATA_HOME elsewhere).
std::string directory();
// The file of one item.
std::string itemPath(const std::string& account, const std::string& service);

}  // namespace platform::keychain
