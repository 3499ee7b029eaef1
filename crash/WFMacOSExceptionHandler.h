// The exception-handling delegate that goes with the uncaught-exception
// handler (type-mask bit 0x1): the stand-in's default exception handler
// tells it of every platform exception raised, caught later or not. One
// second after a raise it reports the exception as a non-fatal error, unless
// the uncaught-exception handler has seen an uncaught one by then (that one
// is the crash report).
//
//   WFMacOSExceptionHandler::setReportHandler([](const WFMacOSExceptionReport& r) {
//     manager.reportCustomizedException(kWFExceptionCategoryCocoa, r.name, r.reason, r.callStack, ...);
//   });
//   WFMacOSExceptionHandler::sharedHandler().installHandler();
//
// The report goes through the hook, which the manager sets (it owns the
// user-error intake); without it the delayed report is only logged. The
// delegate methods run on the raising thread; the report on the global
// default-priority queue. Not for signal handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFExceptionHandler.h"
#include "platform/exception.h"
#include "report/schema/WFPBVessaPkg.h"

// What the delayed report hands to the manager's error intake: category
// kWFExceptionCategoryCocoa, no extra information, no termination.
struct WFMacOSExceptionReport {
  std::string name;
  // "<reason> (is main thread:YES|NO)".
  std::string reason;
  std::optional<std::vector<std::string>> callStack;
  std::optional<std::vector<WFPBAppInfo>> libImages;
};

class WFMacOSExceptionHandler : public WFExceptionHandler, public platform::ExceptionHandlerDelegate {
 public:
  static WFMacOSExceptionHandler& sharedHandler();

  // Becomes the default handler's delegate with every log and handle bit;
  // always YES.
  bool installHandler() override;
  // Puts back the delegate and mask it replaced, when it still is the delegate.
  void uninstallHandler() override;

  bool shouldLogException(const platform::Exception& exception, uint64_t mask) override;
  bool shouldHandleException(const platform::Exception& exception, uint64_t mask) override;
  // Schedules the delayed report; the same exception twice in a row is
  // reported once (both delegate methods fire for one raise).
  void reportException(const platform::Exception& exception);

  platform::ExceptionHandlerDelegate* previewDelegate() const;
  uint64_t previewMask() const;

  using ReportHandler = std::function<void(const WFMacOSExceptionReport& report)>;
  static void setReportHandler(ReportHandler handler);

 private:
  WFMacOSExceptionHandler() = default;
  void reportLater(std::shared_ptr<const platform::Exception> exception, bool mainThread);

  mutable std::mutex mutex_;
  platform::ExceptionHandlerDelegate* previewDelegate_ = nullptr;
  uint64_t previewMask_ = 0;
  // The last exception reported: its address at the raise and a copy.
  const void* lastAddress_ = nullptr;
  std::shared_ptr<const platform::Exception> last_;
};
