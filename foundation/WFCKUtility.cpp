/*
 * Reads and writes one text per username and service in the keychain. A store first runs the read,
 * and its outcome picks between adding an item, updating it or leaving it alone. Keychain statuses
 * and the utility's own code 104 reach the caller through one optional error, which may be null.
 * Read and write are separate keychain calls with no lock around them.
 */
#include "foundation/WFCKUtility.h"

#include "foundation/WFConstants.h"
#include "platform/keychain.h"

namespace kc = platform::keychain;

namespace {

// The code is 64 bits wide so that it holds both the SDK's own codes and the keychain's 32-bit
// statuses.
WFError keychainError(int64_t code, const std::string& message) {
  return WFError{WrenfallErrorDomain, code, message};
}

void setError(std::optional<WFError>* out, WFError e) {
  if (out) *out = std::move(e);
}

}  // namespace

std::optional<std::string> WFCKUtility::passwordForUsername(const std::optional<std::string>& username,
                                                             const std::optional<std::string>& service,
                                                             std::optional<WFError>* error) {
  if (!username || !service) {
    setError(error, keychainError(WrenfallErrorKeychainUtils, "invalid arguments"));
    return std::nullopt;
  }
  if (error) error->reset();
  kc::GenericPassword item;
  int32_t status = kc::copyItem(*username, *service, &item);
  // Returns with the error already cleared, which is how callers tell a missing item from a failed
  // read.
  if (status == kc::errSecItemNotFound) return std::nullopt;
  if (status != kc::errSecSuccess) {
    setError(error, keychainError(status, "keychain attributes query failed"));
    return std::nullopt;
  }
  // The second query asks for the value data; the item may have vanished in
  // between.
  std::optional<std::string> data;
  status = kc::copyData(*username, *service, &data);
  if (status != kc::errSecSuccess) {
    // An item that was there a moment ago and is now gone is reported as 104, not as the ordinary
    // missing item above.
    setError(error, keychainError(status == kc::errSecItemNotFound ? WrenfallErrorKeychainUtils : status,
                                  "keychain data query failed"));
    return std::nullopt;
  }
  // Tests for presence, not length: an empty text still counts as data.
  if (!data) {
    setError(error, keychainError(WrenfallErrorKeychainUtils, "keychain item has no data"));
    return std::nullopt;
  }
  return data;
}

bool WFCKUtility::storeUsername(const std::optional<std::string>& username,
                                const std::optional<std::string>& password,
                                const std::optional<std::string>& service, bool updateExisting,
                                std::optional<WFError>* error) {
  return storeUsername(username, password, service, updateExisting, kc::kAccessibleAlways, error);
}

bool WFCKUtility::storeUsername(const std::optional<std::string>& username,
                                const std::optional<std::string>& password,
                                const std::optional<std::string>& service, bool updateExisting,
                                const std::string& accessibility, std::optional<WFError>* error) {
  if (!username || !password || !service) {
    setError(error, keychainError(WrenfallErrorKeychainUtils, "invalid arguments"));
    return false;
  }
  // A separate error, since nullopt alone could mean missing or unreadable; the caller's error is
  // written only on failure.
  std::optional<WFError> readError;
  std::optional<std::string> current = passwordForUsername(username, service, &readError);
  if (readError) {
    setError(error, *readError);
    return false;
  }
  int32_t status = kc::errSecSuccess;
  if (!current) {
    kc::GenericPassword item;
    item.account = *username;
    item.service = *service;
    // The label repeats the service because the update below passes the service as label too.
    item.label = *service;
    item.accessible = accessibility;
    item.data = *password;
    status = kc::add(item);
  } else if (*current == *password || !updateExisting) {
    // True does not prove that the password is stored: with "A" stored, "B" and updateExisting
    // false, "A" stays.
    return true;
  } else {
    // An item stored with other attributes, such as another label, is not matched and ends as
    // errSecItemNotFound in the error.
    status = kc::update({*username, *service, *service, accessibility}, *password);
  }
  if (status != kc::errSecSuccess) {
    setError(error, keychainError(status, "keychain write failed"));
    return false;
  }
  return true;
}
