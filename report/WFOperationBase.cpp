/*
 * Runs the shared life cycle of report operations that store bytes, post bytes or upload a file.
 * start() marks the operation executing and calls the subclass's runing(), which asks the hooks
 * for content and settings, keeps the answers in the inner fields and hands the work to the store
 * or the network. The result arrives in a callback that runs the completion hook and then
 * finish(). The inner fields are atomic or guarded by fieldsMutex_, so a callback on another
 * thread can read them. A path that gives up before handing the work over calls finish() itself,
 * without the completion hook.
 */
#include "report/WFOperationBase.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "foundation/WFStoreObject.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "report/VessaSerializer.h"
#include "report/WFUploadOperation.h"

namespace {

namespace fs = std::filesystem;

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

std::string describeError(const std::optional<WFError>& error) {
  if (!error) return "(null)";
  return error->domain + " " + std::to_string(error->code) + " " + error->message;
}

// Keeps the operation alive across a call that may finish it: the finished
// announcement lets the queue drop its reference.
template <class T>
std::shared_ptr<T> selfOf(T* op) {
  // shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the operation, so this
  // must not be called from a constructor or on a stack object.
  return std::static_pointer_cast<T>(op->shared_from_this());
}

}  // namespace

std::string WFResponseDescription(const std::optional<WFURLResponse>& response) {
  if (!response) return "(null)";
  return std::to_string(response->statusCode) + " " + response->url;
}

// ---- WFOperationBase ----------------------------------------------------------

WFOperationBase::WFOperationBase() = default;

WFOperationBase::~WFOperationBase() {
  // Building the text can throw, and an exception leaving a destructor would terminate the
  // process.
  try {
    debugLine(description() + " dealloc");
  } catch (...) {
  }
}

std::string WFOperationBase::description() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // With a null buffer __cxa_demangle allocates the result with malloc, so it is released with
  // free() once copied into name. On failure it returns null, which free() accepts, and the
  // mangled name is used instead.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

void WFOperationBase::start() {
  if (isFinished()) return;
  if (isCancelled()) {
    finish();
    return;
  }
  markExecuting();
  try {
    // Returning from here does not mean the work is done: a subclass may still be waiting for its
    // callback, which then calls finish().
    runing();
  } catch (const std::exception& e) {
    WFConstants::logError(" " + description() + " failed: " + e.what());
    // The queue would wait for ever on an operation that threw and never finished. If runing() had
    // already finished it, this second call changes nothing.
    finish();
  } catch (...) {
    WFConstants::logError(" " + description() + " failed");
    finish();
  }
}

void WFOperationBase::markExecuting() {
  // Spelled so: nothing observes this key; the queue moves on only at the
  // finished announcement.
  willChangeValueForKey("isExcuting");
  logicIsExecuting_.store(true);
  didChangeValueForKey("isExcuting");
}

void WFOperationBase::finish() {
  // Announcing isFinished can drop the queue's reference, which may be the last one. Declared
  // before the guard, self is destroyed after it, so lock_ is released while the operation still
  // exists. Unlike shared_from_this(), this gives null instead of throwing when there is no owner.
  std::shared_ptr<platform::Operation> self = weak_from_this().lock();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (logicIsFinshed_.load()) return;
  willChangeValueForKey("isExecuting");
  willChangeValueForKey("isFinished");
  // Both flags change before either key is announced, so an observer woken by isExecuting already
  // sees the operation as finished.
  logicIsExecuting_.store(false);
  logicIsFinshed_.store(true);
  didChangeValueForKey("isExecuting");
  didChangeValueForKey("isFinished");
}

// ---- WFPersistentOperationBase ---------------------------------------------------

std::optional<std::string> WFPersistentOperationBase::innerContentData() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return innerContentData_;
}

