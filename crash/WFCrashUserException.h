// WFCrashUserException: one error the game reported itself (a platform
// exception or error object, a script-engine exception, a custom error type,
// a log record, a jank or stuck report) on its way from the manager's intake
// to the user-exception handler, which turns it into a report record.
//
//   auto e = WFCrashUserException::exceptionWithCategory(kWFExceptionCategoryLua, "attempt to index nil");
//   e->setReason(std::string("main.lua:12"));
//   e->setUserCallStack(std::vector<std::string>{"main.lua:12 in update", "main.lua:3 in tick"});
//   std::string text = e->callStack();          // the lines joined with "\n"
//   if (!WFCrashUserException::isSupportedCategory(category)) return;
//
// A plain object filled by one thread and then handed on whole: no locks.
// Nothing here is for signal handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "wrenfall/platform/value.h"
#include "report/schema/WFPBVessaPkg.h"

class WFCrashUserException {
 public:
  // Sets occurTime to now (ms since 1970).
  WFCrashUserException();

  // Category 3 from a platform error: reason = its localized description,
  // name = "NSError(<domain>:<code>)", extra info {"NSErrorUserInfo": the
  // user info as text} when it has user info.
  static std::shared_ptr<WFCrashUserException> exceptionWithError(const platform::Error& error);
  // Category 3 from a platform exception: its name and reason, its call stack
  // symbolicated into lines, extra info {"NSExceptionUserInfo": the user
  // info as text} when it has user info.
  static std::shared_ptr<WFCrashUserException> exceptionWithException(const platform::Exception& exception);
  // The given category and name, everything else empty.
  static std::shared_ptr<WFCrashUserException> exceptionWithCategory(uint64_t category,
                                                                     const std::optional<std::string>& name);

  // The categories the public report calls accept: -1 (all bits set), 3, 4,
  // 5, 6, 10, 14, 140 and the custom categories of the configuration.
  static bool isSupportedCategory(uint64_t category);

  // The lines of userCallStack joined with "\n"; "" without lines.
  std::string callStack() const;

  uint64_t category() const { return category_; }
  void setCategory(uint64_t v) { category_ = v; }
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> v) { name_ = std::move(v); }
  const std::optional<std::string>& reason() const { return reason_; }
  void setReason(std::optional<std::string> v) { reason_ = std::move(v); }
  const std::optional<platform::Error>& userError() const { return userError_; }
  void setUserError(std::optional<platform::Error> v) { userError_ = std::move(v); }
  const std::shared_ptr<const platform::Exception>& userException() const { return userException_; }
  void setUserException(std::shared_ptr<const platform::Exception> v) { userException_ = std::move(v); }
  // ms since 1970
  double occurTime() const { return occurTime_; }
  void setOccurTime(double v) { occurTime_ = v; }
  // A dictionary (null when none); becomes the record's userMap.
  const WFValue& extraInfo() const { return extraInfo_; }
  void setExtraInfo(WFValue v) { extraInfo_ = std::move(v); }
  const std::optional<std::vector<std::string>>& userCallStack() const { return userCallStack_; }
  void setUserCallStack(std::optional<std::vector<std::string>> v) { userCallStack_ = std::move(v); }
  // Images to send with the record; nullopt lets the handler add its own.
  const std::optional<std::vector<WFPBAppInfo>>& libInfosArray() const { return libInfosArray_; }
  void setLibInfosArray(std::optional<std::vector<WFPBAppInfo>> v) { libInfosArray_ = std::move(v); }
  // Thread title to stack text of the other threads.
  const std::optional<std::map<std::string, std::string>>& allStacks() const { return allStacks_; }
  void setAllStacks(std::optional<std::map<std::string, std::string>> v) { allStacks_ = std::move(v); }
  // nullopt lets the handler make one; an empty text stays empty.
  const std::optional<std::string>& expuid() const { return expuid_; }
  void setExpuid(std::optional<std::string> v) { expuid_ = std::move(v); }
  uint32_t reportOption() const { return reportOption_; }
  void setReportOption(uint32_t v) { reportOption_ = v; }
  bool useReportOption() const { return useReportOption_; }
  void setUseReportOption(bool v) { useReportOption_ = v; }
  // Register dump text of a stuck thread.
  const std::optional<std::string>& threadState() const { return threadState_; }
  void setThreadState(std::optional<std::string> v) { threadState_ = std::move(v); }

 private:
  uint64_t category_ = 0;
  std::optional<std::string> name_;
  std::optional<std::string> reason_;
  std::optional<platform::Error> userError_;
  std::shared_ptr<const platform::Exception> userException_;
  double occurTime_ = 0;
  WFValue extraInfo_;
  std::optional<std::vector<std::string>> userCallStack_;
  std::optional<std::vector<WFPBAppInfo>> libInfosArray_;
  std::optional<std::map<std::string, std::string>> allStacks_;
  std::optional<std::string> expuid_;
  uint32_t reportOption_ = 0;
  bool useReportOption_ = false;
  std::optional<std::string> threadState_;
};
