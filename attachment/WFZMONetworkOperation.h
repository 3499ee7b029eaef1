// The request operations of a multipart upload: initiate (get an upload id),
// one PUT per part, complete (commit the parts). The upload API chains them
// with dependencies on its operation queue (initiate <- part 1 <- part 2 ...,
// the commit after the initiate step and every part); each step builds and
// signs one request, sends it on a thread of its own with a bounded retry,
// and a failure travels along the chain to the commit, whose completion
// block reads the outcome of the whole upload.
//
//   auto init = std::make_shared<WFZMOGetUploadIdOperation>("zmo_uploadIdOper", url, cred, 0, nullptr, 0, 1);
//   auto part = std::make_shared<WFZMOPartUploadOperation>("zmo_partUploadOper_index:1", url, cred, 1, file, J, 1);
//   part->addDependency(init);
//   ...
//
// Error codes: 27 reply not HTTP, 28 status other than 200, 29 no upload id,
// 30 no ETag, 31 / 32 a dependency lacks its upload id / ETag, 33 a
// dependency was cancelled, 34-37 the part's file and buffers, 62 no
// request, the signer's 60-66, and the transport's negative codes.
// Operations are owned by std::shared_ptr; nothing here throws; nothing is
// async-signal-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "attachment/WFZMOCredential.h"
#include "attachment/WFZMOHTTP.h"
#include "attachment/WFZMOStatistics.h"
#include "platform/operation_queue.h"

// The size of an open file from its descriptor; *size is left unchanged when
// the file's status cannot be read.
bool WFZMOGetFileSize(int fd, int64_t* size);

class WFZMONetworkOperation : public platform::Operation {
 public:
  // The largest part held in memory; a longer one fails with error 37.
  static constexpr int64_t kMaxPartBytes = int64_t{1} << 30;

  WFZMONetworkOperation(std::string name, std::string baseURL, WFZMOCredential credential, int64_t index,
                        FILE* file, int64_t maxBytes, int64_t retryTimes, std::function<void()> completionBlock = {});
  WFZMONetworkOperation(std::string name, std::string baseURL, WFZMOCredential credential, int64_t retryTimes)
      : WFZMONetworkOperation(std::move(name), std::move(baseURL), std::move(credential), 0, nullptr, 0, retryTimes) {}

  bool isExecuting() const override;
  bool isFinished() const override;
  bool isAsynchronous() const override { return true; }
  void start() override;
  void finish() override;

  // The last reply's body as text; none when absent or not UTF-8.
  std::optional<std::string> responseBody() const;
  void retryIfNeed();
  virtual void handleHttpResposeWithStatusCode(int64_t statusCode);
  void sendRequest();
  // Prepares and signs the request; on failure sets the error and gives none.
  virtual std::optional<WFZMOURLRequest> buildHTTPRequest() { return std::nullopt; }

  const WFZMOCredential& credential() const { return credential_; }
  const std::string& baseURL() const { return baseURL_; }
  const std::optional<WFZMOURLRequest>& request() const { return request_; }
  FILE* file() const { return file_; }
  int64_t maxBytes() const { return maxBytes_; }
  int64_t index() const { return index_; }
  int64_t fileSzie() const { return fileSzie_; }
  void setFileSzie(int64_t v) { fileSzie_ = v; }
  int64_t beginPos() const { return beginPos_; }
  void setBeginPos(int64_t v) { beginPos_ = v; }
  int64_t retryTimes() const { return retryTimes_; }
  int64_t retriedTimes() const { return retriedTimes_; }
  const std::optional<std::string>& customerKey() const { return customerKey_; }
  void setCustomerKey(std::optional<std::string> v) { customerKey_ = std::move(v); }
  const std::optional<std::string>& data() const { return data_; }
  const std::optional<WFZMOURLResponse>& response() const { return response_; }
  const std::optional<WFError>& error() const { return error_; }
  void setError(std::optional<WFError> e) { error_ = std::move(e); }
  const std::string& uploadId() const { return uploadId_; }
  void setUploadId(std::string v) { uploadId_ = std::move(v); }
  const std::string& etag() const { return etag_; }
  const std::shared_ptr<WFZMOStatistics>& zmoStatistics() const { return zmoStatistics_; }
  void setZmoStatistics(std::shared_ptr<WFZMOStatistics> v) { zmoStatistics_ = std::move(v); }

 protected:
  void appendLog(const std::string& text);
  // Adds the customer-key headers (when a key is set) and signs; false with
  // the signer's error set.
  bool signRequest(WFZMOURLRequest* request);
  void failWith(int64_t code, const std::string& message, bool log);

  std::string etag_;

 private:
  void onReply(std::optional<std::string> data, std::optional<WFZMOURLResponse> response,
               std::optional<WFError> error);

  mutable std::recursive_mutex lock_;
  bool logicIsExecuting_ = false;
  bool logicIsFinshed_ = false;
  WFZMOCredential credential_;
  std::string baseURL_;
  std::optional<WFZMOURLRequest> request_;
  FILE* file_ = nullptr;
  int64_t maxBytes_ = 0;
  int64_t index_ = 0;
  int64_t fileSzie_ = 0;
  int64_t beginPos_ = 0;
  int64_t retryTimes_ = 0;
  int64_t retriedTimes_ = 0;
  std::optional<std::string> customerKey_;
  std::optional<std::string> data_;
  std::optional<WFZMOURLResponse> response_;
  std::optional<WFError> error_;
  std::string uploadId_;
  std::shared_ptr<WFZMOStatistics> zmoStatistics_;
};

class WFZMOGetUploadIdOperation : public WFZMONetworkOperation {
 public:
  using WFZMONetworkOperation::WFZMONetworkOperation;
  // The first "<UploadId>...</UploadId>" of the text (names without regard to
  // case, greedy within one line); none when absent or empty.
  static std::optional<std::string> parseUploadIdWithContent(const std::string& content);
  void handleHttpResposeWithStatusCode(int64_t statusCode) override;
  std::optional<WFZMOURLRequest> buildHTTPRequest() override;
};

class WFZMOPartUploadOperation : public WFZMONetworkOperation {
 public:
  using WFZMONetworkOperation::WFZMONetworkOperation;
  void handleHttpResposeWithStatusCode(int64_t statusCode) override;
  std::optional<WFZMOURLRequest> buildHTTPRequest() override;
};

class WFZMOCommitOperation : public WFZMONetworkOperation {
 public:
  using WFZMONetworkOperation::WFZMONetworkOperation;
  std::optional<WFZMOURLRequest> buildHTTPRequest() override;
};
