/*
 * Runs a multipart upload as a chain of queued operations: one obtains an upload id, others each
 * send a slice of an open file, and the last posts the list of part numbers and ETags. The base
 * class owns the flow: start() checks the dependencies, a subclass builds and signs the request,
 * sendRequest() hands it to the HTTP layer, and onReply() passes the answer to a status handler
 * that retries or finishes. Steps read results from their finished dependencies, so the upload id,
 * ETag and error must be set before finish() is called.
 */
#include "attachment/WFZMONetworkOperation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "attachment/WFZMOAuthentationCreator.h"
#include "attachment/WFZMOText.h"
#include "foundation/WFConstants.h"
#include "platform/console.h"
#include "platform/utf8.h"

namespace {

// Upper limit in bytes for one fread; a 250000-byte part is read as 102400, 102400 and 45200.
constexpr size_t kReadPiece = 102400;

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values. Bytes map
  // one to one, so offsets found in the lowered copy are valid in the original text.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool WFZMOGetFileSize(int fd, int64_t* size) {
  struct stat sb {};
  if (fstat(fd, &sb) != 0) return false;
  if (size) *size = static_cast<int64_t>(sb.st_size);
  return true;
}

// The stream is borrowed: this class never closes it, so it must stay open until the operations
// that read it have finished.
WFZMONetworkOperation::WFZMONetworkOperation(std::string name, std::string baseURL, WFZMOCredential credential,
                                             int64_t index, FILE* file, int64_t maxBytes, int64_t retryTimes,
                                             std::function<void()> completionBlock)
    : credential_(std::move(credential)),
      baseURL_(std::move(baseURL)),
      file_(file),
      maxBytes_(maxBytes),
      index_(index),
      retryTimes_(retryTimes) {
  setName(std::move(name));
  if (completionBlock) setCompletionBlock(std::move(completionBlock));
}

bool WFZMONetworkOperation::isExecuting() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return logicIsExecuting_;
}

bool WFZMONetworkOperation::isFinished() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return logicIsFinshed_;
}

void WFZMONetworkOperation::finish() {
  // Drops the request first, which frees a part's body held in memory while the finished operation
  // may live on as a dependency.
  request_.reset();
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Once the flag is set, a later call stops here and the notifications are not sent again.
    if (logicIsFinshed_) return;
  }
  // Both flags change between the will and did notifications, and the lock is released around
  // those calls, so an observer on another thread can query the state without blocking.
  willChangeValueForKey("isExecuting");
  willChangeValueForKey("isFinished");
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    logicIsExecuting_ = false;
    logicIsFinshed_ = true;
  }
  didChangeValueForKey("isExecuting");
  didChangeValueForKey("isFinished");
}

void WFZMONetworkOperation::appendLog(const std::string& text) {
  if (zmoStatistics_) zmoStatistics_->appendLog(text);
}

// Records the failure but does not end the operation; the caller must still return no request,
// retry or finish. With log set, the message also goes to the statistics, if there are any.
void WFZMONetworkOperation::failWith(int64_t code, const std::string& message, bool log) {
  if (log) appendLog(message);
  error_ = WFZMOError(code, message);
}

std::optional<std::string> WFZMONetworkOperation::responseBody() const {
  if (!data_ || data_->empty() || !platform::isValidUTF8(*data_)) return std::nullopt;
  return data_;
}

void WFZMONetworkOperation::start() {
  debugLine("[ZMO] operation(" + name() + ") will run");
  if (isCancelled()) {
    // A cancelled operation finishes with no error of its own; its dependents notice the
    // cancellation and report 33 themselves.
    finish();
    return;
  }
  for (const auto& dep : dependencies()) {
    if (dep->isCancelled()) {
      error_ = WFZMOError(33, WFZMOFormat("zmo opertion(%s) depend opertion(%s) is canceled", name().c_str(),
                                          dep->name().c_str()));
      finish();
      return;
    }
    auto net = std::dynamic_pointer_cast<WFZMONetworkOperation>(dep);
    if (net && net->error()) {
      // Copying the dependency's error and finishing unsent carries the first failure down the
      // chain unchanged. Dependencies of another type are checked for cancellation alone.
      error_ = net->error();
      finish();
      return;
    }
  }
  debugLine("[ZMO] runing " + name());
  request_ = buildHTTPRequest();
  // The builder has already set the error, so finishing is enough. Nothing built here is retried.
  if (!request_) {
    finish();
    return;
  }
  sendRequest();
}

