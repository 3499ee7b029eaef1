// WrenfallDelegate: what a game (or the engine plug-in on the engine's
// behalf) may answer when the SDK builds a report: extra text to attach to a
// crash or error report, a file to upload with it, and the upload's result.
// Every operation is optional: override the responds query of each one you
// implement, and the SDK calls only those.
//
//   class MyDelegate : public WrenfallDelegate {
//    public:
//     bool respondsToAttachmentForException() const override { return true; }
//     std::optional<std::string> attachmentForException(const platform::Exception*, int64_t type) override {
//       return "level=" + currentLevel();
//     }
//   };
//   config.setDelegate(&myDelegate);   // not owned: keep it alive
//
// The SDK calls these on its report threads, never on the caller's; they
// must not throw (an exception is caught and the answer ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wrenfall/WrenfallExport.h"
#include "wrenfall/platform/exception.h"

class WF_EXPORT WrenfallDelegate {
 public:
  virtual ~WrenfallDelegate() = default;

  // Extra text for a report; `exception` may be null. Callback types: 2
  // native crash, 3 C#, 5 JavaScript, 6 Lua, 8 custom error.
  virtual bool respondsToAttachmentForException() const { return false; }
  virtual std::optional<std::string> attachmentForException(const platform::Exception* exception,
                                                            int64_t callbackType) {
    return std::nullopt;
  }

  // A file to upload with the report of that exception type.
  virtual bool respondsToAttachmentLogPathForExceptionType() const { return false; }
  virtual std::optional<std::string> attachmentLogPathForExceptionType(int64_t exceptionType) {
    return std::nullopt;
  }

  // The result of that upload.
  virtual bool respondsToAttachmentLogUploadResultForExceptionType() const { return false; }
  virtual void attachmentLogUploadResultForExceptionType(int64_t exceptionType, int32_t result) {}
};
