/*
 * Writes a guard's failure as one error line to the SDK's log or the plug-in's, testing the detail
 * for null first because a null char pointer can be neither appended to a std::string nor printed
 * with %s.
 */
#include "foundation/WFGuarded.h"

#include <string>

#include "foundation/WFConstants.h"
#include "wrenfall/QELLogger.h"

void wfReportGuardFailureToSDKLog(const char* operation, const char* detail) {
  if (detail != nullptr) {
    WFConstants::logError(std::string(" ") + operation + " failed: " + detail);
  } else {
    WFConstants::logError(std::string(" ") + operation + " failed");
  }
}

void wfReportGuardFailureToPluginLog(const char* operation, const char* detail) {
  if (detail != nullptr) {
    QEL::WFLogger::log(QEL::WFLoggerLevelError, QEL::kQELLogTag, "%s failed: %s", operation, detail);
  } else {
    QEL::WFLogger::log(QEL::WFLoggerLevelError, QEL::kQELLogTag, "%s failed", operation);
  }
}