void WFZMONetworkOperation::retryIfNeed() {
  // The limit counts repeats, not sends: with retryTimes_ 1 the first failure raises retriedTimes_
  // to 1 and sends again, and the second one finishes. The stored request is reused, so a repeated
  // part does not read the stream a second time.
  if (retriedTimes_ < retryTimes_) {
    ++retriedTimes_;
    sendRequest();
  } else {
    finish();
  }
}

void WFZMONetworkOperation::sendRequest() {
  appendLog(name() + " start");
  if (!request_) {
    error_ = WFZMOError(62, "operation (" + name() + ") request is nil");
    finish();
    return;
  }
  // The reply arrives on the request's own thread; the operation must live
  // until it has been handled.
  auto self = std::static_pointer_cast<WFZMONetworkOperation>(shared_from_this());
  // This must stay the last step: the reply thread may already be in onReply() when send returns,
  // and the fields it writes there are not covered by lock_.
  WFZMOHTTP::send(*request_, WFZMOHTTP::operationTimeout(),
                  [self](std::optional<std::string> data, std::optional<WFZMOURLResponse> response,
                         std::optional<WFError> error) { self->onReply(std::move(data), std::move(response), std::move(error)); });
}

void WFZMONetworkOperation::onReply(std::optional<std::string> data, std::optional<WFZMOURLResponse> response,
                                    std::optional<WFError> error) {
  data_ = std::move(data);
  bool http = response && response->isHTTP;
  // Taken before the response is moved or dropped below, since error 27 reports it.
  std::string className = response ? response->className : "(null)";
  response_ = http ? std::move(response) : std::nullopt;
  // Overwrites the previous attempt's error, so a retry that succeeds leaves none behind for the
  // dependents to pick up.
  error_ = std::move(error);
  if (error_) {
    std::string text = WFZMOFormat("[ZMO] operation(%s) reteried times:%lld http response with error: %s (%lld)",
                                   name().c_str(), static_cast<long long>(retriedTimes_), error_->message.c_str(),
                                   static_cast<long long>(error_->code));
    appendLog(text);
    platform::NSLog("[Wrenfall][Error] " + text);
    retryIfNeed();
    return;
  }
  if (http) {
    std::string line = "[ZMO] operation(" + name() + ") http response " + response_->description() +
                       ", data: " + responseBody().value_or("(null)");
    if (response_->statusCode != 200) {
      platform::NSLog("[Wrenfall][Error] " + line);
    } else {
      debugLine(line);
    }
    handleHttpResposeWithStatusCode(response_->statusCode);
    return;
  }
  failWith(27, WFZMOFormat("ZMO operation(%s) error response class:%s", name().c_str(), className.c_str()), true);
  retryIfNeed();
}

// The default handler, which the commit step uses: a status other than 200 ends the operation with
// error 28 and no retry, whereas a transport error has already been retried by onReply().
void WFZMONetworkOperation::handleHttpResposeWithStatusCode(int64_t statusCode) {
  if (statusCode == 200) {
    appendLog(name() + " success");
  } else {
    failWith(28, "ZMO operation(" + name() + ") error, response: " + response_->description() +
                     ", body: " + responseBody().value_or("(null)"),
             true);
  }
  finish();
}

bool WFZMONetworkOperation::signRequest(WFZMOURLRequest* request) {
  // Added before signing, so that the signer sees these headers.
  if (customerKey_) WFZMOAddServerEncryptionForRequst(request, *customerKey_);
  std::optional<WFError> err;
  if (!WFZMOAuthentationCreator::signatureForData(request, credential_, &err)) {
    error_ = err;
    return false;
  }
  return true;
}

// ---- initiate ----------------------------------------------------------------

