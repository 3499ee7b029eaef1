#include "attachment/WFAttachmentPolicy.h"

#include <exception>

#include "foundation/WFConstants.h"

void WFAttachmentPolicy::uploadAttchmentFile(const WFAttachmentReport& /*report*/, std::function<void()> completion) {
  // Called at the end of network callbacks: nothing may escape from here.
  if (!completion) return;
  try {
    completion();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" attachment completion failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" attachment completion failed");
  }
}

void WFAttachmentPolicy::uploadAttchmentFileForError(const WFAttachmentReport& /*report*/) {}

void WFAttachmentPolicy::processZMOReuplad(int32_t /*count*/) {}

void WFAttachmentPolicy::processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& /*strategy*/) {}
