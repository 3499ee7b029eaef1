/*
 * Feeds one bounded list from two sides: the NSLog hook adds finished text, the four syslog hooks
 * add the format string. Each hook first forwards through an atomic pointer that is filled before
 * the hook goes live, so logging threads never need hookLock(). That lock orders installing and
 * removing, while the manager's lock_ guards the list, its running size and its generation. The
 * manager must exist before NSLog is swapped, because its constructor records the implementation
 * the installer compares against.
 */
#include "monitors/WFSystemLogManager.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "crash/WFSymbolRebinding.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFUtility.h"
#include "platform/dispatch.h"
#include "platform/utf8.h"

namespace {

using vsyslog_fn = void (*)(int, const char*, va_list);
using vsyslog_chk_fn = void (*)(int, int, const char*, va_list);

constexpr int64_t kDefaultSizeMax = 0x20000;

// NSLog as bound when the manager was made, and what the hook replaced.
std::atomic<platform::NSLogFunction> g_WFNSLog{nullptr};
// Null until the hook is installed; wf_hook_NSLog() then only keeps the text.
std::atomic<platform::NSLogFunction> g_original_NSLog{nullptr};

// The originals the syslog hooks pass each call on to, resolved at install
// through the loader's global scope, never through a slot that may still
// hold a lazy-binding stub.
std::atomic<vsyslog_fn> g_original_vsyslog{nullptr};
std::atomic<vsyslog_chk_fn> g_original___vsyslog_chk{nullptr};
// The target each rebound name is given back at uninstall; null: not rebound.
void* g_restore[4] = {nullptr, nullptr, nullptr, nullptr};
// Read and written under hookLock(), together with g_restore.
bool g_os_log_hooks_installed = false;
// Allocated and never freed, so it remains usable while static objects are being destroyed at
// exit.
std::mutex& hookLock() {
  static auto* m = new std::mutex;
  return *m;
}

constexpr const char* kOsLogNames[4] = {"syslog", "vsyslog", "__syslog_chk", "__vsyslog_chk"};

// The index follows the order of kOsLogNames; changing one without the other would bind a name to
// a hook with a different signature.
void* hookFor(int i) {
  switch (i) {
    case 0: return reinterpret_cast<void*>(&wf_hook_syslog);
    case 1: return reinterpret_cast<void*>(&wf_hook_vsyslog);
    case 2: return reinterpret_cast<void*>(&wf_hook___syslog_chk);
    default: return reinterpret_cast<void*>(&wf_hook___vsyslog_chk);
  }
}

std::string pointerText(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

}  // namespace

WFSystemLogManager& WFSystemLogManager::sharedManager() {
  static auto* m = new WFSystemLogManager;
  return *m;
}

WFSystemLogManager::WFSystemLogManager() {
  const int64_t kb = WFGlobalVar::sharedManager().systenLogContentSizeMaxKB();
  // A configured 0 selects the default rather than a list that keeps nothing; 64, for example,
  // gives 65536 units.
  logListContentSizeMax_ = kb * 1024 == 0 ? kDefaultSizeMax : kb * 1024;
  platform::NSLogFunction current = platform::nslogImplementation();
  g_WFNSLog.store(current);
  platform::NSLog("[Wrenfall][Event] [SystemLog] WFSystemLogManager init __WFNSLog: " +
                  pointerText(reinterpret_cast<void*>(current)) +
                  ", NSLog:" + pointerText(reinterpret_cast<void*>(current)) +
                  ", my_NSLog:" + pointerText(reinterpret_cast<void*>(&wf_hook_NSLog)));
}

// There is no early return when already enabled, so each call applies the current switches again.
// Turning the syslog switch off removes those hooks; turning the NSLog switch off does not remove
// its hook.
bool WFSystemLogManager::enableModule() {
  setFinished(false);
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  const bool ns = global.systemLogNSLogHookEnable();
  const bool os = global.systemLogOsLogHookEnable();
  if (ns) wf_install_nslog_hook();
  if (os) {
    wf_install_os_log_hooks();
  } else {
    wf_uninstall_os_log_hooks();
  }
  if (auto main = platform::DispatchQueue::main()) {
    // The switches are copied from this call, but the NSLog address is read when the block runs,
    // so it shows what is bound at that moment.
    main->async([ns, os] {
      platform::NSLog("[Wrenfall][Event] [SystemLog] enableModule ns=" + std::to_string(ns ? 1 : 0) +
                      " os=" + std::to_string(os ? 1 : 0) +
                      " NSLog=" + pointerText(reinterpret_cast<void*>(platform::nslogImplementation())) +
                      " hook=" + pointerText(reinterpret_cast<void*>(&wf_hook_NSLog)));
    });
  }
  setEnable(true);
  setFinished(true);
  return true;
}

// Lines already kept stay readable, and NSLog text goes on being added if its hook was installed.
bool WFSystemLogManager::disableModule() {
  if (!isEnabled()) return true;
  setFinished(false);
  // The NSLog hook stays for the process.
  wf_uninstall_os_log_hooks();
  setEnable(false);
  setFinished(true);
  return true;
}

std::string WFSystemLogManager::logsContent() {
  std::lock_guard<std::mutex> lock(lock_);
  std::string text;
  for (auto it = logList_.begin(); it != logList_.end(); ++it) {
    // The separators are not counted in the limit, so the text can be longer than it by one unit
    // for each line after the first.
    if (it != logList_.begin()) text += '\n';
    text += it->first;
  }
  return text;
}

// Rises by one with each line kept and not with a dropped one, so outside resetForTesting() an
// unchanged number means unchanged content.
uint64_t WFSystemLogManager::logContentGeneration() {
  std::lock_guard<std::mutex> lock(lock_);
  return logContentGeneration_;
}

void WFSystemLogManager::appendLine(const std::string& line) {
  const int64_t length = static_cast<int64_t>(WFUtility::utf16Length(line));
  std::lock_guard<std::mutex> lock(lock_);
  // Without this check an oversized line would push out every older line and still not fit.
  if (length > logListContentSizeMax_) return;
  // With a limit of 10 and lines of 4 and 5 units held, a new line of 3 would make 12; the line of
  // 4 goes, and 5 + 3 = 8 fits. An empty list always has room, because the length was checked
  // above.
  while (!logList_.empty() && logListContentCurrnetSize_ + length > logListContentSizeMax_) {
    logListContentCurrnetSize_ -= logList_.front().second;
    logList_.pop_front();
  }
  logList_.emplace_back(line, length);
  logListContentCurrnetSize_ += length;
  ++logContentGeneration_;
}

void WFSystemLogManager::resetForTesting(int64_t sizeMax) {
  std::lock_guard<std::mutex> lock(lock_);
  logList_.clear();
  logListContentCurrnetSize_ = 0;
  logContentGeneration_ = 0;
  logListContentSizeMax_ = sizeMax;
}

// ---- hooks ------------------------------------------------------------------

void wf_append_system_log_line(const std::string& line) { WFSystemLogManager::sharedManager().appendLine(line); }

void wf_append_os_log_format(const char* format) {
  if (format == nullptr) return;
  const size_t length = std::char_traits<char>::length(format);
  wf_append_system_log_line(platform::isValidUTF8(format, length) ? std::string(format, length) : "<os_log format>");
}

void wf_hook_NSLog(const std::string& text) {
  if (platform::NSLogFunction original = g_original_NSLog.load()) original(text);
  wf_append_system_log_line(text);
}

void wf_hook_syslog(int priority, const char* format, ...) {
  // A variadic function cannot hand its own arguments to another one, so they travel as a va_list
  // to the v-variant.
  if (vsyslog_fn original = g_original_vsyslog.load()) {
    va_list args;
    va_start(args, format);
    original(priority, format, args);
    va_end(args);
  }
  wf_append_os_log_format(format);
}

void wf_hook_vsyslog(int priority, const char* format, va_list args) {
  // The original uses up args; what follows reads only the format, so the list is not walked
  // twice.
  if (vsyslog_fn original = g_original_vsyslog.load()) original(priority, format, args);
  wf_append_os_log_format(format);
}

void wf_hook___syslog_chk(int priority, int flag, const char* format, ...) {
  if (vsyslog_chk_fn original = g_original___vsyslog_chk.load()) {
    va_list args;
    va_start(args, format);
    original(priority, flag, format, args);
    va_end(args);
  }
  wf_append_os_log_format(format);
}

void wf_hook___vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  if (vsyslog_chk_fn original = g_original___vsyslog_chk.load()) original(priority, flag, format, args);
  wf_append_os_log_format(format);
}

