/*
 * Fills in the stall-specific parts of the inherited crash report operation: the store key, the
 * upload decision, which the tag and the presence of a record settle, and the log lines for each
 * outcome.
 */
#include "report/WFBlockOperaton.h"

#include "foundation/WFConstants.h"
#include "platform/console.h"

WFBlockOperaton::WFBlockOperaton(std::shared_ptr<WFPBExceptionUpload> crashModel)
    : WFExceptionOperation(std::move(crashModel)) {}

std::string WFBlockOperaton::persistKey() const { return WFPersistentBlockExceptionUploadFileName; }

bool WFBlockOperaton::shouldUpload() const {
  if (manualUploadTag()) {
    platform::NSLog("[Wrenfall][Info] shouldUpload yes");
    return true;
  }
  // Tested after the tag, so a tagged operation sends even with a record.
  if (crashModel()) {
    platform::NSLog("[Wrenfall][Info] shouldUpload false");
    return false;
  }
  return true;
}

void WFBlockOperaton::persistentSuccessed(bool success) {
  if (success) {
    platform::NSLog("[Wrenfall][Info] Persistent block info successed");
  } else {
    WFConstants::logError(" Persistent block info failed");
  }
}

void WFBlockOperaton::reportSuccessed(bool success) {
  if (success) {
    platform::NSLog("[Wrenfall][Info] Report block info successed");
  } else {
    WFConstants::logError(" Report block info failed");
  }
}
