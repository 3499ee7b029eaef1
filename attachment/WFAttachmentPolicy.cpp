#include "attachment/WFAttachmentPolicy.h"

#include <exception>

#include "core/WFWrenfallManager.h"
#include "foundation/WFConstants.h"
#include "wrenfall/WrenfallDelegate.h"

namespace {

// Called at the end of network callbacks: nothing may escape from here.
void runCompletion(const std::function<void()>& completion) {
  if (!completion) return;
  try {
    completion();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" attachment completion failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" attachment completion failed");
  }
}

}  // namespace

void WFAttachmentPolicy::uploadAttchmentFile(const WFAttachmentReport& /*report*/, std::function<void()> completion) {
  runCompletion(completion);
}

void WFAttachmentPolicy::uploadAttchmentFile(std::function<void()> completion, const std::string& /*expuid*/,
                                             const std::string& /*attachPath*/,
                                             const std::optional<std::string>& /*screenshot*/,
                                             int64_t /*screenshotTime*/, int64_t /*screenshotMem*/) {
  runCompletion(completion);
}

void WFAttachmentPolicy::uploadAttchmentFileForError(const WFAttachmentReport& /*report*/) {}

void WFAttachmentPolicy::processZMOReuplad(int32_t /*count*/) {}

void WFAttachmentPolicy::processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& /*strategy*/) {}

void WFAttachmentPolicy::callbackUserAttchmentResult(int64_t result) {
  auto config = WFWrenfallManager::sharedManager().config();
  WrenfallDelegate* delegate = config ? config->delegate() : nullptr;
  if (!delegate || !delegate->respondsToAttachmentLogUploadResultForExceptionType()) return;
  try {
    delegate->attachmentLogUploadResultForExceptionType(2, static_cast<int32_t>(result));
  } catch (...) {
    WFConstants::logError(" attachment result callback of the game threw");
  }
}
