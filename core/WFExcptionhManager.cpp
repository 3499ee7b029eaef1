/*
 * Turns finished exception records into queued operations. Each reporting entry builds one
 * operation, fills it from its arguments and passes it to the shared operation manager through
 * addLogic. A std::exception thrown on that path is logged and goes no further, so the reporting
 * caller carries on.
 */
#include "core/WFExcptionhManager.h"

#include "foundation/WFConstants.h"
#include "report/WFExceptionOperation.h"
#include "report/WFOperationManager.h"
#include "report/WFUserErrorPersistentOperation.h"

std::shared_ptr<WFExcptionhManager> WFExcptionhManager::sharedManager() {
  // The heap-held pointer is never deleted, so its reference keeps the manager alive even while
  // other statics are destroyed at exit.
  static auto* manager = new std::shared_ptr<WFExcptionhManager>(std::make_shared<WFExcptionhManager>());
  return *manager;
}

// Installs the shared manager, whichever instance this is called on.
void WFExcptionhManager::installRecordSink() { WFCrashUserExceptionHandler::setRecordSink(sharedManager()); }

void WFExcptionhManager::reportCrashReport(const std::shared_ptr<WFPBExceptionUpload>& record) {
  try {
    auto operation = std::make_shared<WFExceptionOperation>(record);
    operation->setIsCrashed(record != nullptr);
    WFOperationManager::sharedManager().addLogic(operation);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" queue crash report failed: ") + e.what());
  }
}

void WFExcptionhManager::reportUserException(const std::shared_ptr<WFPBExceptionUpload>& record,
                                             const std::optional<std::string>& mergeFileName,
                                             const std::optional<std::string>& errorAttachmentPath) {
  try {
    auto operation = std::make_shared<WFUserErrorPersistentOperation>(record);
    // Optional values are passed on only when present; an empty string counts as present and still
    // reaches the setter.
    if (mergeFileName) operation->setMergeFileName(mergeFileName);
    if (record) operation->setIsCrashed(true);
    if (errorAttachmentPath) operation->setAttachmentPath(errorAttachmentPath);
    WFOperationManager::sharedManager().addLogic(operation);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" queue user error failed: ") + e.what());
  }
}
