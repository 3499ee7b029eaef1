#include "report/WFUploadOperation.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFReachability.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/runloop.h"
#include "platform/user_defaults.h"
#include "report/WFGZip.h"
#include "report/WFResponseHandler.h"

namespace {

constexpr char kAvoidUseTcpKey[] = "avoidUseTcp";
// "avoidUseTcp" 2 lets exactly the next session report try TCP.
constexpr int64_t kAvoidUseTcpAllowOnce = 2;
constexpr int64_t kAvoidUseTcpUsed = 1;

void debugLog(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

std::string currentThreadText() {
  return "<thread tid " + std::to_string(static_cast<long>(syscall(SYS_gettid))) + ">";
}

std::string responseText(const std::optional<WFURLResponse>& response) {
  if (!response) return "(null)";
  std::string text = "<" + response->url + "> status " + std::to_string(response->statusCode) + " { ";
  for (const auto& [name, value] : response->headerFields) text += name + ": " + value + "; ";
  return text + "}";
}

std::string bytesText(const std::optional<std::string>& data) {
  return data ? std::to_string(data->size()) + " bytes" : std::string("(null)");
}

// How the serializer takes a report. The message or bytes stay owned by
// `report`, which must outlive the result.
VessaObject vessaObject(const WFStoreObject& report) {
  if (auto message = report.message()) return VessaObject(static_cast<const google::protobuf::MessageLite*>(message.get()));
  if (const std::string* bytes = report.dataBytes()) return VessaObject(WFRawData{*bytes});
  return VessaObject();
}

// A package of records (a message with a repeated "list") that holds none.
// The package stored under `key`, in the form of `form` (a message of its
// type, or, from an older store, its bytes); null when none is stored or it
// cannot be read.
std::shared_ptr<google::protobuf::Message> storedPackage(const std::string& key, int64_t type,
                                                         const google::protobuf::Message& form) {
  const WFStoreObject object = WFStorager::sharedInstance().fetchObjWithKey(key, type);
  std::shared_ptr<google::protobuf::Message> stored(form.New());
  if (auto message = object.message(); message && message->GetDescriptor() == form.GetDescriptor()) {
    stored->CopyFrom(*message);
    return stored;
  }
  if (const std::string* bytes = object.dataBytes(); bytes && stored->ParseFromString(*bytes)) return stored;
  return nullptr;
}

bool isEmptyPackage(const WFStoreObject& report) {
  std::shared_ptr<const google::protobuf::Message> message = report.message();
  if (!message) return false;
  const google::protobuf::FieldDescriptor* list = message->GetDescriptor()->FindFieldByName("list");
  if (!list || !list->is_repeated()) return false;
  return message->GetReflection()->FieldSize(*message, list) == 0;
}

}  // namespace

WFUploadOperation::WFUploadOperation() = default;
WFUploadOperation::~WFUploadOperation() = default;

std::shared_ptr<WFUploadOperation> WFUploadOperation::sharedSelf() {
  return std::static_pointer_cast<WFUploadOperation>(weak_from_this().lock());
}

// ---- fields ----------------------------------------------------------------------

WFStoreObject WFUploadOperation::model() { return storedModel(); }

void WFUploadOperation::setModel(WFStoreObject model) {
  std::lock_guard<std::mutex> guard(fieldsMutex_);
  model_ = std::move(model);
}

WFStoreObject WFUploadOperation::storedModel() const {
  std::lock_guard<std::mutex> guard(fieldsMutex_);
  return model_;
}

std::optional<std::string> WFUploadOperation::requestData() const {
  std::lock_guard<std::mutex> guard(fieldsMutex_);
  return requestData_;
}

void WFUploadOperation::setRequestData(std::optional<std::string> data) {
  std::lock_guard<std::mutex> guard(fieldsMutex_);
  requestData_ = std::move(data);
}

bool WFUploadOperation::isFixedNamePersistType(int64_t type) { return type == 2 || type == 4 || type == 5 || type == 13; }

// ---- URL and headers -------------------------------------------------------------

std::string WFUploadOperation::requestUrlString() {
  std::string url = WFConstants::defaultTLSRequestUrl();
  debugLog("WFUploadOperation requestUrlString: " + url);
  return url;
}

std::string WFUploadOperation::requestUrl() const { return requestUrlString(); }

WFHeaderFields WFUploadOperation::requestHeaderFields() const { return httpHeaderFieldWithCDM(std::nullopt, this); }

WFHeaderFields WFUploadOperation::httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                                         const WFUploadOperation* logic) {
  WFHeaderFields headers;
  try {
    WFStorager& store = WFStorager::sharedInstance();
    WFBundle& bundle = WFBundle::sharedInstance();
    WFDevice& device = WFDevice::sharedInstance();
    headers["platformId"] = "4";
    headers["prodId"] = store.fetchStringForKey(WFTemporaryValueAppId);
    headers["cmd"] = logic ? logic->cmdStr() : cmd.value_or("");
    headers["appVer"] = bundle.fullVersion();
    headers["bundleId"] = bundle.identifier();
    headers["sdkVer"] = WFReportSettings::current().sdkVersion();
    headers["model"] = device.model();
    headers["os"] = device.fullSysVer();
    headers["A22"] = device.identifier();
    const WFStoreObject time = store.fetchValueForKey(WFPersistentStrategyUpdateTime);
    headers["strategylastUpdateTime"] =
        time.value().is_number() ? std::to_string(WFValueParserSafeLongLong(time.value(), 0)) : "0";
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" request headers incomplete: ") + e.what());
  } catch (...) {
    WFConstants::logError(" request headers incomplete");
  }
  return headers;
}

