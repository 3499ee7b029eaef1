/*
 * Makes itself the platform's exception delegate and turns each raise into one delayed report.
 * Both delegate methods lead to reportException, which drops the second call for the same raise,
 * copies the exception and notes whether this is the main thread. reportLater queues a block that
 * runs a second later: it gives up if wf_nsexception_raised is set, and otherwise builds the
 * report and passes it to the hook. mutex_ guards the replaced delegate and the last exception,
 * while the hook has a mutex of its own.
 */
#include "crash/WFMacOSExceptionHandler.h"

#include <cinttypes>
#include <cstdio>

#include "crash/WFCrashReporter.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/threads.h"

namespace {

// Every log and handle bit of the exception-handling framework.
constexpr uint64_t kHandleEveryExceptionMask = 1023;
// The time the uncaught-exception path has to set wf_nsexception_raised before the block reads it.
constexpr double kReportDelaySeconds = 1.0;
constexpr const char kStackTraceKey[] = "NSStackTraceKey";

std::mutex& reportHandlerMutex() {
  // This mutex and the hook below are never freed, because a block still waiting on the queue may
  // use them while the process exits.
  static std::mutex* m = new std::mutex;
  return *m;
}
WFMacOSExceptionHandler::ReportHandler& reportHandler() {
  static auto* h = new WFMacOSExceptionHandler::ReportHandler;
  return *h;
}

// User information is left out of the comparison.
bool sameException(const platform::Exception& a, const platform::Exception& b) {
  return a.name() == b.name() && a.reason() == b.reason() &&
         a.callStackReturnAddresses() == b.callStackReturnAddresses();
}

// Splits the stack-trace text at double blanks, or at single blanks when
// that gives one part only.
std::vector<std::string> splitStackTrace(const std::string& text) {
  auto split = [&](const std::string& separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t at = text.find(separator, start);
      std::string part = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
      // Empty parts are dropped, so leading, trailing or repeated separators add no blank entries.
      if (!part.empty()) parts.push_back(part);
      if (at == std::string::npos) break;
      start = at + separator.size();
    }
    return parts;
  };
  std::vector<std::string> parts = split("  ");
  // "0x1  0x2" gives two parts at once. "0x1 0x2" has no double blank and comes back whole, so it
  // is split again at single blanks, also into two.
  if (parts.size() <= 1) parts = split(" ");
  return parts;
}

// The exception's stack as the framework's text: its user information's
// entry, or (the stand-in adds none) its recorded return addresses.
std::optional<std::string> stackTraceText(const platform::Exception& e) {
  const WFValue& info = e.userInfo();
  if (info.is_object()) {
    auto it = info.find(kStackTraceKey);
    // A string entry in the user information wins over the recorded addresses, even when both are
    // present.
    if (it != info.end() && it->is_string()) return it->get<std::string>();
  }
  if (e.callStackReturnAddresses().empty()) return std::nullopt;
  std::string text;
  for (uintptr_t address : e.callStackReturnAddresses()) {
    // Room enough for "0x", 16 hex digits and the terminator, 19 bytes for a 64-bit address.
    char word[24];
    std::snprintf(word, sizeof word, "0x%" PRIxPTR, address);
    // The double blank is what splitStackTrace tries first, so every address becomes a part of its
    // own.
    if (!text.empty()) text += "  ";
    text += word;
  }
  return text;
}

}  // namespace

WFMacOSExceptionHandler& WFMacOSExceptionHandler::sharedHandler() {
  static WFMacOSExceptionHandler* handler = new WFMacOSExceptionHandler;
  return *handler;
}

void WFMacOSExceptionHandler::setReportHandler(ReportHandler handler) {
  std::lock_guard<std::mutex> lock(reportHandlerMutex());
  reportHandler() = std::move(handler);
}

platform::ExceptionHandlerDelegate* WFMacOSExceptionHandler::previewDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previewDelegate_;
}

uint64_t WFMacOSExceptionHandler::previewMask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previewMask_;
}

