// WFCrashUserExceptionHandler: turns an error the game reported
// (WFCrashUserException) into an `ExceptionUpload` record and hands it to the
// crash module, which queues the operation that stores and sends it. It also
// owns the category rules used elsewhere: which report type a category
// becomes, which categories are custom error types, and how an engine-language
// name maps to a category.
//
//   WFCrashUserExceptionHandler::setConfigSource(&currentConfig);   // the manager's `config`
//   WFCrashUserExceptionHandler::setRecordSink(crashModule);        // the crash module
//   auto e = WFCrashUserException::exceptionWithCategory(4, "NullReferenceException");
//   WFCrashUserExceptionHandler::sharedHandler().reportUserException(e, std::nullopt, std::nullopt);
//   std::string type = WFCrashUserExceptionHandler::reportTypeForCategory(21);  // "111" with custom types on
//   uint64_t c = WFCrashUserExceptionHandler::getExceptionCategory("Unity");     // 4
//
// Stands for bit 0x4 of the handler-type mask; there is nothing to install.
// reportUserException may run on several threads at once; the only shared
// state is the once-built image list (built under a once-guard) and the two
// replaceable hooks. Never throws; nothing here is for signal handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFCrashUserException.h"
#include "report/schema/WFPBVessaPkg.h"

class WFSDKConfig;

// Where finished records go: the crash module's two entries. Called on the
// thread that runs reportUserException.
class WFUserExceptionRecordSink {
 public:
  virtual ~WFUserExceptionRecordSink() = default;
  // A record to send at once (log records, and every record when the new
  // user-error path is off).
  virtual void reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) = 0;
  // A record to store first, with the merge file to write it to and the file
  // to attach (either may be nullopt).
  virtual void reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                                   const std::optional<std::string>& mergeFileName,
                                   const std::optional<std::string>& errorAttachmentPath) = 0;
};

class WFCrashUserExceptionHandler {
 public:
  // Created on first use, never destroyed.
  static WFCrashUserExceptionHandler& sharedHandler();

  WFCrashUserExceptionHandler(const WFCrashUserExceptionHandler&) = delete;
  WFCrashUserExceptionHandler& operator=(const WFCrashUserExceptionHandler&) = delete;

  // Bit 0x4 of the handler-type mask: nothing to install (true) or remove.
  bool installHandler();
  void uninstallHandler();

  // Builds the record and hands it to the sink. Nothing happens for a null
  // exception or a category the strategy disabled; without a sink the record
  // is dropped with a debug line.
  void reportUserException(const std::shared_ptr<WFCrashUserException>& exception,
                           const std::optional<std::string>& mergeFileName,
                           const std::optional<std::string>& errorAttachmentPath);

  // The record reportUserException would hand on, without handing it on
  // (null for a null exception or a disabled category).
  std::shared_ptr<WFPBExceptionUpload> recordForException(const std::shared_ptr<WFCrashUserException>& exception);

  // ---- category rules (read the configuration's maxCustomErrorTypes, M) ----

  // 21 <= category < 21 + M.
  static bool isCustomErrorCategory(uint64_t category);
  // 111 <= type < 111 + M.
  static bool isCustomErrorType(uint64_t type);
  // n + 20 when that is a custom category, else 0.
  static uint64_t customErrorNum2Category(uint64_t n);
  // Decimal text of category + 90 for a custom category, else "102".
  static std::string getCustomErrorType(int64_t category);
  // The record type of a category: the fixed categories first, then the
  // custom range, "102" for anything else.
  static std::string reportTypeForCategory(uint64_t category);
  // Engine-language name (any case) to category: c#/csharp/unity/u3d 4,
  // js/javascript 5, lua 6, "custom...<digits>" the custom category of the
  // number; 0 otherwise.
  static uint64_t getExceptionCategory(const std::optional<std::string>& name);

  // ---- hooks ----

  // The manager's configuration; without a source (or before start) every
  // field reads 0 or off.
  using ConfigSource = std::shared_ptr<WFSDKConfig> (*)();
  static void setConfigSource(ConfigSource source);
  static std::shared_ptr<WFSDKConfig> currentConfig();
  // The crash module; null drops records.
  static void setRecordSink(std::shared_ptr<WFUserExceptionRecordSink> sink);
  static std::shared_ptr<WFUserExceptionRecordSink> recordSink();

  // The once-built image list, nullopt until built (or when the loader could
  // not be read).
  std::optional<std::vector<WFPBAppInfo>> onceBuiltImageList() const;
  // Forgets the image list and its once-guard. Tests only.
  void resetImageListForTesting();

 private:
  WFCrashUserExceptionHandler() = default;
  void buildImageListOnce(bool allImages);

  // Guards the one build of the image list; held only while it is built or
  // its pointer copied.
  mutable std::mutex imagesMutex_;
  bool imagesAttempted_ = false;
  std::shared_ptr<const std::vector<WFPBAppInfo>> images_;
};