// ---- the life cycle ------------------------------------------------------------------

void WFUploadOperation::finishWithError(const std::optional<std::string>& text) {
  setError(errorWithDesc(text));
  finish();
}

void WFUploadOperation::cancel() {
  bool cancelled = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock());
    cancelled = cancelLocked();
    if (cancelled) setError(errorWithDesc("Canceled before execution"));
  }
  debugLog("cancel: " + description());
}

// The life cycle's start: each step is one call, and a step that ends the
// operation (finish, or a completion that will) ends main() too.
void WFUploadOperation::main() {
  try {
    std::shared_ptr<WFUploadOperation> self = sharedSelf();
    // 1. Only an owned, uncancelled operation runs; it says so to its queue.
    if (!startExecuting(self)) return;

    // 2. The time-out of the crash process: a watch, not a limit.
    watchCrashProcessTimeout(self);

    // 3. The record step stored the package already: only its send is left.
    if (recordedAhead_.load()) {
      sendRecordedPackage();
      return;
    }

    // 4. The report; none, or a package without records, ends here.
    WFStoreObject report = model();
    if (!checkReport(report)) return;

    // 5. Stored first: the send goes on from the store's completion.
    if (shouldPersist()) {
      persistReport(self, report);
      return;
    }

    // 6. Not stored: sent as it is.
    if (shouldUpload() && !isCancelled()) {
      uploadUnstoredReport(report);
      return;
    }
    // Neither stored nor sent: it must still leave its queue.
    finish();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" upload operation failed: ") + e.what());
    finishWithError(std::string(e.what()));
  } catch (...) {
    WFConstants::logError(" upload operation failed");
    finishWithError(std::nullopt);
  }
}

bool WFUploadOperation::startExecuting(const std::shared_ptr<WFUploadOperation>& self) {
  if (!self) {
    // Completions from other threads need to hold the operation.
    WFConstants::logError(" upload operation not owned by a shared pointer, not run");
    finish();
    return false;
  }
  if (isCancelled()) {
    finish();
    return false;
  }
  debugLog("begin: " + description() + " " + currentThreadText() +
           " isMainThread: " + (platform::isMainThread() ? "YES" : "NO"));

  willChangeValueForKey("isExcuting");
  setLogicExecuting(true);
  didChangeValueForKey("isExcuting");
  return true;
}

void WFUploadOperation::watchCrashProcessTimeout(const std::shared_ptr<WFUploadOperation>& self) {
  // An operation that has started cannot be cancelled, so this check only
  // tells about a report that outlives the crash-process time-out.
  std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();
  const int32_t timeout = config ? config->crashProcessTimeout() : 0;
  std::weak_ptr<WFUploadOperation> weak = self;
  platform::DispatchQueue::main()->after(timeout, [weak] {
    auto op = weak.lock();
    if (!op || op->isFinished() || op->isCancelled()) return;
    debugLog("cancel timeout operation " + op->description());
    op->cancel();
  });
}

