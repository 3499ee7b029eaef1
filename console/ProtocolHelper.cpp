/*
 * Turns the agent's info record and the details of one event into the protobuf messages of an
 * upload. The start or exception package is built first; its serialized bytes then go through
 * encode2RequestPkg into the request, and encode2SendDatas names the envelope around it. An
 * exception record also gathers key/values, kept log lines and the tail of the game's log file on
 * the way. The builders keep no state of their own between calls: what they need comes in through
 * the arguments or is fetched while they run.
 */
#include "console/ProtocolHelper.h"

#include <algorithm>
#include <memory>
#include <new>

#include "console/console_debug.h"
#include "console/console_utf8.h"
#include "console/native_kv_list.h"
#include "console/native_log.h"
#include "platform/ps4/kernel.h"
#include "platform/utf8_repair.h"

namespace Altocum::Wrenfall {
namespace {

using namespace platform::ps4;

// In bytes. It is both the seek distance from the end and the cap on what is read, so the two
// limits agree.
constexpr int64_t kCustomAttachmentMax = 1048576;
constexpr size_t kReadChunk = 65536;

std::string text(const char* field) { return platform::validUTF8(field); }

// The tail of the game's own log file, at most its last 1 MiB, as the
// attachment "custom_attachment.bin"; nothing when the file cannot be read.
void appendCustomAttachment(QRV_PB::ExceptionUpload* record, const std::string& path) {
  // No path means no log file was named, so no open is tried.
  if (path.empty()) return;
  const int32_t fd = sceKernelOpen(path.c_str(), SCE_KERNEL_O_RDONLY, 0);
  if (fd < 0) return;
  SceKernelStat status{};
  // The size decides whether to seek, so without it the file is left out. From the open onwards
  // every way out has to close fd.
  if (sceKernelFstat(fd, &status) < 0) {
    sceKernelClose(fd);
    return;
  }
  WF_CONSOLE_DEBUG("Read Log File %d %ld %s \n", fd, static_cast<long>(status.st_size), path.c_str());
  // Files up to the cap are read from the start. One of 1048577 bytes is read from offset 1 and
  // loses only its first byte.
  if (status.st_size > kCustomAttachmentMax) sceKernelLseek(fd, -kCustomAttachmentMax, SCE_KERNEL_SEEK_END);
  // Added only once the file is open and its size known: an unreadable file leaves no entry, an
  // empty one leaves an entry with empty data.
  QRV_PB::Attachment* attachment = record->add_attaches();
  attachment->set_type(1);
  attachment->set_filename("custom_attachment.bin");
  // When memory is short chunk is null, the loop is skipped and fd is still closed below.
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kReadChunk]);
  std::string* data = attachment->mutable_data();
  // A file that grows while it is read still gives at most 1 MiB.
  while (chunk && data->size() < static_cast<size_t>(kCustomAttachmentMax)) {
    // The last read is cut to the room left: with 1000000 bytes held after short reads, 48576 are
    // asked for instead of 65536.
    const size_t want = std::min(kReadChunk, static_cast<size_t>(kCustomAttachmentMax) - data->size());
    const int64_t n = sceKernelRead(fd, chunk.get(), want);
    // Zero is the end of the file, a negative value an error; what was read before is kept in both
    // cases.
    if (n <= 0) break;
    WF_CONSOLE_DEBUG("Read Log File length %ld  \n", static_cast<long>(n));
    data->append(chunk.get(), static_cast<size_t>(n));
  }
  sceKernelClose(fd);
}

}  // namespace

QRV_PB::SummaryInfo ProtocolHelper::encodeSummaryInfo(const common_info& info) {
  QRV_PB::SummaryInfo summary;
  summary.set_userid(text(info.userId));
  return summary;
}

// The single list entry gets its start time and nothing else; the user id is filled in only by
// encodeSummaryInfo.
QRV_PB::UserInfoPackage ProtocolHelper::encodeUserInfoPackage(int type, const common_info& info) {
  QRV_PB::UserInfoPackage package;
  package.set_type(type);
  package.set_procename(text(info.processName));
  package.set_deviceid(text(info.deviceId));
  package.add_list()->set_starttime(info.launchTime);
  return package;
}

