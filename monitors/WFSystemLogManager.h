// WFSystemLogManager: system-log capture. Keeps the process's most recent
// console output in memory, within a limit counted in UTF-16 code units
// (IOS_KEY_SYSTEM_LOG_HOOK_MAX_SIZE_KB x 1024, 131072 by default), so that
// reports can carry what the game and its libraries printed before the end:
// every NSLog line (the console stand-in's implementation pointer is swapped
// for our hook, which passes the finished text on and then keeps it), and the
// format strings of syslog(3) calls (syslog, vsyslog, __syslog_chk and
// __vsyslog_chk are rebound in the loaded images; the hooks pass each call on
// through the original v-variant and keep the format unrendered). Output
// written with stdio is not captured.
//
//   WFSystemLogManager::sharedManager().enableModule();   // by the strategy
//   std::string lines = WFSystemLogManager::sharedManager().logsContent();
//
// The hooks run on every thread that logs: they call the replaced entry point
// first and take the capture's lock only to add the line. Hooks are installed
// and removed on the thread that applies the strategy. Not for signal
// handlers.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/WFCommonModule.h"
#include "foundation/WFServices.h"
#include "platform/console.h"

class WFSystemLogManager : public WFCommonModule, public WFSystemLogCapture {
 public:
  static WFSystemLogManager& sharedManager();
  static std::string constructSelector() { return "sharedManager"; }
  std::string className() const override { return "WFSystemLogManager"; }

  bool enableModule() override;
  bool disableModule() override;

  std::string logsContent() override;
  uint64_t logContentGeneration() override;
  int64_t logListContentSizeMax() const { return logListContentSizeMax_; }

  // Adds one line (dropped when longer than the limit; old lines give way).
  void appendLine(const std::string& line);

  // Empties the list and sets a new limit (tests).
  void resetForTesting(int64_t sizeMax);

 private:
  WFSystemLogManager();

  std::mutex lock_;
  std::deque<std::pair<std::string, int64_t>> logList_;  // line, its length in UTF-16 units
  int64_t logListContentCurrnetSize_ = 0;
  int64_t logListContentSizeMax_ = 0;
  uint64_t logContentGeneration_ = 0;
};

// ---- hooks and their management (process-wide) ----

// The NSLog replacement: prints through the replaced implementation, then
// keeps the text.
void wf_hook_NSLog(const std::string& text);
// syslog(3) replacements.
void wf_hook_syslog(int priority, const char* format, ...);
void wf_hook_vsyslog(int priority, const char* format, va_list args);
void wf_hook___syslog_chk(int priority, int flag, const char* format, ...);
void wf_hook___vsyslog_chk(int priority, int flag, const char* format, va_list args);

void wf_append_system_log_line(const std::string& line);
// A format string as one line: "<os_log format>" when it is not UTF-8,
// nothing for null.
void wf_append_os_log_format(const char* format);

// Installs the NSLog hook at most once per process (only while NSLog is still
// bound to what it was when the manager was made).
void wf_install_nslog_hook();
void wf_install_os_log_hooks();
void wf_uninstall_os_log_hooks();
// Installs what the process-wide switches turn on.
void wf_apply_system_log_hooks_from_global_var();
bool wf_os_log_hooks_installed();
// What the NSLog hook forwards to (null before it is installed).
platform::NSLogFunction wf_original_NSLog();