bool WFUploadOperation::checkReport(const WFStoreObject& report) {
  // A package's text form is large: built only when it is printed.
  const bool debug = WFConstants::isDebugLogEnabled();
  if (debug) debugLog("executeModel " + report.description());
  if (!report) {
    setShouldRetry(false);
    finishWithError("no model to excute");
    return false;
  }
  if (isEmptyPackage(report)) {
    setShouldRetry(false);
    setError(std::nullopt);
    finish();
    return false;
  }
  if (debug) debugLog("start excute " + description() + " with Model:" + report.description());
  return true;
}

void WFUploadOperation::persistReport(const std::shared_ptr<WFUploadOperation>& self, const WFStoreObject& report) {
  WFStoreObject toPersist = report;
  if (reportKind() == WFUploadReportKind::UserErrorPersistent) {
    std::shared_ptr<const google::protobuf::Message> message = report.message();
    if (!message) {
      setShouldRetry(false);
      finishWithError("model must be a google::protobuf::Message");
      return;
    }
    std::optional<std::string> envelope = VessaSerializer::dataWithPBObject(vessaObject(report), WFInvalidRequestCMD);
    // No envelope: the store refuses the nil object, which ends below as
    // a failed persist.
    toPersist = envelope ? WFStoreObject::data(std::move(*envelope)) : WFStoreObject();
  }
  WFStorager::sharedInstance().persistObj(
      toPersist, persistType(), /*enableNotifications=*/false,
      [self, report](const std::optional<std::string>& fileName, bool success) {
        self->persistCompletion(report, fileName, success);
      },
      persistFileName());
}

void WFUploadOperation::uploadUnstoredReport(const WFStoreObject& report) {
  std::optional<VessaReserveInfo> reserved = requestReservedInfo();
  std::optional<std::string> data =
      VessaSerializer::dataWithPBObject(vessaObject(report), reserved ? &*reserved : nullptr, WFInvalidRequestCMD);
  if (!data) {
    finishWithError("VessaSerializer error nil data");
    return;
  }
  setRequestData(std::move(data));
  debugLog("start request");
  sendHttpRequest();
}

bool WFUploadOperation::persisted(const std::optional<std::string>& fileName, bool success) {
  debugLog("persist " + description() + " data end with result: " + (success ? "1" : "0"));
  if (fileName && !fileName->empty() && success) return true;
  setError(errorWithDesc("persist file error"));
  persistentSuccessed(false);
  return false;
}

void WFUploadOperation::persistCompletion(const WFStoreObject& report, const std::optional<std::string>& fileName,
                                          bool success) {
  try {
    if (!persisted(fileName, success)) {
      // A package of the fixed-name kinds carries what was stored before;
      // dropping it here would lose this report and those with it.
      if (isFixedNamePersistType(persistType()) && shouldUpload() && !isCancelled()) {
        WFConstants::logError(" persist file error, report sent without a stored copy");
        uploadStoredReportOffFileQueue(report);
        return;
      }
      if (!isCancelled() && sendWithoutStoredCopy(report)) return;
      finish();
      return;
    }
    if (isCancelled()) {
      finish();
      return;
    }
    if (!persistKey().empty()) WFStorager::sharedInstance().persistValue(WFStoreObject(*fileName), persistKey());
    persistentSuccessed(true);
    if (isCancelled()) {
      finish();
      return;
    }

    if (!shouldUpload()) {
      if (WFConstants::isDebugLogEnabled()) {
        debugLog("success excute persist " + description() + " with Model:" + report.description());
      }
      setError(std::nullopt);
      if (reportKind() == WFUploadReportKind::UserErrorPersistent &&
          WFRuntimeEnvironmentInfo::sharedInfo().isNetworkReachable()) {
        queueStoredUserErrorReport(*fileName);
        tryUploadAttchmentFileForError();
      }
      finish();
      return;
    }
    uploadStoredReportOffFileQueue(report);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" upload operation failed after persist: ") + e.what());
    finishWithError(std::string(e.what()));
  } catch (...) {
    finishWithError(std::nullopt);
  }
}

