// The console uploader: game threads copy a small record into a bounded queue
// (console/MsgQueue.h); one detached worker, started at the first use, takes
// the records in order, builds each packet (console/ProtocolHelper.h), gzips
// the whole packet and sends it with one HTTPS POST. The answer is read only
// to print it in debug mode. Nothing is kept on disk and nothing is retried:
// a record that cannot be sent is lost.
//
//   UploadHelper::getInstance()->Initialize("app-id", "https://host/pb/async");
//   UploadManager::uploadNetwork();                    // a start record (840)
//   UploadManager::uploadError("E", "reason", "stack"); // an exception record (830)
//
// Thread-safe. Posting never touches the network, never serialises and
// never compresses. Not async-signal-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console/MsgQueue.h"
#include "console/WrenfallAgent.h"

namespace Altocum::Wrenfall {

// The longest one send may take, from connecting to the end of the answer,
// before its record is given up. The one worker sends every record in turn,
// so a server that never answers, or trickles its answer, would otherwise
// hold every later record. The largest record (the tail of the game's log
// file, up to 1 MiB, with the recent lines) needs about 20 s at 0.5 Mbit/s,
// connection and TLS included.
inline constexpr std::chrono::seconds kRequestTimeLimit{30};

// One queued record. The packet bytes are made and freed on the worker.
struct UploadInfo {
  int32_t cmd = 0;      // 840 start record, 830 exception record (set when built)
  int64_t time = 0;     // seconds since the epoch when queued
  std::vector<uint8_t> data;  // the serialized UniPacket
  int32_t kind = 0;     // 1 start record, 2 exception record, 0 an empty slot
  std::string networkType;  // "WiFi", "Cable connection" or ""
  std::string aid;      // the request URL's id; the record's expuid for kind 2
  std::string name;
  std::string reason;
  std::string stack;
  bool inBackground = false;

  void GetNetWork();
  void CheckBackGround();
  // Builds `data` from `info` (one snapshot for the whole packet); kinds other
  // than 1 and 2 build nothing.
  void MakeUniPacket(const common_info& info);
  void MakeUniPacket() { MakeUniPacket(snapshotCommonInfo()); }
};

class UploadHelper {
 public:
  // The process's uploader; the first call starts its worker.
  static UploadHelper* getInstance();
  // Also for tests, which make their own and never delete them: the worker
  // runs until the process ends.
  UploadHelper();
  UploadHelper(const UploadHelper&) = delete;
  UploadHelper& operator=(const UploadHelper&) = delete;

  // Stores the app id and URL for the next sends. The network pool and the
  // SSL context are made by the first call that succeeds and are kept for the
  // life of the process (the worker may be using them); a failure leaves the
  // uploader as it was.
  bool Initialize(const char* appId, const char* serverUrl);
  // kRequestTimeLimit unless changed (tests), for the sends that follow.
  void setRequestTimeLimit(std::chrono::milliseconds limit) { requestTimeLimitMs_.store(limit.count()); }
  // False when the queue dropped the record.
  bool PostNetWork();
  bool PostError(const char* name, const char* reason, const char* stack);

  // The send path, on the worker. True when the exchange completed.
  bool ReportUniPacket(UploadInfo& record, const common_info& info);
  static std::vector<uint8_t> compreeByGZip(const uint8_t* bytes, size_t length);
  bool ReportBinary(const uint8_t* bytes, size_t length, UploadInfo& record, const common_info& info);
  // 0 when the request went out and its status (and, for 200, its body) was read.
  int http_post(int32_t httpContext, const std::string& url, const uint8_t* body, size_t length,
                UploadInfo& record, const common_info& info, const std::string& appId);
  static int32_t AddHttpHeader(int32_t request, const char* name, const char* value);

  // Records the worker has finished with, sent or not (for tests).
  uint64_t handledCount() const { return handled_.load(); }

 private:
  struct Settings {
    std::string appId;
    std::string serverUrl;
    bool initialized = false;
    int32_t poolId = 0;
    int32_t sslContextId = 0;
  };
  Settings settings();
  bool post(UploadInfo& record);
  static void workerLoop(UploadHelper* helper);

  std::mutex settingsMutex_;  // guards the fields below it
  std::string appId;
  std::string serverUrl;
  bool initialized = false;
  int32_t poolId = 0;
  int32_t sslContextId = 0;

  MsgQueue<UploadInfo>* queue;  // never freed: the worker outlives every caller
  semaphore sem;
  std::atomic<uint64_t> handled_{0};
  std::atomic<int64_t> requestTimeLimitMs_{std::chrono::milliseconds(kRequestTimeLimit).count()};
};

class UploadManager {
 public:
  static int uploadNetwork();
  static int uploadError(const char* name, const char* reason, const char* stack);
};

}  // namespace Altocum::Wrenfall