int ProtocolHelper::encode2RequestPkg(int cmd, const char* data, unsigned long length, QRV_PB::RequestPkg* request,
                                      const common_info& info) {
  request->set_platformid(info.platformId);
  request->set_prodid(text(info.appId));
  request->set_bundleid(text(info.bundleId));
  request->set_version(text(info.appVersion));
  request->set_channel(text(info.bundleId));
  request->set_sdkver(text(info.sdkVer));
  request->set_cmd(cmd);
  // Built with an explicit length because serialized bytes may contain zeros. A null pointer gives
  // an empty field whatever the length says.
  request->set_sbuffer(data ? std::string(data, length) : std::string());
  request->set_model(text(info.model));
  request->set_osver("NA");
  request->set_sessionid(text(info.sessionId));
  request->set_deviceid(text(info.deviceId));
  return 1;
}

QRV_PB::ExceptionUpload ProtocolHelper::encodeExceptionUpload(const std::string& name, const std::string& message,
                                                              const std::string& stack, bool inBackground,
                                                              const common_info& info) {
  // The time of building, on the worker; the request's uploadtime is instead the time the record
  // was queued.
  const int64_t now = getCurTimeSec();
  WF_CONSOLE_DEBUG("expName is %s\n", name.c_str());
  WF_CONSOLE_DEBUG("Crash Time is %ld\n", static_cast<long>(now));
  WF_CONSOLE_DEBUG("userid is %s\n", info.userId);
  WF_CONSOLE_DEBUG("appversion is %s\n", info.appVersion);
  QRV_PB::ExceptionUpload record;
  record.set_type("104");
  // Seconds to milliseconds: 1700000123 becomes 1700000123000.
  record.set_crashtime(now * 1000);
  record.set_expname(platform::validUTF8(name));
  record.set_expaddr("0");
  record.set_expmessage(platform::validUTF8(message));
  record.set_callstack(platform::validUTF8(stack));
  record.set_userid(text(info.userId));
  record.set_deviceid(text(info.deviceId));
  // MakeUniPacket reads this id back as the aid of the request URL, so both name the same record.
  record.set_expuid(GetUUid());
  auto* values = record.mutable_valuemap();
  values->insert({"A36", inBackground ? "true" : "false"});
  values->insert({"A18", std::to_string(info.launchTime)});
  getNativeKeyValueList(values);
  record.set_crashthread("unkonwn");
  record.set_gatewayip("0.0.0.0");
  // The kept lines go in before the game's file, so when there are any they are attachment 0 and
  // the file is attachment 1.
  getNativeLog(&record);
  WF_CONSOLE_DEBUG("attachment size %d", record.attaches_size());
  appendCustomAttachment(&record, info.logPath);
  WF_CONSOLE_DEBUG("attachment size %d", record.attaches_size());
  return record;
}

QRV_PB::ExceptionUploadPackage ProtocolHelper::encodeExceptionUploadPackage(const std::string& name,
                                                                            const std::string& message,
                                                                            const std::string& stack,
                                                                            bool inBackground,
                                                                            const common_info& info) {
  // Exactly one record per package; MakeUniPacket relies on that when it reads list(0).
  QRV_PB::ExceptionUploadPackage package;
  *package.add_list() = encodeExceptionUpload(name, message, stack, inBackground, info);
  return package;
}

int ProtocolHelper::encode2SendDatas(QRV_PB::UniPacket* packet) {
  packet->set_encodename("utf-8");
  packet->set_irequestid(1);
  packet->set_sservantname(SERVER_NAME);
  packet->set_sfuncname(FUN_NAME);
  // A request filled in earlier is left as it is, so this may run after encode2RequestPkg.
  packet->mutable_request();
  WF_CONSOLE_DEBUG("encode2SendDatas successful");
  return 1;
}

}  // namespace Altocum::Wrenfall