void WFPersistentOperationBase::runing() {
  std::optional<std::string> content = contentData();
  {
    // The hook has run before the lock is taken: fieldsMutex_ is not recursive, and a hook calling
    // innerContentData() under it would deadlock.
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    innerContentData_ = content;
  }
  if (!content) {
    finish();
    return;
  }
  innerUseWFPBUniPacket_.store(useWFPBUniPacket());
  innerPersistenceType_.store(persistenceType());
  std::optional<std::string> bytes;
  if (innerUseWFPBUniPacket_.load()) {
    // Without the packet CMD() is not asked, and innerCMD_ keeps its initial -1.
    innerCMD_.store(CMD());
    bytes = VessaSerializer::dataWithPBObject(WFRawData{*content}, innerCMD_.load());
  } else {
    bytes = std::move(content);
  }
  const int64_t type = innerPersistenceType_.load();
  // The callback holds a strong reference, so the operation lives until the store has answered,
  // even if its other owners let go.
  auto self = selfOf(this);
  WFStorager::sharedInstance().persistData(
      std::move(bytes), type, false, [self, type](const std::optional<std::string>& fileName, bool success) {
        try {
          std::optional<std::string> path = fileName;
          // The folder and the name are simply joined, so the folder must bring its own trailing
          // separator: "/a/b/" and "r1" give "/a/b/r1". An empty name becomes no path, whatever
          // success says; a failure with a name passes the bare name.
          if (success && fileName && !fileName->empty()) {
            path = WFStorager::sharedInstance().folderPathForPersistenceType(type) + *fileName;
          } else if (fileName && fileName->empty()) {
            path = std::nullopt;
          }
          self->completionWithPath(path, success);
        } catch (...) {
          WFConstants::logError(" " + self->description() + " persist completion failed");
        }
        platform::NSLog("[Wrenfall][Info] " + self->description() + " operation finish");
        // Outside the try block, so a completion hook that throws cannot keep the operation from
        // finishing.
        self->finish();
      });
}

// ---- WFDataReprotOpertaionBase ---------------------------------------------------

std::optional<std::string> WFDataReprotOpertaionBase::innerContentDaeta() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return innerContentDaeta_;
}

void WFDataReprotOpertaionBase::runing() {
  std::optional<std::string> content = contentData();
  // Noted before content is moved from, so the later test does not depend on a moved-from object.
  const bool haveContent = content.has_value();
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    innerContentDaeta_ = std::move(content);
  }
  innerCMD_.store(CMD());
  innerUseWFPBUniPacket_.store(useWFPBUniPacket());
  if (!haveContent) {
    WFConstants::logError(" " + description() + " contentData method return nil, report opertaion will cancel");
    finish();
    return;
  }
  sendHttpRequest();
}

// Relies on runing() having filled the inner fields first.
void WFDataReprotOpertaionBase::sendHttpRequest() {
  std::string url = WFUploadOperation::requestUrlString();
  if (url.empty()) {
    finish();
    return;
  }
  // The query is appended as it stands, so the base address must not contain one already. Each
  // request gets a new UUID.
  url += "?aid=" + WFUtility::generateUUID();
  debugLine("=========================" + description() + "  will start request to " + url +
            "=========================");
  WFHeaderFields headers = WFUploadOperation::httpHeaderFieldWithCDM(std::to_string(innerCMD_.load()), nullptr);
  std::optional<std::string> content = innerContentDaeta();
  std::optional<std::string> body;
  if (innerUseWFPBUniPacket_.load()) {
    body = VessaSerializer::dataWithPBObject(WFRawData{content.value_or("")}, innerCMD_.load());
  } else {
    body = std::move(content);
  }
  if (!body) {
    // No envelope without an application id: nothing that could be sent.
    WFConstants::logError(" " + description() + " request body could not be built, report opertaion will cancel");
    finish();
    return;
  }
  // From here on only the handler finishes the operation.
  WFNetworkAPI::postWithURL(url, headers, std::move(*body), compeletionHandler());
}

WFNetworkCompletion WFDataReprotOpertaionBase::compeletionHandler() {
  std::weak_ptr<WFDataReprotOpertaionBase> weak = selfOf(this);
  return [weak](std::optional<std::string> data, std::optional<WFURLResponse> response,
                std::optional<WFError> error) {
    // The locked pointer keeps the operation alive through finish(), even when that drops the
    // queue's reference. If the operation is already gone, the answer is discarded.
    std::shared_ptr<WFDataReprotOpertaionBase> op = weak.lock();
    if (!op) return;
    try {
      op->completion(data, response, error);
    } catch (...) {
      WFConstants::logError(" " + op->description() + " completion failed");
    }
    platform::NSLog("[Wrenfall][Info] " + op->description() + " finish");
    op->finish();
  };
}

// ---- WFFileReportOperationBase ---------------------------------------------------

