// Builders of the console packets in the console variant of the wire schema
// (package QRV_PB): the start record (command 840, a UserInfoPackage) and the
// exception record (command 830, an ExceptionUploadPackage with one
// ExceptionUpload carrying the game's key/values and log lines), wrapped in a
// RequestPkg inside a UniPacket. The inner message stays plain; the uploader
// gzips the whole packet. Every string field holds valid UTF-8 (bad bytes of
// the game's texts become U+FFFD).
//
//   common_info info = snapshotCommonInfo();
//   QRV_PB::ExceptionUploadPackage p =
//       ProtocolHelper::encodeExceptionUploadPackage("E", "why", "stack", false, info);
//
// Run on the upload worker. Each builder reads the info record it is given,
// by default a fresh snapshot. Not async-signal-safe.
#pragma once

#include <string>

#include "console/WrenfallAgent.h"
#include "report/schema/VessaPkgLite.pb.h"

namespace Altocum::Wrenfall {

class ProtocolHelper {
 public:
  static QRV_PB::UserInfoPackage encodeUserInfoPackage(int type, const common_info& info = snapshotCommonInfo());
  // Fills the header fields but uploadTime and networkType; copies the data
  // into sBuffer. Returns 1.
  static int encode2RequestPkg(int cmd, const char* data, unsigned long length, QRV_PB::RequestPkg* request,
                               const common_info& info = snapshotCommonInfo());
  static QRV_PB::ExceptionUploadPackage encodeExceptionUploadPackage(
      const std::string& name, const std::string& message, const std::string& stack, bool inBackground,
      const common_info& info = snapshotCommonInfo());
  static QRV_PB::ExceptionUpload encodeExceptionUpload(const std::string& name, const std::string& message,
                                                       const std::string& stack, bool inBackground,
                                                       const common_info& info = snapshotCommonInfo());
  // The envelope names; creates `request` when absent. Returns 1.
  static int encode2SendDatas(QRV_PB::UniPacket* packet);
  static QRV_PB::SummaryInfo encodeSummaryInfo(const common_info& info = snapshotCommonInfo());
};

}  // namespace Altocum::Wrenfall
