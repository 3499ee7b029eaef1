/*
 * Answers the status query from two process-wide atomic flags that the setters store. Each flag
 * stands alone and no other data is published through it, so relaxed ordering is enough. A failing
 * call leaves `*status` untouched.
 */
#include "platform/ps4/system_service.h"

#include <atomic>

namespace platform::ps4 {
namespace {
std::atomic<bool> g_inBackground{false};
std::atomic<bool> g_fails{false};
}  // namespace

int32_t sceSystemServiceGetStatus(SceSystemServiceStatus* status) {
  if (!status) return kErrorInvalidValue;
  if (g_fails.load(std::memory_order_relaxed)) return kErrorUnavailable;
  *status = SceSystemServiceStatus{};
  status->isInBackgroundExecution = g_inBackground.load(std::memory_order_relaxed);
  return 0;
}

void setInBackgroundExecution(bool inBackground) { g_inBackground.store(inBackground, std::memory_order_relaxed); }

namespace testing {
void setStatusFailure(bool fail) { g_fails.store(fail, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace platform::ps4
