/*
 * Carries event records from the calling threads through a queue to one worker, which turns each
 * into a gzipped protobuf packet and posts it. Posting only stamps the record with the time, the
 * network and, for errors, the background state; the worker then goes through MakeUniPacket,
 * ReportUniPacket, ReportBinary and http_post. The threads share the queue with its semaphore, the
 * settings under their mutex, and two atomics. Initialize has to succeed before the worker gets to
 * a record, or that record is dropped. A step that fails gives up its own record and the worker
 * goes on to the next.
 */
#include "console/UploadHelper.h"

#include <pthread.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console/ProtocolHelper.h"
#include "console/console_debug.h"
#include "platform/ps4/http.h"
#include "platform/ps4/net.h"
#include "platform/ps4/ssl.h"
#include "platform/ps4/system_service.h"

namespace Altocum::Wrenfall {
namespace {

using namespace platform::ps4;

// With "?aid=" (5), a UUID (36) and the terminator, this leaves 214 characters for the server URL.
constexpr size_t kUrlSize = 256;
constexpr size_t kReadPiece = 1500;

// Header values come partly from the game; a control character (a line break
// above all) would end the header early, and the HTTP library refuses it.
std::string headerValue(const char* text) {
  std::string value(text);
  for (char& c : value) {
    // Without the cast, UTF-8 bytes above 0x7f would be negative where char is signed, count as
    // less than 0x20 and be blanked. The length is kept: "1.2", a line break and "3" become "1.2
    // 3".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return value;
}

template <typename Message>
std::vector<uint8_t> serialize(const Message& message) {
  std::vector<uint8_t> bytes(message.ByteSizeLong(), 0);
  // A failed serialization ends as an empty vector, which ReportUniPacket takes as nothing to
  // send.
  if (!bytes.empty() && !message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) bytes.clear();
  return bytes;
}

}  // namespace

// ---- UploadInfo ----

void UploadInfo::GetNetWork() {
  SceNetCtlInfo info{};
  // On failure, or for a device that is neither of the two below, networkType keeps its value,
  // which is empty in a new record.
  if (sceNetCtlGetInfo(SCE_NET_CTL_INFO_DEVICE, &info) < 0) return;
  if (info.device == SCE_NET_CTL_DEVICE_WIRELESS) networkType = "WiFi";
  else if (info.device == SCE_NET_CTL_DEVICE_WIRED) networkType = "Cable connection";
}

// When the status cannot be read the flag stays as it was, so a new record counts as running in
// the foreground.
void UploadInfo::CheckBackGround() {
  SceSystemServiceStatus status{};
  if (sceSystemServiceGetStatus(&status) < 0) {
    WF_CONSOLE_DEBUG("failed sceSystemServiceGetStatus() \n");
    return;
  }
  inBackground = status.isInBackgroundExecution;
}

void UploadInfo::MakeUniPacket(const common_info& info) {
  std::vector<uint8_t> inner;
  if (kind == 1) {
    cmd = 840;
    inner = serialize(ProtocolHelper::encodeUserInfoPackage(1, info));
  } else if (kind == 2) {
    cmd = 830;
    QRV_PB::ExceptionUploadPackage package =
        ProtocolHelper::encodeExceptionUploadPackage(name, reason, stack, inBackground, info);
    aid = package.list(0).expuid();
    inner = serialize(package);
  } else {
    return;
  }
  QRV_PB::UniPacket packet;
  // Points into packet, which owns the request; it is valid only as long as packet lives.
  QRV_PB::RequestPkg* request = packet.mutable_request();
  ProtocolHelper::encode2RequestPkg(cmd, reinterpret_cast<const char*>(inner.data()), inner.size(), request, info);
  request->set_uploadtime(time);
  request->set_networktype(networkType);
  if (kind == 2) WF_CONSOLE_DEBUG("Error Info %ld %s \n", static_cast<long>(time), networkType.c_str());
  inner = {};
  ProtocolHelper::encode2SendDatas(&packet);
  data = serialize(packet);
  if (kind == 1) WF_CONSOLE_DEBUG("Make network UniPacket finisehd.\n");
}

// ---- UploadHelper ----

UploadHelper* UploadHelper::getInstance() {
  // Initialising a local static is thread-safe, so callers racing here get one helper and one
  // worker. It is held by pointer and never deleted, so no destructor at exit pulls it from under
  // the detached thread.
  static UploadHelper* helper = new UploadHelper;
  return helper;
}

UploadHelper::UploadHelper() : queue(new MsgQueue<UploadInfo>) {
  // Started in the constructor's body, when all members are initialised, including those declared
  // after queue; the worker uses the semaphore and the counter at once.
  std::thread(workerLoop, this).detach();
}

bool UploadHelper::Initialize(const char* appIdText, const char* serverUrlText) {
  // Null texts are stored as empty strings.
  const std::string newAppId = appIdText ? appIdText : "";
  const std::string newUrl = serverUrlText ? serverUrlText : "";
  WF_CONSOLE_DEBUG("UploadHelper Initialize %s \n", newUrl.c_str());
  std::lock_guard<std::mutex> lock(settingsMutex_);
  if (!initialized) {
    const int32_t pool = sceNetPoolCreate("Dornvale_upload", 16384, 0);
    if (pool < 0) return false;
    const int32_t ssl = sceSslInit(311296);
    if (ssl < 0) {
      WF_CONSOLE_DEBUG("sceSslInit() error: 0x%08X\n", static_cast<unsigned>(ssl));
      // Gives the pool back so that a later call can start again from nothing; the stored id, URL
      // and flag have not been touched yet.
      sceNetPoolDestroy(pool);
      return false;
    }
    // Set only when both exist and under the lock, so settings() cannot return initialized as true
    // with an id missing.
    poolId = pool;
    sslContextId = ssl;
    initialized = true;
  }
  appId = newAppId;
  serverUrl = newUrl;
  WF_CONSOLE_DEBUG("UploadHelper Initialize Finish\n");
  return true;
}

UploadHelper::Settings UploadHelper::settings() {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  // Returns a copy, so the lock is not held during a send and Initialize does not wait for the
  // network.
  return Settings{appId, serverUrl, initialized, poolId, sslContextId};
}

bool UploadHelper::post(UploadInfo& record) {
  // The record has to be in the queue before the signal. The other way round the worker could
  // wake, find nothing and sleep again with the record left behind.
  const bool queued = queue->postMsg(record);
  // Once per post, also for a dropped record: the worker finds the queue as it is.
  sem.release();
  return queued;
}

bool UploadHelper::PostNetWork() {
  UploadInfo record;
  record.kind = 1;
  // Time and network are read on the calling thread, so they describe the moment of the event even
  // if the record waits behind others.
  record.time = getCurTimeSec();
  record.GetNetWork();
  return post(record);
}

bool UploadHelper::PostError(const char* name, const char* reason, const char* stack) {
  UploadInfo record;
  record.kind = 2;
  record.time = getCurTimeSec();
  record.name = name ? name : "";
  record.reason = reason ? reason : "";
  record.stack = stack ? stack : "";
  record.GetNetWork();
  // Asked now and not on the worker, because the game may have changed state by the time the
  // record is sent.
  record.CheckBackGround();
  return post(record);
}

void UploadHelper::workerLoop(UploadHelper* helper) {
  // The worker is background work: a game thread that wakes it must not be
  // preempted by it (the batch policy turns wake-up preemption off).
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  for (;;) {
    WF_CONSOLE_DEBUG("[WAIT TO ACTIVE] \n");
    helper->sem.wait();
    WF_CONSOLE_DEBUG("[ACTIVE] \n");
    // One wake-up drains the whole queue, so signals can be left over: if three posts are handled
    // in one pass, the remaining signals lead here and back to waiting.
    if (helper->queue->isEmpty()) continue;
    UploadInfo record;
    while (helper->queue->consumeMsgOnce(record)) {
      if (record.kind == 0) {
        WF_CONSOLE_DEBUG("unknown msg type");
        // Counted although nothing is sent, so the count follows the records taken from the queue.
        helper->handled_.fetch_add(1);
        continue;
      }
      try {
        // One snapshot per packet: its header fields and its HTTP headers agree.
        const common_info info = snapshotCommonInfo();
        record.MakeUniPacket(info);
        helper->ReportUniPacket(record, info);
      } catch (...) {
        // Out of memory while building: this record is lost, the worker lives on.
      }
      // The variable is used again for the next record. Clearing it lets go of the packet bytes
      // and keeps this record's aid from reaching another one.
      record = UploadInfo{};
      // Raised last, also after a failure, so whoever sees the count grow knows that the send is
      // over.
      helper->handled_.fetch_add(1);
    }
  }
}

bool UploadHelper::ReportUniPacket(UploadInfo& record, const common_info& info) {
  WF_CONSOLE_DEBUG("[Upload] Run upload task with cmd: %d %d\n", record.cmd, static_cast<int>(record.data.size()));
  if (record.data.empty()) return false;
  const std::vector<uint8_t> compressed = compreeByGZip(record.data.data(), record.data.size());
  if (compressed.empty()) {
    WF_CONSOLE_DEBUG("Compression failed\n");
    return false;
  }
  WF_CONSOLE_DEBUG("[Upload] Run upload task after compress:  %ld\n", static_cast<long>(compressed.size()));
  return ReportBinary(compressed.data(), compressed.size(), record, info);
}

std::vector<uint8_t> UploadHelper::compreeByGZip(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> out;
  // zlib takes the input length as a 32-bit count and everything is handed over in one piece, so
  // longer input is turned away with an empty result.
  if (!bytes || length > UINT32_MAX) return out;
  out.reserve(length * 2);
  z_stream stream{};
  // 31 is the largest window, 15 bits, plus 16, which makes zlib write a gzip header and trailer
  // in place of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  stream.next_in = const_cast<Bytef*>(bytes);
  stream.avail_in = static_cast<uInt>(length);
  uint8_t buffer[4096];
  int rc;
  // All input is there from the start, so Z_OK under Z_FINISH means that the output buffer ran
  // full: keep its bytes and call again. A result of 10000 bytes takes three rounds, of 4096, 4096
  // and 1808. Both the end of the stream and an error leave the loop.
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof(buffer);
    rc = deflate(&stream, Z_FINISH);
    out.insert(out.end(), buffer, buffer + (sizeof(buffer) - stream.avail_out));
  } while (rc == Z_OK);
  deflateEnd(&stream);
  // A stream that did not end is no gzip body: send nothing rather than half.
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

bool UploadHelper::ReportBinary(const uint8_t* bytes, size_t length, UploadInfo& record, const common_info& info) {
  // One copy serves the whole send; an Initialize call made meanwhile takes effect with the next
  // record.
  const Settings s = settings();
  if (!s.initialized) return false;
  // The HTTP context lives for this one send and is ended below whatever the result; the pool and
  // the SSL context stay for the next.
  const int32_t http = sceHttpInit(s.poolId, s.sslContextId, 49152);
  if (http < 0) {
    WF_CONSOLE_DEBUG("sceHttpInit() error: 0x%08X\n", static_cast<unsigned>(http));
    return false;
  }
  WF_CONSOLE_DEBUG("## api_libhttp/post: INIT SUCCEEDED ##\n");
  const int result = http_post(http, s.serverUrl, bytes, length, record, info, s.appId);
  const int32_t rc = sceHttpTerm(http);
  if (rc < 0) WF_CONSOLE_DEBUG("sceHttpEnd() error: 0x%08X\n", static_cast<unsigned>(rc));
  return result == 0;
}

int32_t UploadHelper::AddHttpHeader(int32_t request, const char* name, const char* value) {
  return sceHttpAddRequestHeader(request, name, value, SCE_HTTP_HEADER_ADD);
}

int UploadHelper::http_post(int32_t httpContext, const std::string& baseUrl, const uint8_t* body, size_t length,
                            UploadInfo& record, const common_info& info, const std::string& uploaderAppId) {
  char url[kUrlSize];
  // Start records carry no aid, so they get a fresh id here.
  const std::string aid = record.aid.empty() ? GetUUid() : record.aid;
  std::snprintf(url, sizeof(url), "%s?aid=%s", baseUrl.c_str(), aid.c_str());
  WF_CONSOLE_DEBUG("Real URL %s \n", url);

  // Stays -1 until the exchange is complete, so an early break counts as a failure without setting
  // anything.
  int result = -1;
  // An id is 0 before its create call and negative after a failed one; the cleanup deletes only
  // those above 0.
  int32_t tmpl = 0, conn = 0, req = 0;
  // Runs once; break is the jump to the shared cleanup. Only a failed template returns directly,
  // as there is nothing to delete yet.
  do {
    tmpl = sceHttpCreateTemplate(httpContext, "wrenfall", SCE_HTTP_VERSION_1_1, 1);
    if (tmpl < 0) {
      WF_CONSOLE_DEBUG("sceHttpCreateTemplate() error: 0x%08X\n", static_cast<unsigned>(tmpl));
      WF_CONSOLE_DEBUG("http_post rt%d\n", result);
      return result;
    }
    // Keeps the limit within what the 32-bit argument can hold and above zero: a setting of 0 or
    // -5 becomes 1 ms.
    const int64_t limitMs = std::clamp<int64_t>(requestTimeLimitMs_.load(), 1, UINT32_MAX);
    // Set before the connection is made from the template. If it fails the record is given up,
    // since a send without a limit could hold the only worker.
    const int32_t limitRc = setHttpTimeLimit(tmpl, static_cast<uint32_t>(limitMs));
    if (limitRc < 0) {
      WF_CONSOLE_DEBUG("setHttpTimeLimit() error: 0x%08X\n", static_cast<unsigned>(limitRc));
      break;
    }
    conn = sceHttpCreateConnectionWithURL(tmpl, url, 1);
    if (conn < 0) {
      WF_CONSOLE_DEBUG("sceHttpCreateConnectionWithURL() error: 0x%08X\n", static_cast<unsigned>(conn));
      break;
    }
    // The length declared here has to be the one passed to sceHttpSendRequest below.
    req = sceHttpCreateRequestWithURL(conn, SCE_HTTP_METHOD_POST, url, length);
    if (req < 0) {
      WF_CONSOLE_DEBUG("sceHttpCreateRequestWithURL() error: 0x%08X\n", static_cast<unsigned>(req));
      break;
    }
    // These strings need names: the table below keeps only their c_str() pointers, and a temporary
    // would be gone before AddHttpHeader reads it.
    const std::string cmd = std::to_string(record.cmd);
    const std::string platformId = std::to_string(info.platformId);
    const std::string prodId = headerValue(uploaderAppId.c_str());
    // Taken from headerBundleId, a different field from the bundleId inside the packet, so the two
    // may differ.
    const std::string bundleId = headerValue(info.headerBundleId);
    const std::string appVer = headerValue(info.appVersion);
    const std::string sdkVer = headerValue(info.sdkVer);
    const std::string model = headerValue(info.model);
    const std::string deviceId = headerValue(info.deviceId);
    const char* const headers[][2] = {
        {"Content-Type", "application/octet-stream"},
        {"tls", "1"},
        {"qvo_version", "3.0"},
        {"prodId", prodId.c_str()},
        {"bundleId", bundleId.c_str()},
        {"appVer", appVer.c_str()},
        {"sdkName", "Wrenfall"},
        {"cmd", cmd.c_str()},
        {"platformId", platformId.c_str()},
        {"sdkVer", sdkVer.c_str()},
        {"model", model.c_str()},
        {"strategylastUpdateTime", "0"},
        {"A22", deviceId.c_str()},
    };
    // The break in the loop below leaves only that loop; the flag carries the failure out to the
    // cleanup.
    bool headersOk = true;
    for (const auto& header : headers) {
      const int32_t rc = AddHttpHeader(req, header[0], header[1]);
      if (rc < 0) {
        WF_CONSOLE_DEBUG("sceHttpAddRequestHeader() error: 0x%08X\n", static_cast<unsigned>(rc));
        headersOk = false;
        break;
      }
    }
    if (!headersOk) break;
    int32_t rc = sceHttpSendRequest(req, body, length);
    if (rc < 0) {
      WF_CONSOLE_DEBUG("sceHttpSendRequest() error: 0x%08X\n", static_cast<unsigned>(rc));
      break;
    }
    int status = 0;
    rc = sceHttpGetStatusCode(req, &status);
    if (rc < 0) {
      WF_CONSOLE_DEBUG("sceHttpGetStatusCode() error: 0x%08X\n", static_cast<unsigned>(rc));
      break;
    }
    WF_CONSOLE_DEBUG("response code = %d\n", status);
    // Any other status still counts as a completed exchange: a 404 or a 500 gives 0, and the body
    // is left unread.
    if (status != 200) {
      result = 0;
      break;
    }
    int lengthResult = 0;
    uint64_t contentLength = 0;
    rc = sceHttpGetResponseContentLength(req, &lengthResult, &contentLength);
    if (rc < 0) {
      WF_CONSOLE_DEBUG("sceHttpGetContentLength() error: 0x%08X\n", static_cast<unsigned>(rc));
      break;
    }
    // For the debug print only; the body is read to its end whether or not a length was announced.
    if (lengthResult == SCE_HTTP_CONTENTLEN_EXIST)
      WF_CONSOLE_DEBUG("Content-Length = %lu\n", static_cast<unsigned long>(contentLength));
    char piece[kReadPiece];
    // For status 200 only the end of the body, n == 0, turns the result into 0. A read error
    // leaves it at -1, and the cleanup follows either way.
    for (;;) {
      std::memset(piece, 0, sizeof(piece));
      const int32_t n = sceHttpReadData(req, piece, sizeof(piece));
      if (n < 0) break;
      // The precision stops the print after n bytes; a completely filled piece has no terminator.
      if (n > 0) WF_CONSOLE_DEBUG("%.*s", static_cast<int>(n), piece);
      WF_CONSOLE_DEBUG("\n sceHttpReadData() read %d bytes\n", n);
      if (n == 0) {
        result = 0;
        break;
      }
    }
  } while (false);

  // Deleted in the reverse order of creation, as the request was made on the connection and the
  // connection from the template. A failed delete is only printed: the others still run and the
  // result stays.
  if (req > 0) {
    const int32_t rc = sceHttpDeleteRequest(req);
    if (rc < 0) WF_CONSOLE_DEBUG("sceHttpDeleteRequest() error: 0x%08X\n", static_cast<unsigned>(rc));
  }
  if (conn > 0) {
    const int32_t rc = sceHttpDeleteConnection(conn);
    if (rc < 0) WF_CONSOLE_DEBUG("sceHttpDeleteConnection() error: 0x%08X\n", static_cast<unsigned>(rc));
  }
  if (tmpl > 0) {
    const int32_t rc = sceHttpDeleteTemplate(tmpl);
    if (rc < 0) WF_CONSOLE_DEBUG("sceHttpDeleteTemplate() error: 0x%08X\n", static_cast<unsigned>(rc));
  }
  WF_CONSOLE_DEBUG("http_post rt%d\n", result);
  return result;
}

// ---- UploadManager ----

int UploadManager::uploadNetwork() {
  // The return value is 1 even when the queue dropped the record; PostNetWork itself tells the two
  // apart.
  WF_CONSOLE_DEBUG("Start upload network.\n");
  UploadHelper::getInstance()->PostNetWork();
  return 1;
}

int UploadManager::uploadError(const char* name, const char* reason, const char* stack) {
  UploadHelper::getInstance()->PostError(name, reason, stack);
  return 1;
}

}  // namespace Altocum::Wrenfall
