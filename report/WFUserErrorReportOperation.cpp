#include "report/WFUserErrorReportOperation.h"

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"
#include "report/VessaSerializer.h"
#include "report/WFUserErrorPersistentOperation.h"

namespace {

std::string recordPath(const std::string& nameOrPath) {
  if (!nameOrPath.empty() && nameOrPath.front() == '/') return nameOrPath;
  // The folder comes with its trailing "/".
  return WFStorager::sharedInstance().folderPathForPersistenceType(10) + nameOrPath;
}

}  // namespace

WFUserErrorReportOperation::WFUserErrorReportOperation(const std::string& userErrorFileName, bool highPerformence)
    : WFFileReportOperationBase(std::nullopt), path_(recordPath(userErrorFileName)), highPerformence_(highPerformence) {}

std::string WFUserErrorReportOperation::requestUrlString() {
  // Without a stored address the suffix alone is no address.
  if (WFUploadOperation::requestUrlString().empty()) return std::string();
  return WFUserErrorPersistentOperation::requestUrlStringWithSuffix();
}

WFHeaderFields WFUserErrorReportOperation::httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                                                  const WFUploadOperation* logic) {
  return WFUserErrorPersistentOperation::httpHeaderFieldWithCDM(cmd, logic);
}

void WFUserErrorReportOperation::completion(const std::optional<std::string>& data,
                                            const std::optional<WFURLResponse>& response,
                                            const std::optional<WFError>& error) {
  // Any other status, a short body or a transport error: the file stays for
  // the next launch's rescan, silently.
  if (error || !response || response->statusCode != 200 || !data || data->size() <= 4) return;
  std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(data);
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] WFUserErrorReportOperation responseData: " + std::to_string(data->size()) +
                    " bytes, response: " + WFResponseDescription(response) + ", error: (null)");
  }
  if (!answer) {
    platform::NSLog("[Wrenfall][Error] WFUserErrorReportOperation parse WFPBResponsePkg error");
    return;
  }
  logResponse(response, error);
  removeContentFile();
}