void WFUploadOperation::uploadStoredReportOffFileQueue(const WFStoreObject& report) {
  // This runs as the store's completion, on its file queue: every later write
  // of the store (settings, reports) and the start's wait for the settings
  // would queue behind the serializing, signing and compressing of the send,
  // and behind loading the network libraries on the first one.
  // At crash time the send goes on from here: the process ends once it is
  // done, and a hop to another worker would only add to the time it takes.
  std::shared_ptr<WFUploadOperation> self = sharedSelf();
  if (!self || wf_crashed.load()) {
    uploadStoredReport(report);
    return;
  }
  platform::DispatchQueue::global()->async([self, report] {
    try {
      self->uploadStoredReport(report);
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" upload operation failed after persist: ") + e.what());
      self->finishWithError(std::string(e.what()));
    } catch (...) {
      self->finishWithError(std::nullopt);
    }
  });
}

void WFUploadOperation::uploadStoredReport(WFStoreObject report) {
  const bool strategyFlag = updateUserInfoIfNeed(report);

  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  WFReportSettings& settings = WFReportSettings::current();
  settings.setLastAvoidUseTcp(defaults.integerForKey(kAvoidUseTcpKey) != kAvoidUseTcpAllowOnce);
  const bool useTcp = reportKind() == WFUploadReportKind::ConnetNet && !settings.lastAvoidUseTcp();

  std::optional<std::string> data;
  if (useTcp) {
    // One attempt only, until a strategy allows TCP again.
    defaults.setObject(kAvoidUseTcpUsed, kAvoidUseTcpKey);
    WFHeaderFields headers = httpHeaderFieldWithCDM(std::nullopt, this);
    data = VessaSerializer::dataWithPBObjectForTcp(vessaObject(report), WFInvalidRequestCMD, &headers);
  } else if (reportKind() == WFUploadReportKind::ConnetNetLite && report.message()) {
    // The lite list travels alone: the gzip of its bytes, no envelope.
    data = wf_dataByGZipCompressingWithError(report.message()->SerializeAsString());
  } else {
    data = VessaSerializer::dataWithPBObject(vessaObject(report), WFInvalidRequestCMD);
  }
  debugLog("begin to upload " + description() + " data, size:" + bytesText(data));
  if (!data) {
    restoreLatestStrategyGetSuccessfully(strategyFlag);
    finishWithError("VessaSerializer error nil data");
    return;
  }
  setRequestData(std::move(data));
  if (!useTcp) {
    sendHttpRequest();
    return;
  }
  // The exchange blocks for up to the TCP time-out: not on the store's file
  // queue, where every other report's write would wait behind it.
  std::shared_ptr<WFUploadOperation> self = sharedSelf();
  platform::DispatchQueue::global(platform::QueuePriority::Default)->async([self] {
    try {
      self->sendTcpRequest();
    } catch (...) {
      self->finishWithError("TCP upload failed");
    }
  });
}

bool WFUploadOperation::updateUserInfoIfNeed(WFStoreObject& report) {
  WFStorager& store = WFStorager::sharedInstance();
  const bool flag = WFValueParserSafeBool(store.fetchValueForKey(WFPropertyLatestStrategyGetSuccessfully).value(), false);
  if (reportKind() != WFUploadReportKind::ConnetNet) return flag;
  std::shared_ptr<const WFPBUserInfoPackage> package = report.messageAs<WFPBUserInfoPackage>();
  if (!package) return flag;
  store.saveValue(WFStoreObject(false), WFPropertyLatestStrategyGetSuccessfully, /*persistence=*/true, nullptr);
  auto changed = std::make_shared<WFPBUserInfoPackage>(*package);
  (*changed->mutable_valuemap())[WFPropertyLatestStrategyGetSuccessfully] = flag ? "true" : "false";
  report = WFStoreObject(changed);
  return flag;
}

void WFUploadOperation::restoreLatestStrategyGetSuccessfully(bool value) {
  if (reportKind() != WFUploadReportKind::ConnetNet) return;
  WFStorager::sharedInstance().saveValue(WFStoreObject(value), WFPropertyLatestStrategyGetSuccessfully,
                                         /*persistence=*/true, nullptr);
}

// ---- sending -------------------------------------------------------------------------