std::optional<std::string> WFZMOGetUploadIdOperation::parseUploadIdWithContent(const std::string& content) {
  // The first start tag that has an end tag on its own line, the id running
  // to the last end tag of that line (a greedy match that never crosses a
  // line end). Searched by hand: a regular expression over an answer of
  // megabytes could exhaust the stack.
  const std::string text = lower(content);
  static const std::string open = "<uploadid>", close = "</uploadid>";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t from = at + open.size();
    size_t lineEnd = text.find_first_of("\n\r", from);
    // The search for the end tag runs backwards from the line end. For an id "ab" whose start tag
    // opens the text, from is 10 and last is 12, so two characters are returned. An end tag at or
    // before from means an empty id or a stray tag, and the search moves on to the next start tag.
    size_t last = text.rfind(close, lineEnd == std::string::npos ? std::string::npos : lineEnd - 1);
    if (last != std::string::npos && last > from && (lineEnd == std::string::npos || last + close.size() <= lineEnd)) {
      return content.substr(from, last - from);
    }
  }
  return std::nullopt;
}

std::optional<WFZMOURLRequest> WFZMOGetUploadIdOperation::buildHTTPRequest() {
  WFZMOURLRequest request("POST", baseURL() + "?uploads");
  if (!signRequest(&request)) return std::nullopt;
  return request;
}

void WFZMOGetUploadIdOperation::handleHttpResposeWithStatusCode(int64_t statusCode) {
  if (statusCode != 200) {
    failWith(28, "ZMO operation(" + name() + ") error, response: " + response()->description() +
                     ", body: " + responseBody().value_or("(null)"),
             true);
    retryIfNeed();
    return;
  }
  auto id = data() ? parseUploadIdWithContent(*data()) : std::nullopt;
  // A 200 reply without a usable id fails with 29 and is not retried. Step 4 is recorded in either
  // case, but not for other statuses.
  if (id) {
    setUploadId(*id);
    appendLog(name() + " success");
  } else {
    failWith(29, "ZMO operation(" + name() + ") parse upload id error, response: " + response()->description() +
                     " body: " + responseBody().value_or("(null)"),
             true);
  }
  if (zmoStatistics()) {
    zmoStatistics()->setStep(4);
    WFZMOStatistics::saveZMOTimeStatistics(*zmoStatistics());
  }
  finish();
}

// ---- part --------------------------------------------------------------------

std::optional<WFZMOURLRequest> WFZMOPartUploadOperation::buildHTTPRequest() {
  auto deps = dependencies();
  // The first dependency must be the step that supplies the upload id. Each part copies the id to
  // itself, so the next part can take it from there.
  auto previous = deps.empty() ? nullptr : std::dynamic_pointer_cast<WFZMONetworkOperation>(deps.front());
  if (!previous || previous->uploadId().empty()) {
    failWith(31, WFZMOFormat("ZMO operation(%s) get dependent operation(%s) upload Id error", name().c_str(),
                             deps.empty() ? "(null)" : deps.front()->name().c_str()),
             false);
    return std::nullopt;
  }
  setUploadId(previous->uploadId());
  FILE* f = file();
  if (!f) {
    failWith(34, "ZMO operation(" + name() + ") file is nil", false);
    return std::nullopt;
  }
  if (std::ferror(f)) {
    failWith(35, WFZMOFormat("ZMO operation(%s) file error: %d", name().c_str(), std::ferror(f)), false);
    return std::nullopt;
  }
  // Zero means the size is not known yet. If the status call fails, size stays 0 and the part ends
  // with error 36, as for an empty file.
  if (fileSzie() == 0) {
    int64_t size = 0;
    WFZMOGetFileSize(fileno(f), &size);
    setFileSzie(size);
    if (size == 0) {
      failWith(36, "ZMO operation(" + name() + ") file size is 0", false);
      return std::nullopt;
    }
  }
  // The last part may be shorter: with maxBytes 1000, a file of 2500 and beginPos 2000, length is
  // 500. The start position only limits the length; there is no seek, and the bytes come from
  // wherever the stream stands.
  const int64_t length = std::min(maxBytes(), fileSzie() - beginPos());
  std::string body;
  try {
    // Throwing here sends a bad length through the same error 37 as a real allocation failure. A
    // start at or past the end of the file gives a length of 0 or less; exactly kMaxPartBytes is
    // still accepted.
    if (length <= 0 || length > kMaxPartBytes) throw std::bad_alloc();
    body.resize(static_cast<size_t>(length));
  } catch (const std::exception&) {
    failWith(37, "ZMO operation(" + name() + ") alloc body data exception: (null)", false);
    return std::nullopt;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadPiece]);
  if (!buffer) {
    failWith(37, "ZMO operation(" + name() + ") malloc buffer size error", false);
    return std::nullopt;
  }
  // The parts of one upload read the shared stream one after another, in
  // part order, which the dependency chain guarantees.
  size_t filled = 0;
  while (filled < body.size()) {
    size_t n = std::fread(buffer.get(), 1, std::min(kReadPiece, body.size() - filled), f);
    if (n == 0) break;
    std::memcpy(body.data() + filled, buffer.get(), n);
    filled += n;
  }
  // A short read would send zeros in place of the zip's bytes and report
  // success: the part fails instead, and is not repeated.
  if (filled < body.size()) {
    // The number printed is 0 when the file simply ended early, and nonzero after a read error.
    failWith(35, WFZMOFormat("ZMO operation(%s) file error: %d", name().c_str(), std::ferror(f)), true);
    return std::nullopt;
  }
  WFZMOURLRequest request(
      "PUT", baseURL() + "?uploadId=" + WFZMOStrigngURLEncode(uploadId()) + "&partNumber=" + std::to_string(index()));
  request.body = std::move(body);
  if (!signRequest(&request)) return std::nullopt;
  return request;
}

