// The error record that fallible operations hand back instead of throwing:
// the domain says which subsystem failed, the code what failed, the message
// is for people.
//
//   std::optional<WFError> err;
//   if (!store.save(data, &err)) WFConstants::logError(" save failed: " + err->message);
//
// Domains and codes of this system are in foundation/WFConstants.h
// (`WrenfallErrorDomain`, `WrenfallErrorDataManager`, ...).
#pragma once

#include <cstdint>
#include <string>

struct WFError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};
