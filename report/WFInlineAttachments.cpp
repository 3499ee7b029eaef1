/*
 * Collects diagnostic texts from monitors, logs, memory counters and the allocation-log file, and
 * turns each into an attachment. Every source returns nullopt when its monitor, switch or data is
 * missing, and the two list builders drop those through add(), so one absent source does not stop
 * the others. Both builders fix the order of the list and apply the switches that depend on the
 * report kind; the remaining switches are tested inside the sources. Building a crash report's
 * list can have side effects: it may switch off the console capture and delete the allocation-log
 * file.
 */
#include "report/WFInlineAttachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFLogger.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "foundation/WFTerminalLog.h"
#include "foundation/WFUtility.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "report/WFReportValueMap.h"

namespace {

// Can be null, so callers test the pointer before reading a switch and treat a missing
// configuration as off.
std::shared_ptr<WFSDKConfig> config() { return WFReportSettings::current().config(); }

void add(std::vector<WFPBAttachment>& list, std::optional<WFPBAttachment> a) {
  if (a) list.push_back(std::move(*a));
}

}  // namespace

std::optional<WFPBAttachment> WFInlineAttachments::appStateTrail() {
  auto trail = WFServiceNamed<WFAppStateTrail>("WFAppStateMonitor");
  if (!trail) return std::nullopt;
  return WFReportValueMap::textAttachment("tavertlog.txt", trail->monitorLog());
}

std::optional<WFPBAttachment> WFInlineAttachments::consoleLog() {
  auto c = config();
  // All three conditions must hold: above 1299 nothing is attached, even with the switch on.
  if (platform::foundationVersionNumber() > 1299 || !c || !c->consolelogEnable()) return std::nullopt;
  return WFReportValueMap::textAttachment("consolelog.txt", WFTerminalLog::logs());
}

std::optional<WFPBAttachment> WFInlineAttachments::memoryInfo() {
  auto mem = WFDevice::sharedInstance().processMemoryInfo();
  if (!mem) return std::nullopt;
  return WFReportValueMap::textAttachment("meminfo.txt", *mem);
}

std::optional<WFPBAttachment> WFInlineAttachments::unifiedSystemLog() {
  auto c = config();
  // The system-log store stands in for the unified log on every system here,
  // so no version gate applies.
  if (!c || !c->enableReprotSystemLog()) return std::nullopt;
  const std::optional<std::string> filter = c->reprotSystemLogFilterKey();
  const int64_t limit = c->reportSystemLogMaxSize();
  const std::vector<platform::SystemLogEntry> entries = platform::SystemLogStore::entriesForCurrentProcess();
  std::string text;
  int64_t total = 0;
  bool first = true;
  // Walks from the back, so that the newest messages use up the limit first. With a limit of 10
  // and matching messages of 4, 5, 3 and 1 units, newest first, the first two are kept (9); the
  // third would make 12 and ends the loop. The last is not tried although it would fit, so no gap
  // appears in the middle of the log.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string& message = it->message;
    if (message.empty()) continue;
    // A missing or empty filter lets every message through; otherwise the match is a
    // case-sensitive substring search. Messages skipped here do not count towards the limit.
    if (filter && !filter->empty() && message.find(*filter) == std::string::npos) continue;
    const int64_t length = static_cast<int64_t>(WFUtility::utf16Length(message));
    if (total + length > limit) break;
    total += length;
    if (!first) text += '\n';
    text += message;
    first = false;
  }
  // Also reached when the newest matching message alone exceeds the limit: the loop ends at once
  // and nothing is attached.
  if (text.empty()) return std::nullopt;
  return WFReportValueMap::textAttachment("systemlog.log", text);
}

std::optional<WFPBAttachment> WFInlineAttachments::capturedConsoleLines() {
  auto capture = WFServiceNamed<WFSystemLogCapture>("WFSystemLogManager");
  if (!capture) return std::nullopt;
  // A crashed process stops adding lines before it reads them.
  if (wf_crashed.load()) WFSwitchModuleNamed("WFSystemLogManager", false);
  return WFReportValueMap::textAttachment("wrenfallsystemlog.txt", capture->logsContent());
}

