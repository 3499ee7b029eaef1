/*
 * Delivers user-error bodies by two routes: the operation sends a stored file, and postRecord
 * sends bytes held in memory. Both take their address from errorUrl, their headers from
 * WFUserErrorPersistentOperation and their verdict from isAccepted, so an answer is judged alike
 * on either route. The file route ends in completion, which acts only on an accepted answer, while
 * the memory route passes the verdict to the caller's callback and touches no file.
 */
#include "report/WFUserErrorReportOperation.h"

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "report/VessaSerializer.h"
#include "report/WFNetworkAPI.h"
#include "report/WFUserErrorPersistentOperation.h"

namespace {

std::string recordPath(const std::string& nameOrPath) {
  // The empty test must come first, because front() on an empty string is undefined. An empty name
  // therefore yields the bare folder path.
  if (!nameOrPath.empty() && nameOrPath.front() == '/') return nameOrPath;
  // The folder comes with its trailing "/".
  return WFStorager::sharedInstance().folderPathForPersistenceType(10) + nameOrPath;
}

std::string errorUrl() {
  // Without a stored address the suffix alone is no address.
  if (WFUploadOperation::requestUrlString().empty()) return std::string();
  return WFUserErrorPersistentOperation::requestUrlStringWithSuffix();
}

}  // namespace

WFUserErrorReportOperation::WFUserErrorReportOperation(const std::string& userErrorFileName, bool highPerformence)
    : WFFileReportOperationBase(std::nullopt), path_(recordPath(userErrorFileName)), highPerformence_(highPerformence) {}

std::string WFUserErrorReportOperation::requestUrlString() { return errorUrl(); }

WFHeaderFields WFUserErrorReportOperation::httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                                                  const WFUploadOperation* logic) {
  return WFUserErrorPersistentOperation::httpHeaderFieldWithCDM(cmd, logic);
}

// Each optional is tested before it is dereferenced, so the order of the conditions matters. With
// status 200, a 4-byte body is refused before parsing, while a 5-byte body goes on to the parser
// and is refused with an error line if it does not parse.
bool WFUserErrorReportOperation::isAccepted(const std::optional<std::string>& data,
                                            const std::optional<WFURLResponse>& response,
                                            const std::optional<WFError>& error) {
  // Any other status, a short body or a transport error: not accepted, silently.
  if (error || !response || response->statusCode != 200 || !data || data->size() <= 4) return false;
  std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(data);
  // Logged before the parse verdict, so a body that fails to parse leaves its size in the debug
  // log too. The error text is fixed because a present error has already returned above.
  if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] WFUserErrorReportOperation responseData: " + std::to_string(data->size()) +
                    " bytes, response: " + WFResponseDescription(response) + ", error: (null)");
  }
  if (!answer) {
    platform::NSLog("[Wrenfall][Error] WFUserErrorReportOperation parse WFPBResponsePkg error");
    return false;
  }
  return true;
}

void WFUserErrorReportOperation::completion(const std::optional<std::string>& data,
                                            const std::optional<WFURLResponse>& response,
                                            const std::optional<WFError>& error) {
  // Not accepted: the file stays for the next launch's rescan.
  if (!isAccepted(data, response, error)) return;
  // Removed before anything else: a kill from here on would send it again.
  removeContentFile();
  logResponse(response, error);
}

void WFUserErrorReportOperation::postRecord(std::string envelope, std::function<void(bool accepted)> done) {
  std::string url = errorUrl();
  // Here done runs on the calling thread before postRecord returns, so a caller must not hold a
  // lock that done also takes.
  if (url.empty()) {
    if (done) done(false);
    return;
  }
  // Appended only after the empty check, since the suffix would make a missing address look like a
  // usable one. Each call gets a new UUID, even for the same record.
  url += "?aid=" + WFUtility::generateUUID();
  // The command repeats the value of CMD(), as text, because this static route has no operation
  // object to ask or to pass on.
  WFNetworkAPI::postWithURL(url, WFUserErrorPersistentOperation::httpHeaderFieldWithCDM("631", nullptr),
                            std::move(envelope),
                            [done = std::move(done)](std::optional<std::string> data,
                                                     std::optional<WFURLResponse> response,
                                                     std::optional<WFError> error) {
                              const bool accepted = isAccepted(data, response, error);
                              if (done) done(accepted);
                            });
}
