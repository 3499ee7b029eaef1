/*
 * Turns an error, a thrown exception or a bare category number into one record of an error for
 * reporting. The three factories each start from the default constructor, which stamps the time,
 * and then fill in what their source offers. The error and exception factories set the Cocoa
 * category themselves. The category factory stores its number unchecked, so isSupportedCategory is
 * a separate test.
 */
#include "crash/WFCrashUserException.h"

#include <cinttypes>
#include <cstdio>

#include "crash/WFCrashReporter.h"
#include "crash/WFCrashUserExceptionHandler.h"
#include "foundation/WFConstants.h"
#include "foundation/WFUtility.h"

namespace {

// The platform prints user info as its description; a missing dictionary
// has none.
bool hasUserInfo(const WFValue& userInfo) { return !userInfo.is_null() && !userInfo.is_discarded(); }

}  // namespace

WFCrashUserException::WFCrashUserException() : occurTime_(static_cast<double>(WFUtility::currentTs())) {}

std::shared_ptr<WFCrashUserException> WFCrashUserException::exceptionWithError(const platform::Error& error) {
  auto e = std::make_shared<WFCrashUserException>();
  e->category_ = static_cast<uint64_t>(kWFExceptionCategoryCocoa);
  e->userError_ = error;
  // A throw while the description is built costs only the text: the reason becomes an empty string
  // and the record is still made.
  try {
    e->reason_ = error.localizedDescription();
  } catch (...) {
    e->reason_ = std::string();
  }
  // Domain "net" with code -5 gives "NSError(net:-5)".
  e->name_ = "NSError(" + error.domain + ":" + std::to_string(error.code) + ")";
  if (hasUserInfo(error.userInfo)) {
    e->extraInfo_ = WFValue::object();
    e->extraInfo_["NSErrorUserInfo"] = WFUtility::descriptionOfValue(error.userInfo);
  }
  return e;
}

std::shared_ptr<WFCrashUserException> WFCrashUserException::exceptionWithException(
    const platform::Exception& exception) {
  auto e = std::make_shared<WFCrashUserException>();
  e->category_ = static_cast<uint64_t>(kWFExceptionCategoryCocoa);
  // A copy on the heap, so the record does not depend on the lifetime of the caller's object.
  e->userException_ = std::make_shared<const platform::Exception>(exception);
  e->name_ = exception.name();
  e->reason_ = exception.reason();
  // The exception keeps return addresses; its "call-stack symbols" are those
  // addresses resolved, one line per frame.
  const std::vector<uintptr_t>& addresses = exception.callStackReturnAddresses();
  std::vector<std::string> lines;
  if (!addresses.empty()) {
    // The count is narrowed to 32 bits, so it is capped first; a larger size could otherwise turn
    // negative.
    const auto count = static_cast<int32_t>(std::min<size_t>(addresses.size(), INT32_MAX));
    if (auto frames = WFThreadBacktraceSymbolicate(addresses.data(), count, WFAddressOrigin::kReturnAddresses)) {
      lines.reserve(frames->size());
      for (const WFStackFrame& frame : *frames) lines.push_back(frame.frameSymbol());
    }
  }
  // Set even when no frame was resolved; callStack() gives an empty string for an empty list and
  // an unset one alike.
  e->userCallStack_ = std::move(lines);
  if (hasUserInfo(exception.userInfo())) {
    e->extraInfo_ = WFValue::object();
    e->extraInfo_["NSExceptionUserInfo"] = WFUtility::descriptionOfValue(exception.userInfo());
  }
  return e;
}

std::shared_ptr<WFCrashUserException> WFCrashUserException::exceptionWithCategory(
    uint64_t category, const std::optional<std::string>& name) {
  auto e = std::make_shared<WFCrashUserException>();
  e->category_ = category;
  e->name_ = name;
  return e;
}

bool WFCrashUserException::isSupportedCategory(uint64_t category) {
  switch (category) {
    case UINT64_MAX:
    case kWFExceptionCategoryCocoa:
    case kWFExceptionCategoryCSharp:
    case kWFExceptionCategoryJS:
    case kWFExceptionCategoryLua:
    case kWFExceptionCategoryReportLog:
    case kWFExceptionCategoryReportStuck:
    case kWFExceptionCategoryReportJank:
      return true;
    default:
      // Numbers outside the built-in list are left to the handler's custom categories.
      return WFCrashUserExceptionHandler::isCustomErrorCategory(category);
  }
}

std::string WFCrashUserException::callStack() const {
  if (!userCallStack_ || userCallStack_->empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < userCallStack_->size(); ++i) {
    // Separator before all but the first line: "a" and "b" give "a\nb", with no trailing newline.
    if (i) out += '\n';
    out += (*userCallStack_)[i];
  }
  return out;
}