std::optional<std::string> WFInlineAttachments::allocationLogData(const std::string& bytes) {
  // The size check must come before the copy, which would otherwise read past the string. memcpy
  // is used because the string's bytes need not be aligned for the header type.
  if (bytes.size() < sizeof(tessellite::MemoryFileHeader)) return std::nullopt;
  tessellite::MemoryFileHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.magic != tessellite::kMemoryFileMagic || h.reserve1 == 0) return std::nullopt;
  // Bytes after the active size are not part of the log: a 65536-byte file with activesize 4096
  // yields its first 4096 bytes. A file shorter than its active size is returned whole.
  return bytes.size() > h.activesize ? bytes.substr(0, h.activesize) : bytes;
}

std::optional<std::string> WFInlineAttachments::readAllocationLogFile(const std::string& path, const char* reportKind) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string bytes;
  // The logger's file never grows past a mapped file's limit: a larger one
  // is not ours to read whole.
  if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(tessellite::kMemoryFileMaxSize)) {
    // The result is not tested here: if the file is skipped or the read leaves nothing, bytes
    // stays empty and the size check below returns nullopt.
    platform::readFile(path, &bytes);
  }
  if (bytes.size() < sizeof(tessellite::MemoryFileHeader)) return std::nullopt;
  tessellite::MemoryFileHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  // Logged before the magic is checked, so a file that allocationLogData then rejects still shows
  // its header in the console. reserve2 packs two numbers: 0x00100040 prints as capacity 16 and
  // element size 64.
  platform::NSLogf(
      "[Wrenfall][Info] %s malloc logger file: %s, lenght:%d, activesize:%d  reserve0(addtion data size):%d, "
      "reserve1 (logger item write index):%d, reserve2 height 16bit (capacity):%d, reserve2 lower bit (element "
      "size):%d",
      reportKind, path.c_str(), static_cast<int>(bytes.size()), static_cast<int>(h.activesize),
      static_cast<int>(h.reserve0), static_cast<int>(h.reserve1), static_cast<int>(h.reserve2 >> 16),
      static_cast<int>(h.reserve2 & 0xFFFF));
  return allocationLogData(bytes);
}

std::optional<WFPBAttachment> WFInlineAttachments::allocationLog() {
  const std::optional<std::string> path = WFAllocLoggerFilePath();
  struct stat st;
  if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
  // The contents must be in memory before the unlink below. The result is examined only
  // afterwards, so a rejected file is removed too and does not come back with the next report.
  std::optional<std::string> data = readAllocationLogFile(*path, "crash");
  if (::unlink(path->c_str()) != 0) {
    WFConstants::logError(" remove file " + *path + " error:" + std::strerror(errno));
  } else if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] remove file " + *path + " ");
  }
  if (!data) return std::nullopt;
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] AllocLogger.tessel data length: " + std::to_string(data->size()));
  }
  WFPBAttachment a = WFReportValueMap::textAttachment("AllocLogger.tessel", *data);
  return a;
}

std::vector<WFPBAttachment> WFInlineAttachments::forCrashReport(std::optional<std::string>* sdkLog) {
  std::vector<WFPBAttachment> list;
  add(list, appStateTrail());
  // Fetched once and used twice, so the attached log and the text handed back through sdkLog are
  // the same.
  std::optional<std::string> logs = WFLogger::logs();
  if (logs) list.push_back(WFReportValueMap::textAttachment("wrenfalllog.txt", *logs));
  // Assigned even when there is no log, so a value the caller had there before does not survive.
  if (sdkLog) *sdkLog = logs;
  add(list, consoleLog());
  add(list, memoryInfo());
  add(list, unifiedSystemLog());
  if (WFGlobalVar::sharedManager().systemLogHookEnable()) add(list, capturedConsoleLines());
  auto c = config();
  // With the switch off, allocationLog() is not called at all, so its file also stays on disk.
  if (c && c->alllocLoggerWithNormalExceptionEnable()) add(list, allocationLog());
  return list;
}

std::vector<WFPBAttachment> WFInlineAttachments::forUserError(bool withSdkLog, bool withCapturedLines) {
  std::vector<WFPBAttachment> list;
  add(list, appStateTrail());
  if (withSdkLog) {
    if (auto logs = WFLogger::logs()) list.push_back(WFReportValueMap::textAttachment("wrenfalllog.txt", *logs));
  }
  add(list, consoleLog());
  add(list, memoryInfo());
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  // Captured lines need three agreements: the caller's option, the general hook switch and the one
  // for errors. A crash report asks only for the general one.
  if (withCapturedLines && global.systemLogHookEnable() && global.systemLogHookForErrorEnable()) {
    add(list, capturedConsoleLines());
  }
  return list;
}