// ---- hook management ----------------------------------------------------------

void wf_install_nslog_hook() {
  // Construction must also be over before the swap: the constructor calls NSLog itself, and a
  // hooked call would re-enter sharedManager() while its static is still being initialised.
  WFSystemLogManager::sharedManager();  // remembers NSLog as first bound
  std::lock_guard<std::mutex> lock(hookLock());
  platform::NSLogFunction current = platform::nslogImplementation();
  // After a successful install the current implementation is the hook, so a repeat stops here.
  // Storing the hook as its own original would make each NSLog call recurse forever.
  if (current != g_WFNSLog.load() || current == &wf_hook_NSLog) return;
  // Stored before the swap, or a thread logging in between would find null and its line would miss
  // the console.
  g_original_NSLog.store(current);
  platform::setNSLogImplementation(&wf_hook_NSLog);
}

void wf_install_os_log_hooks() {
  std::lock_guard<std::mutex> lock(hookLock());
  if (g_os_log_hooks_installed) return;
  auto* vs = reinterpret_cast<vsyslog_fn>(dlsym(RTLD_DEFAULT, "vsyslog"));
  auto* vsChk = reinterpret_cast<vsyslog_chk_fn>(dlsym(RTLD_DEFAULT, "__vsyslog_chk"));
  // The originals are in place before any name is rebound, since another thread may enter a hook
  // as soon as that happens.
  if (vs != nullptr) g_original_vsyslog.store(vs);
  if (vsChk != nullptr) g_original___vsyslog_chk.store(vsChk);
  // Nothing here reads these values back: forwarding and uninstalling use the addresses from
  // dlsym.
  static void* sink[4];
  std::vector<WFSymbolRebinding> requests;
  for (int i = 0; i < 4; ++i) {
    void* found = dlsym(RTLD_DEFAULT, kOsLogNames[i]);
    // A hook without the original to pass the call on to would swallow it.
    const bool forwardable = i < 2 ? vs != nullptr : vsChk != nullptr;
    // The names are judged in pairs: if only __vsyslog_chk cannot be found, the two _chk names are
    // skipped while syslog and vsyslog are still hooked.
    if (found == nullptr || !forwardable) continue;
    requests.push_back({kOsLogNames[i], hookFor(i), &sink[i]});
    g_restore[i] = found;
  }
  if (requests.empty()) return;
  if (wf_rebind_symbols(requests.data(), requests.size()) != 0) {
    // The installed flag stays false, so a later call starts over, and no restore target is left
    // from this attempt.
    for (void*& r : g_restore) r = nullptr;
    return;
  }
  g_os_log_hooks_installed = true;
}

