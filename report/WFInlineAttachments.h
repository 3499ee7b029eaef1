// The inline attachments (type 11) that crash and error reports carry in
// front of the record's own: the app-state trail ("tavertlog.txt"), the SDK's
// log ("wrenfalllog.txt"), the console messages ("consolelog.txt"), the memory
// counters ("meminfo.txt"), the process's own system-log entries
// ("systemlog.log"), the captured console lines ("wrenfallsystemlog.txt") and
// the allocation log ("AllocLogger.tessel"), each under the switches of its
// report kind. The monitors are reached by class name (foundation/WFServices.h); a
// monitor not in the build adds nothing.
//
//   std::optional<std::string> sdkLog;
//   for (auto& a : WFInlineAttachments::forCrashReport(&sdkLog)) *record.add_attaches() = a;
//
// Runs on the report operation's thread; not for signal handlers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/schema/WFPBVessaPkg.h"

class WFInlineAttachments {
 public:
  WFInlineAttachments() = delete;

  // A crash report's (and a plain-path error's): every source, the
  // allocation log only with alllocLoggerWithNormalExceptionEnable.
  // `sdkLog` receives the SDK log text that was attached.
  static std::vector<WFPBAttachment> forCrashReport(std::optional<std::string>* sdkLog);
  // A user-error record's: no unified log and no allocation log; the SDK log
  // and the captured lines only when the report's options ask for them.
  static std::vector<WFPBAttachment> forUserError(bool withSdkLog, bool withCapturedLines);

  // ---- the sources, one each ----
  static std::optional<WFPBAttachment> appStateTrail();
  static std::optional<WFPBAttachment> consoleLog();
  static std::optional<WFPBAttachment> memoryInfo();
  // Newest entries first, joined by "\n", within reportSystemLogMaxSize
  // UTF-16 units, filtered by reprotSystemLogFilterKey.
  static std::optional<WFPBAttachment> unifiedSystemLog();
  // Switches the capture off first inside a crashed process.
  static std::optional<WFPBAttachment> capturedConsoleLines();
  // The allocation-logger file, cut to its active size; the file is removed
  // whether or not it is attached.
  static std::optional<WFPBAttachment> allocationLog();
  // The bytes to attach of an allocation-log file: nullopt unless it has a
  // header with the magic and at least one record.
  static std::optional<std::string> allocationLogData(const std::string& fileBytes);
  // The bytes to attach of the allocation-log file at `path` (as above),
  // after its header is logged as the `reportKind` ("crash", "oom") report's
  // malloc logger file; nullopt when it is missing, too short or too large.
  static std::optional<std::string> readAllocationLogFile(const std::string& path, const char* reportKind);
};