void WFZMOPartUploadOperation::handleHttpResposeWithStatusCode(int64_t statusCode) {
  if (statusCode != 200) {
    failWith(28, "ZMO operation(" + name() + ") error, response: " + response()->description() +
                     ", boyd: " + responseBody().value_or("(null)"),
             true);
    retryIfNeed();
    return;
  }
  // Header names are matched without regard to case, so "Etag" is found too.
  auto tag = response()->valueForHTTPHeaderField("etag");
  // A missing or empty ETag fails with 30 without a retry, because the commit cannot list the part
  // without it.
  if (tag && !tag->empty()) {
    etag_ = *tag;
    appendLog(name() + " success");
  } else {
    failWith(30, "ZMO operation(" + name() + ") get etag erro, response: " + response()->description() +
                     ", body: " + responseBody().value_or("(null)"),
             true);
  }
  finish();
}

// ---- complete ----------------------------------------------------------------

std::optional<WFZMOURLRequest> WFZMOCommitOperation::buildHTTPRequest() {
  // Recorded before the checks below, so step 5 is saved even if one of them fails; it is not
  // reached when start() stops on a failed dependency.
  if (zmoStatistics()) {
    zmoStatistics()->setStep(5);
    WFZMOStatistics::saveZMOTimeStatistics(*zmoStatistics());
  }
  std::vector<std::shared_ptr<WFZMOPartUploadOperation>> parts;
  for (const auto& dep : dependencies()) {
    if (auto part = std::dynamic_pointer_cast<WFZMOPartUploadOperation>(dep)) {
      if (part->etag().empty()) {
        failWith(32, WFZMOFormat("ZMO operation(%s) get dependent operation(%s) etag error", name().c_str(),
                                 part->name().c_str()),
                 false);
        return std::nullopt;
      }
      parts.push_back(part);
    } else if (auto init = std::dynamic_pointer_cast<WFZMOGetUploadIdOperation>(dep)) {
      if (init->uploadId().empty()) {
        failWith(31, WFZMOFormat("ZMO operation(%s) get dependent operation(%s) upload  error", name().c_str(),
                                 init->name().c_str()),
                 false);
        return std::nullopt;
      }
      setUploadId(init->uploadId());
    }
  }
  // Dependencies may have been added in another order, but the list must ascend by part number.
  // The indexes compare as integers, so 2 comes before 10.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a->index() < b->index(); });
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    body += "<Part><PartNumber>" + std::to_string(p->index()) + "</PartNumber><ETag>" + p->etag() + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
    // The id comes from the store: encoded, it can never add parameters.
  WFZMOURLRequest request("POST", baseURL() + "?uploadId=" + WFZMOStrigngURLEncode(uploadId()));
  request.setValue("Content-Type", "application/xml");
  request.body = std::move(body);
  // Signing comes last, once the URL, content type and body are in place.
  if (!signRequest(&request)) return std::nullopt;
  return request;
}