void WFUploadOperation::sendHttpRequest() {
  const std::string url = requestUrl() + "?aid=" + WFUtility::generateUUID();
  debugLog("\n=========================\nwill start request to " + url + "\n=========================\n");
  WFNetworkAPI::postWithURL(url, requestHeaderFields(), requestData().value_or(std::string()), compeletionHandler());
}

void WFUploadOperation::sendTcpRequest() {
  // Always the base address: only the session report goes this way.
  const std::string url = requestUrlString() + "?aid=" + WFUtility::generateUUID();
  debugLog("\n=========================\nwill start request to " + url + "\n=========================\n");
  const std::string body = requestData().value_or(std::string());
  if (WFNetworkAPI::postWithTcp(url, body, compeletionHandlerTcp())) return;
  debugLog("TCP upload failed, will try HTTP immediately!");
  WFHeaderFields headers = httpHeaderFieldWithCDM(std::nullopt, this);
  headers["1"] = "tcpFailed";
  WFNetworkAPI::postWithURL(url, headers, body, compeletionHandler());
}

WFNetworkCompletion WFUploadOperation::compeletionHandler() {
  std::weak_ptr<WFUploadOperation> weak = sharedSelf();
  return [weak](std::optional<std::string> data, std::optional<WFURLResponse> response,
                std::optional<WFError> error) {
    // Only the size of the body: it may carry object-storage credentials.
    debugLog("---------------------> respose: " + responseText(response));
    debugLog("---------------------> responseData: " + bytesText(data));
    std::shared_ptr<WFUploadOperation> op = weak.lock();
    if (!op) return;
    try {
      if (error) {
        if (WFRuntimeEnvironmentInfo::sharedInfo().reachabilityState() == WFReachability::kStateNotReachable) {
          op->setShouldRetry(false);
        }
        op->setError(*error);
        op->failureEpilogue();
        return;
      }
      switch (WFResponseHandler::judgeHTTPAnswer(data, response)) {
        case WFHTTPAnswerVerdict::QuickAccept:
          op->successEpilogue();
          return;
        case WFHTTPAnswerVerdict::Parse:
          op->handleResponseData(data, /*useTcp=*/false);
          return;
        case WFHTTPAnswerVerdict::Invalid:
          op->setError(errorWithDesc("Response Data is invalid"));
          op->failureEpilogue();
          return;
      }
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" answer handling failed: ") + e.what());
      op->finishWithError(std::string(e.what()));
    } catch (...) {
      op->finishWithError(std::nullopt);
    }
  };
}

WFTcpCompletion WFUploadOperation::compeletionHandlerTcp() {
  std::weak_ptr<WFUploadOperation> weak = sharedSelf();
  return [weak](std::optional<std::string> data, std::optional<WFError> error) {
    std::optional<std::string> body = data;
    if (data) {
      if (std::optional<std::string> unpacked = wf_dataByGZipDecompressingDataWithError(*data)) body = std::move(unpacked);
    }
    debugLog("---------------------> tcpResponseData: " + bytesText(body));
    std::shared_ptr<WFUploadOperation> op = weak.lock();
    if (!op) return;
    try {
      if (error) {
        if (WFRuntimeEnvironmentInfo::sharedInfo().reachabilityState() == WFReachability::kStateNotReachable) {
          op->setShouldRetry(false);
        }
        op->setError(*error);
        op->failureEpilogue();
        return;
      }
      op->handleResponseData(body, /*useTcp=*/true);
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" answer handling failed: ") + e.what());
      op->finishWithError(std::string(e.what()));
    } catch (...) {
      op->finishWithError(std::nullopt);
    }
  };
}

void WFUploadOperation::handleResponseData(const std::optional<std::string>& data, bool useTcp) {
  if (isCancelled()) {
    finish();
    return;
  }
  std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(data);
  if (!answer) {
    setError(errorWithDesc("Error While Parsing ResponseData"));
    reportSuccessed(false);
    failureEpilogue();
    return;
  }
  if (useTcp && answer->status() != "SUCCESS") {
    debugLog("[tcp]Response not available, status:" + answer->status());
    debugLog("---------------------> ResponsePkg: " + WFResponseHandler::redactedDescription(*answer));
    reportSuccessed(false);
    failureEpilogue();
    return;
  }

  // Taken in before the judgement: a refused report still brings the clock,
  // the credentials and the strategy.
  WFResponseHandler::takeInAnswer(*answer);
  if (answer->cmd() == WFStrategyResponseCMD && reportKind() == WFUploadReportKind::ConnetNet) {
    WFResponseHandler::takeInStrategy(*answer);
  }

  if (answer->result() != 0) {
    reportSuccessed(false);
    setError(errorWithDesc("server response result not valid " + std::to_string(answer->result())));
    failureEpilogue();
    return;
  }
  debugLog("success excute persist & upload " + description());
  successEpilogue();
}

