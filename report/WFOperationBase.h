// WFOperationBase and its three abstract subclasses: the report-queue
// operations for reports that already exist as bytes or as a file. Each
// subclass runs a fixed sequence (ask the concrete class for its content
// through hooks, keep the answers, persist or send, hand the outcome to a
// completion hook, finish); a concrete report only fills in hooks.
//
//   class PingFileReport : public WFFileReportOperationBase {
//    public:
//     using WFFileReportOperationBase::WFFileReportOperationBase;
//     int32_t CMD() override { return 861; }
//   };
//   WFReprotQueueManager::sharedInstance().addReportOperation(
//       std::make_shared<PingFileReport>("/path/to/file"));
//
// They run on WFReprotQueueManager's serial queue, never on the operation
// manager's queues. An operation is executing from markExecuting() until
// finish(); a request in flight keeps it executing, and its completion (on
// the transport's thread) calls finish(), which lets the queue start the next
// one. Operations must be owned by std::shared_ptr. Nothing here is for
// signal handlers; nothing throws out of the life cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/operation_queue.h"
#include "report/WFNetworkAPI.h"

class WFUploadOperation;

class WFOperationBase : public platform::Operation {
 public:
  WFOperationBase();
  ~WFOperationBase() override;

  // A cancelled operation is finished without running runing(); otherwise
  // markExecuting(), then runing().
  void start() override;
  bool isExecuting() const override { return logicIsExecuting_.load(); }
  bool isFinished() const override { return logicIsFinshed_.load(); }
  bool isAsynchronous() const override { return true; }
  // Not executing, finished; announced. A second call does nothing.
  void finish() override;
  void markExecuting() override;
  // The work of the concrete operation. Base: nothing (the operation then
  // stays executing: every override must end in finish()).
  virtual void runing() {}

  bool logicIsExecuting() const { return logicIsExecuting_.load(); }
  void setLogicIsExecuting(bool v) { logicIsExecuting_.store(v); }
  bool logicIsFinshed() const { return logicIsFinshed_.load(); }
  void setLogicIsFinshed(bool v) { logicIsFinshed_.store(v); }
  bool logicIsCancelled() const { return logicIsCancelled_.load(); }
  void setLogicIsCancelled(bool v) { logicIsCancelled_.store(v); }

  // The concrete class's name, for log lines.
  std::string description() const;
  // "com.wrenfall.<class name>.lock": each concrete class has its own.
  std::string lockName() const { return "com.wrenfall." + description() + ".lock"; }

 private:
  std::atomic<bool> logicIsExecuting_{false};
  std::atomic<bool> logicIsFinshed_{false};
  std::atomic<bool> logicIsCancelled_{false};
  std::recursive_mutex lock_;
};

// Stores bytes as a record file of the store.
class WFPersistentOperationBase : public WFOperationBase {
 public:
  void runing() override;

  // Hooks, in the order runing() consults them.
  virtual std::optional<std::string> contentData() { return std::nullopt; }
  virtual bool useWFPBUniPacket() { return true; }
  virtual int64_t persistenceType() { return 0; }
  // Consulted only with useWFPBUniPacket().
  virtual int32_t CMD() { return -1; }
  // The full path of the stored file on success; on failure the name the
  // store gave, if any.
  virtual void completionWithPath(const std::optional<std::string>& path, bool success) {}

  std::optional<std::string> innerContentData() const;
  int32_t innerCMD() const { return innerCMD_.load(); }
  bool innerUseWFPBUniPacket() const { return innerUseWFPBUniPacket_.load(); }
  int64_t innerPersistenceType() const { return innerPersistenceType_.load(); }

 private:
  mutable std::mutex fieldsMutex_;
  std::optional<std::string> innerContentData_;
  std::atomic<int32_t> innerCMD_{-1};
  std::atomic<bool> innerUseWFPBUniPacket_{true};
  std::atomic<int64_t> innerPersistenceType_{0};
};

// Posts bytes to the base report address.
class WFDataReprotOpertaionBase : public WFOperationBase {
 public:
  void runing() override;
  void sendHttpRequest();
  // Holds the operation weakly; runs completion(), then finish().
  WFNetworkCompletion compeletionHandler();

  // Hooks, in the order runing() consults them.
  virtual std::optional<std::string> contentData() { return std::nullopt; }
  virtual int32_t CMD() { return -1; }
  virtual bool useWFPBUniPacket() { return true; }
  virtual void completion(const std::optional<std::string>& data, const std::optional<WFURLResponse>& response,
                          const std::optional<WFError>& error) {}

  std::optional<std::string> innerContentDaeta() const;
  int32_t innerCMD() const { return innerCMD_.load(); }
  bool innerUseWFPBUniPacket() const { return innerUseWFPBUniPacket_.load(); }

 private:
  mutable std::mutex fieldsMutex_;
  std::optional<std::string> innerContentDaeta_;
  std::atomic<int32_t> innerCMD_{-1};
  std::atomic<bool> innerUseWFPBUniPacket_{true};
};

// Uploads a file's bytes unchanged as the request body.
class WFFileReportOperationBase : public WFOperationBase {
 public:
  explicit WFFileReportOperationBase(std::optional<std::string> contentFilePath);

  void runing() override;
  void sendHttpRequest();
  // Holds the operation weakly; runs completion(), then finish().
  WFNetworkCompletion compeletionHandler();

  // Hooks, in the order runing() consults them.
  // Base: the path given at creation.
  virtual std::optional<std::string> contentFilePath() { return contentFilePath_; }
  virtual int32_t CMD() { return -1; }
  // Base: the base report address (WFUploadOperation::requestUrlString()).
  virtual std::string requestUrlString();
  // Base: the common report headers.
  virtual WFHeaderFields httpHeaderFieldWithCDM(const std::optional<std::string>& cmd, const WFUploadOperation* logic);
  // Base: the file is removed once the server has accepted it (status 200
  // and a body that parses as a response package); after a transport error
  // or any other answer it stays for the next launch.
  virtual void completion(const std::optional<std::string>& data, const std::optional<WFURLResponse>& response,
                          const std::optional<WFError>& error);

  std::optional<std::string> innerContentFilePath() const;
  int32_t innerCMD() const { return innerCMD_.load(); }

 protected:
  // Removes the file at innerContentFilePath() when a file (not a folder) is
  // there; a failure is logged.
  void removeContentFile();
  // The debug line every outcome starts with.
  void logResponse(const std::optional<WFURLResponse>& response, const std::optional<WFError>& error);

 private:
  const std::optional<std::string> contentFilePath_;
  mutable std::mutex fieldsMutex_;
  std::optional<std::string> innerContentFilePath_;
  std::atomic<int32_t> innerCMD_{-1};
};

// "(null)" or "<status> <url>", for log lines about an answer.
std::string WFResponseDescription(const std::optional<WFURLResponse>& response);
