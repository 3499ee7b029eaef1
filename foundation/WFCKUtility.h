// WFCKUtility: reads and writes generic-password items of the user's keychain
// (the copy of the device identifier lives there).
//
//   std::optional<WFError> error;
//   std::optional<std::string> id = WFCKUtility::passwordForUsername("mvt.openuuid", "mvt.service", &error);
//   bool ok = WFCKUtility::storeUsername("mvt.openuuid", "ABC", "mvt.service", true, &error);
//
// Errors are in WrenfallErrorDomain: code 104 (WrenfallErrorKeychainUtils) for
// missing arguments and missing data, otherwise the keychain's status. A
// missing item is no error: the read answers nullopt and leaves the error
// empty. Class functions only; thread-safe; never throw. Not for signal
// handlers.
#pragma once

#include <optional>
#include <string>

#include "foundation/WFError.h"

class WFCKUtility {
 public:
  WFCKUtility() = delete;

  // The item's value text, or nullopt. `error` (may be null) is cleared first.
  static std::optional<std::string> passwordForUsername(const std::optional<std::string>& username,
                                                        const std::optional<std::string>& service,
                                                        std::optional<WFError>* error);

  // storeUsername with accessibility "always".
  static bool storeUsername(const std::optional<std::string>& username,
                            const std::optional<std::string>& password,
                            const std::optional<std::string>& service, bool updateExisting,
                            std::optional<WFError>* error);

  // Adds the item, or (with updateExisting) replaces a different value.
  // True on success, also when nothing needed changing.
  static bool storeUsername(const std::optional<std::string>& username,
                            const std::optional<std::string>& password,
                            const std::optional<std::string>& service, bool updateExisting,
                            const std::string& accessibility, std::optional<WFError>* error);
};