// ---- stored ahead of the send ------------------------------------------------------

namespace {

// Runs a report's record step on the record queue. Whichever way it ends
// (cancelled too), the report is made ready, so that it never waits for ever.
class RecordStepOperation : public WFAbstractOperation {
 public:
  explicit RecordStepOperation(std::shared_ptr<WFUploadOperation> report) : report_(std::move(report)) {}

  void main() override {
    setLogicExecuting(true);
    std::weak_ptr<platform::Operation> weak = weak_from_this();
    report_->runRecordStep([weak] {
      if (auto self = weak.lock()) self->finish();
    });
  }

  std::string description() const override { return "record step of " + report_->description(); }

 private:
  std::shared_ptr<WFUploadOperation> report_;
};

// Removes the records an accepted send carried from the stored package, one
// at a time with the record steps. It waits for its own write, so that the
// next record step reads what it left.
class RemoveSentRecordsOperation : public WFAbstractOperation {
 public:
  RemoveSentRecordsOperation(std::string key, int64_t type, std::shared_ptr<const google::protobuf::Message> sent)
      : key_(std::move(key)), type_(type), sent_(std::move(sent)) {}

  void main() override {
    setLogicExecuting(true);
    try {
      removeFromStore();
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" removing sent records failed: ") + e.what());
    } catch (...) {
      WFConstants::logError(" removing sent records failed");
    }
    finish();
  }

  std::string description() const override { return "removal of sent records #" + std::to_string(type_); }

 private:
  void removeFromStore() {
    WFStorager& store = WFStorager::sharedInstance();
    std::shared_ptr<google::protobuf::Message> stored = storedPackage(key_, type_, *sent_);
    if (!stored) return;  // nothing stored (or unreadable): nothing to remove
    if (!withoutSentRecords(stored.get())) return;
    if (isEmpty(*stored)) {
      store.deleteFileWithKeyNow(key_, type_);
      return;
    }
    auto written = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> done = written->get_future();
    store.persistObj(WFStoreObject(*stored), type_, /*enableNotifications=*/false,
                     [written](const std::optional<std::string>& fileName, bool success) {
                       written->set_value(success ? fileName : std::nullopt);
                     });
    if (std::optional<std::string> fileName = done.get(); fileName && !fileName->empty()) {
      store.persistValue(WFStoreObject(*fileName), key_);
    } else {
      WFConstants::logError(" stored package not rewritten without its sent records");
    }
  }

  // Takes out of each list of `stored` the entries equal to one of the same
  // list of the sent package (each sent entry matches one stored entry).
  // False when nothing was taken out.
  bool withoutSentRecords(google::protobuf::Message* stored) const {
    const google::protobuf::Reflection* reflection = stored->GetReflection();
    const google::protobuf::Descriptor* descriptor = stored->GetDescriptor();
    bool changed = false;
    for (int f = 0; f < descriptor->field_count(); ++f) {
      const google::protobuf::FieldDescriptor* field = descriptor->field(f);
      if (!field->is_repeated() || field->is_map() ||
          field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        continue;
      }
      const int sentCount = sent_->GetReflection()->FieldSize(*sent_, field);
      std::vector<bool> matched(static_cast<size_t>(sentCount), false);
      int kept = 0;
      const int count = reflection->FieldSize(*stored, field);
      for (int i = 0; i < count; ++i) {
        const google::protobuf::Message& entry = reflection->GetRepeatedMessage(*stored, field, i);
        bool sent = false;
        for (int j = 0; j < sentCount && !sent; ++j) {
          if (matched[static_cast<size_t>(j)]) continue;
          if (google::protobuf::util::MessageDifferencer::Equals(
                  entry, sent_->GetReflection()->GetRepeatedMessage(*sent_, field, j))) {
            matched[static_cast<size_t>(j)] = true;
            sent = true;
          }
        }
        if (sent) continue;
        if (kept != i) reflection->SwapElements(stored, field, kept, i);
        ++kept;
      }
      for (int i = count; i > kept; --i) reflection->RemoveLast(stored, field);
      changed = changed || kept != count;
    }
    return changed;
  }

  static bool isEmpty(const google::protobuf::Message& package) {
    const google::protobuf::Reflection* reflection = package.GetReflection();
    const google::protobuf::Descriptor* descriptor = package.GetDescriptor();
    for (int f = 0; f < descriptor->field_count(); ++f) {
      const google::protobuf::FieldDescriptor* field = descriptor->field(f);
      if (field->is_repeated() && !field->is_map() &&
          field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE &&
          reflection->FieldSize(package, field) > 0) {
        return false;
      }
    }
    return true;
  }

  std::string key_;
  int64_t type_;
  std::shared_ptr<const google::protobuf::Message> sent_;
};

}  // namespace

