#include "foundation/WFCommonModule.h"

#include <chrono>

#include "foundation/WFStorager.h"

namespace {
// 1 January 2001 00:00:00 UTC in seconds since 1970.
constexpr double kReferenceDateOffset = 978307200.0;
}  // namespace

WFCommonModule::WFCommonModule() = default;
WFCommonModule::~WFCommonModule() = default;

bool WFCommonModule::isEnabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return enable_;
}

void WFCommonModule::setEnable(bool enable) {
  std::lock_guard<std::mutex> lock(lock_);
  enable_ = enable;
}

void WFCommonModule::setFinished(bool finished) {
  if (finished_.load() == finished) return;
  finished_.store(finished);
  // The value must be in the store before the work starts: a crash during the
  // work leaves it behind for the manager's guard at the next launch.
  if (!finished) {
    WFStorager::sharedInstance().persistValue(timeIntervalSinceReferenceDate(), className());
  } else {
    WFStorager::sharedInstance().persistValue(WFStoreObject(), className());
  }
}

bool WFCommonModule::enableModule() { return false; }
bool WFCommonModule::disableModule() { return false; }
bool WFCommonModule::shouldEnable() { return true; }

bool WFCommonModule::respondsToSelector(const std::string& selector) const {
  return selector == "enableModule" || selector == "disableModule" || selector == "shouldEnable" ||
         selector == "isEnabled" || selector == "isFinished";
}

double WFCommonModule::timeIntervalSinceReferenceDate() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() - kReferenceDateOffset;
}