WFFileReportOperationBase::WFFileReportOperationBase(std::optional<std::string> contentFilePath)
    : contentFilePath_(std::move(contentFilePath)) {}

std::optional<std::string> WFFileReportOperationBase::innerContentFilePath() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return innerContentFilePath_;
}

void WFFileReportOperationBase::runing() {
  std::optional<std::string> path = contentFilePath();
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    innerContentFilePath_ = path;
  }
  innerCMD_.store(CMD());
  if (!path) {
    WFConstants::logError(" " + description() + " contentFilePath method return nil, report opertaion will cancel");
    finish();
    return;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(*path, ec);
  // An unreadable status counts as missing. The test of ec is needed because fs::exists() is true
  // for file_type::unknown, which status() gives for a file it may not examine.
  const bool exists = !ec && fs::exists(status);
  const bool isDir = exists && fs::is_directory(status);
  if (!exists || isDir) {
    platform::NSLog("[Wrenfall][Error] " + description() + " contentFilePath method return path is not exist or is dir: " +
                    *path + ", isDir: " + (isDir ? "1" : "0"));
    finish();
    return;
  }
  sendHttpRequest();
}

std::string WFFileReportOperationBase::requestUrlString() { return WFUploadOperation::requestUrlString(); }

WFHeaderFields WFFileReportOperationBase::httpHeaderFieldWithCDM(const std::optional<std::string>& cmd,
                                                                 const WFUploadOperation* logic) {
  return WFUploadOperation::httpHeaderFieldWithCDM(cmd, logic);
}

void WFFileReportOperationBase::sendHttpRequest() {
  // Address and headers come from virtual methods here, so a subclass can redirect the upload. An
  // overriding address must also come without a query.
  std::string url = requestUrlString();
  if (url.empty()) {
    finish();
    return;
  }
  url += "?aid=" + WFUtility::generateUUID();
  debugLine("=========================will start request to " + url + "=========================");
  WFHeaderFields headers = httpHeaderFieldWithCDM(std::to_string(innerCMD_.load()), nullptr);
  WFNetworkAPI::safelyUploadWithURL(url, headers, innerContentFilePath().value_or(""), compeletionHandler());
}

WFNetworkCompletion WFFileReportOperationBase::compeletionHandler() {
  std::weak_ptr<WFFileReportOperationBase> weak = selfOf(this);
  return [weak](std::optional<std::string> data, std::optional<WFURLResponse> response,
                std::optional<WFError> error) {
    std::shared_ptr<WFFileReportOperationBase> op = weak.lock();
    if (!op) return;
    try {
      op->completion(data, response, error);
    } catch (...) {
      WFConstants::logError(" " + op->description() + " completion failed");
    }
    platform::NSLog("[Wrenfall][Info] " + op->description() + " operation finish");
    op->finish();
  };
}

void WFFileReportOperationBase::logResponse(const std::optional<WFURLResponse>& response,
                                            const std::optional<WFError>& error) {
  debugLine(description() + " response: " + WFResponseDescription(response) + ", error:" + describeError(error));
}

void WFFileReportOperationBase::completion(const std::optional<std::string>& data,
                                           const std::optional<WFURLResponse>& response,
                                           const std::optional<WFError>& error) {
  logResponse(response, error);
  // Returning here leaves the file in place, as no answer came that could confirm delivery.
  if (error) {
    platform::NSLog("[Wrenfall][Error] " + description() + " operation network error: " + describeError(error));
    return;
  }
  // A refused or garbled answer is no delivery: the file must outlive it.
  const bool accepted = response && response->statusCode == 200 && VessaSerializer::responsePkgWithData(data);
  if (!accepted) {
    platform::NSLog("[Wrenfall][Error] " + description() + " operation not accepted: " +
                    WFResponseDescription(response) + ", file kept");
    return;
  }
  // An override of completion() that does not call this one has to remove the file itself.
  removeContentFile();
}

void WFFileReportOperationBase::removeContentFile() {
  const std::optional<std::string> path = innerContentFilePath();
  if (!path) return;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return;
  // remove() returns false without an error when the file vanished after the check above; only a
  // real failure is logged.
  if (!fs::remove(*path, ec) && ec) {
    platform::NSLog("[Wrenfall][Error] " + description() + " operation remove file failed error: " + ec.message());
  }
}