bool WFUploadOperation::recordsAheadOfSending() const {
  return isFixedNamePersistType(persistType()) && shouldPersist() && !persistKey().empty() && !wf_crashed.load();
}

std::shared_ptr<platform::Operation> WFUploadOperation::makeRecordStep(
    const std::shared_ptr<platform::OperationQueue>& recordQueue) {
  std::shared_ptr<WFUploadOperation> self = sharedSelf();
  if (!self) return nullptr;
  {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    recordQueue_ = recordQueue;
  }
  setLogicReady(false);
  auto step = std::make_shared<RecordStepOperation>(self);
  step->setCompletionBlock([self] { self->markReady(); });
  return step;
}

void WFUploadOperation::runRecordStep(std::function<void()> done) {
  try {
    // During crash handling the crash report writes the crash package; a
    // second writer could erase its record.
    if (wf_crashed.load() || isCancelled()) {
      done();
      return;
    }
    recordedAhead_.store(true);
    WFStoreObject report = model();
    if (!report) {
      std::lock_guard<std::mutex> guard(fieldsMutex_);
      sendStep_ = SendStep::NoModel;
    } else if (isEmptyPackage(report)) {
      std::lock_guard<std::mutex> guard(fieldsMutex_);
      sendStep_ = SendStep::EmptyPackage;
    } else {
      {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        recordedKey_ = persistKey();
      }
      std::shared_ptr<WFUploadOperation> self = sharedSelf();
      WFStorager::sharedInstance().persistObj(
          report, persistType(), /*enableNotifications=*/false,
          [self, report, done](const std::optional<std::string>& fileName, bool success) {
            if (self) self->recordStepPersisted(report, fileName, success);
            done();
          },
          persistFileName());
      return;
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" record step failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" record step failed");
  }
  done();
}

void WFUploadOperation::recordStepPersisted(const WFStoreObject& report, const std::optional<std::string>& fileName,
                                            bool success) {
  try {
    if (!persisted(fileName, success)) {
      std::lock_guard<std::mutex> guard(fieldsMutex_);
      // Sent without a stored copy, as a whole operation would.
      sendStep_ = shouldUpload() ? SendStep::WithoutStoredCopy : SendStep::None;
      recordedReport_ = report;
      return;
    }
    WFStorager::sharedInstance().persistValue(WFStoreObject(*fileName), persistKey());
    persistentSuccessed(true);
    const bool upload = shouldUpload();
    if (!upload && WFConstants::isDebugLogEnabled()) {
      debugLog("success excute persist " + description() + " with Model:" + report.description());
    }
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    sendStep_ = upload ? SendStep::StoredPackage : SendStep::None;
    recordedReport_ = report;
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" record step failed after persist: ") + e.what());
  } catch (...) {
    WFConstants::logError(" record step failed after persist");
  }
}