bool WFMacOSExceptionHandler::installHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this check a second install would save the handler as its own predecessor, and
  // uninstalling could no longer bring back the real one.
  if (platform::exceptionHandlerDelegate() != this) {
    previewDelegate_ = platform::exceptionHandlerDelegate();
    previewMask_ = platform::exceptionHandlingMask();
    platform::setExceptionHandlingMask(kHandleEveryExceptionMask);
    platform::setExceptionHandlerDelegate(this);
  }
  return true;
}

void WFMacOSExceptionHandler::uninstallHandler() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  // If another delegate has taken over since, that one and its mask stay in place.
  if (platform::exceptionHandlerDelegate() != this) return;
  platform::setExceptionHandlingMask(previewMask_);
  platform::setExceptionHandlerDelegate(previewDelegate_);
}

bool WFMacOSExceptionHandler::shouldLogException(const platform::Exception& exception, uint64_t mask) {
  platform::NSLogf("[Wrenfall][Info] exceptionHandler1 exception:%s thread:%u mask:%llu", exception.reason().c_str(),
                   platform::currentThreadId(), static_cast<unsigned long long>(mask));
  // The other delegate method makes the same call; reportException sorts out the pair, so neither
  // depends on which comes first.
  reportException(exception);
  return true;
}

bool WFMacOSExceptionHandler::shouldHandleException(const platform::Exception& exception, uint64_t mask) {
  platform::NSLogf("[Wrenfall][Info] exceptionHandler1 exception:%s thread:%u mask:%llu", exception.reason().c_str(),
                   platform::currentThreadId(), static_cast<unsigned long long>(mask));
  reportException(exception);
  return true;
}

void WFMacOSExceptionHandler::reportException(const platform::Exception& exception) {
  std::shared_ptr<const platform::Exception> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both delegate methods fire for one raise with the same object. An
    // address alone could be a later exception in reused memory, so the
    // content must match as well.
    if (lastAddress_ == &exception && last_ && sameException(*last_, exception)) return;
    // The block runs after the raise is over, when the original may be gone, so it needs a copy.
    // last_ shares that copy, which is const and so can be read without the lock.
    copy = std::make_shared<const platform::Exception>(exception);
    lastAddress_ = &exception;
    last_ = copy;
  }
  // The thread is checked here because the block runs on a queue thread, where the answer would
  // say nothing about the raise.
  reportLater(std::move(copy), platform::currentThreadId() == platform::mainThreadId());
}

void WFMacOSExceptionHandler::reportLater(std::shared_ptr<const platform::Exception> exception, bool mainThread) {
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::global(platform::QueuePriority::Default);
  if (!queue) return;
  queue->after(kReportDelaySeconds, [exception, mainThread] {
    try {
      // Read when the block runs, not when it is queued, so an uncaught exception during the delay
      // still suppresses the report.
      if (wf_nsexception_raised.load()) {
        platform::NSLog("[Wrenfall][Info] macos wf_nsexception_raised has crashed");
        return;
      }
      platform::NSLog("[Wrenfall][Info] macos wf_nsexception_raised no crashed");
      WFMacOSExceptionReport report;
      report.name = exception->name();
      report.reason = exception->reason() + " (is main thread:" + (mainThread ? "YES" : "NO") + ")";
      // Without any stack text both callStack and libImages stay unset, and the report still goes
      // out with name and reason.
      if (std::optional<std::string> text = stackTraceText(*exception)) {
        WFValue words = WFValue::array();
        for (const std::string& part : splitStackTrace(*text)) words.push_back(part);
        // Passed to stackFormat first and then used as the filter for the images, so these two
        // calls must keep their order.
        std::vector<std::string> modules;
        report.callStack = WFCrashReporter::stackFormat(words, &modules);
        report.libImages = WFCrashReporter::reportBinImagesForWFPBAppInfoWithModuleFilterArray(modules);
      }
      ReportHandler handler;
      {
        std::lock_guard<std::mutex> lock(reportHandlerMutex());
        // Copied under the lock and called outside it, so a hook that itself calls
        // setReportHandler does not deadlock.
        handler = reportHandler();
      }
      if (handler) handler(report);
    } catch (...) {
    }
  });
}