void wf_uninstall_os_log_hooks() {
  std::lock_guard<std::mutex> lock(hookLock());
  if (!g_os_log_hooks_installed) return;
  std::vector<WFSymbolRebinding> requests;
  for (int i = 0; i < 4; ++i) {
    // Only names that were requested at install have a target; the others were never rebound. The
    // g_original pointers stay set, so a thread still inside a hook can pass its call on.
    if (g_restore[i] != nullptr) requests.push_back({kOsLogNames[i], g_restore[i], nullptr});
  }
  if (!requests.empty()) wf_rebind_symbols(requests.data(), requests.size());
  g_os_log_hooks_installed = false;
  for (void*& r : g_restore) r = nullptr;
}

// Changes the hooks alone and leaves the module's enabled and finished flags as they are.
void wf_apply_system_log_hooks_from_global_var() {
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  if (global.systemLogNSLogHookEnable()) wf_install_nslog_hook();
  if (global.systemLogOsLogHookEnable()) {
    wf_install_os_log_hooks();
  } else {
    wf_uninstall_os_log_hooks();
  }
}

bool wf_os_log_hooks_installed() {
  std::lock_guard<std::mutex> lock(hookLock());
  return g_os_log_hooks_installed;
}

platform::NSLogFunction wf_original_NSLog() { return g_original_NSLog.load(); }

WF_REGISTER_MODULE_CLASS(WFSystemLogManager, sharedManager);