void WFUploadOperation::sendRecordedPackage() {
  SendStep step;
  WFStoreObject recorded;
  {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    step = sendStep_;
    recorded = recordedReport_;
  }
  switch (step) {
    case SendStep::NoModel:
      setShouldRetry(false);
      finishWithError("no model to excute");
      return;
    case SendStep::EmptyPackage:
      setShouldRetry(false);
      setError(std::nullopt);
      finish();
      return;
    case SendStep::None:
      finish();
      return;
    case SendStep::WithoutStoredCopy:
      WFConstants::logError(" persist file error, report sent without a stored copy");
      break;
    case SendStep::StoredPackage:
      // The package as stored now: it holds the records written since this
      // one, and none that an earlier send delivered.
      if (std::shared_ptr<const google::protobuf::Message> form = recorded.message()) {
        std::shared_ptr<google::protobuf::Message> stored = storedPackage(persistKey(), persistType(), *form);
        recorded = stored ? WFStoreObject(stored) : WFStoreObject();
      } else {
        recorded = WFStoreObject();
      }
      if (!recorded || isEmptyPackage(recorded)) {
        debugLog("nothing left to send for " + description());
        setError(std::nullopt);
        finish();
        return;
      }
      break;
  }
  {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    sentReport_ = recorded;
  }
  uploadStoredReport(recorded);
}

void WFUploadOperation::removeSentRecords(const WFStoreObject& sent, std::function<void()> then) {
  std::shared_ptr<platform::OperationQueue> queue;
  std::string key;
  {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    queue = recordQueue_.lock();
    key = recordedKey_;
  }
  std::shared_ptr<const google::protobuf::Message> message = sent.message();
  if (!queue || !message || key.empty()) {
    then();
    return;
  }
  auto removal = std::make_shared<RemoveSentRecordsOperation>(key, persistType(), message);
  removal->setCompletionBlock(std::move(then));
  queue->addOperation(removal);
}

// ---- ends ------------------------------------------------------------------------------

void WFUploadOperation::successEpilogue() {
  reportSuccessed(true);
  if (isExceptionFamily() && WFTesselLiteUtlity::isCrashHandlFinshed()) WFTesselLiteUtlity::removeLeatestOpen();
  if (reportKind() == WFUploadReportKind::MmapUpload) WFTesselLiteUtlity::removeFileAthPath(uploadedCrashRecordFilePath());
  if (recordedAhead_.load() && !wf_crashed.load()) {
    WFStoreObject sent;
    {
      std::lock_guard<std::mutex> guard(fieldsMutex_);
      sent = sentReport_;
    }
    // Finished only once its records are out of the package: the next send
    // reads the package and would carry them again.
    std::shared_ptr<WFUploadOperation> self = sharedSelf();
    removeSentRecords(sent, [self] {
      if (self) self->handOverToAttachments();
    });
    return;
  }
  // The settings entry that names the file stays.
  if (!persistKey().empty()) {
    if (wf_crashed.load()) {
      // The crashing thread ends the process soon after this operation
      // finishes; a deletion queued behind the store's other file work would
      // not happen, and the next launch would send the accepted report again.
      WFStorager::sharedInstance().deleteFileWithKeyNow(persistKey(), persistType());
    } else {
      WFStorager::sharedInstance().deleteFileWithKey(persistKey(), persistType(), /*enableNotifications=*/false,
                                                     nullptr);
    }
  }
  handOverToAttachments();
}

void WFUploadOperation::failureEpilogue() { handOverToAttachments(); }

void WFUploadOperation::handOverToAttachments() {
  std::shared_ptr<WFUploadOperation> self = sharedSelf();
  tryUploadAttchmentFile([self] {
    if (self) self->finish();
  });
}

// ---- attachments ---------------------------------------------------------------------

WFAttachmentReport WFUploadOperation::attachmentReport() const {
  WFAttachmentReport report;
  if (isExceptionFamily()) report.kind = WFAttachmentReportKind::Exception;
  if (reportKind() == WFUploadReportKind::UserErrorPersistent) report.kind = WFAttachmentReportKind::UserError;
  return report;
}

void WFUploadOperation::tryUploadAttchmentFile(std::function<void()> completion) {
  WFAttachmentPolicy::uploadAttchmentFile(attachmentReport(), std::move(completion));
}

void WFUploadOperation::tryUploadAttchmentFileForError() {
  WFAttachmentPolicy::uploadAttchmentFileForError(attachmentReport());
}

void WFUploadOperation::processZMOReuplad(int32_t count) { WFAttachmentPolicy::processZMOReuplad(count); }

void WFUploadOperation::processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& strategy) {
  WFAttachmentPolicy::processZMOSingleUploadWithStrategy(strategy);
}
