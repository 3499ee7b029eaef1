// The wire messages of the desktop edition under the names the rest of the
// SDK uses for them: WFPB plus the message name. The messages themselves are
// generated at build time from VessaPkg.proto (full runtime, descriptors and
// reflection); the console edition's are QRV_PB::... from VessaPkgLite.pb.h.
//
//   WFPBExceptionUploadPackage package;
//   WFPBExceptionUpload* record = package.add_list();
//   record->set_expuid(WFUtility::generateUUID());
//   std::string bytes = package.SerializeAsString();
//
// Accessors follow protobuf's C++ naming: lower-cased field names
// (`sbuffer()`, `set_sservantname()`, `uuid()`, `mutable_valuemap()`).
#pragma once

#include "report/schema/VessaPkg.pb.h"

using WFPBMemoryData = ::MemoryData;
using WFPBResponsePkg = ::ResponsePkg;
using WFPBRequestPkg = ::RequestPkg;
using WFPBUniPacket = ::UniPacket;
using WFPBUserInfoPackage = ::UserInfoPackage;
using WFPBUserInfoList = ::UserInfoList;
using WFPBSummaryInfo = ::SummaryInfo;
using WFPBAttachUpTime = ::AttachUpTime;
using WFPBMvtStrategy = ::MvtStrategy;
using WFPBMvtSecurity = ::MvtSecurity;
using WFPBAppSession = ::AppSession;
using WFPBAppInfo = ::AppInfo;
using WFPBAttachment = ::Attachment;
using WFPBExceptionUpload = ::ExceptionUpload;
using WFPBExceptionUploadPackage = ::ExceptionUploadPackage;
using WFPBUserInfoPackageLite = ::UserInfoPackageLite;
using WFPBUserInfoLiteList = ::UserInfoLiteList;

// The file all desktop messages belong to.
struct WFPBVessaPkgRoot {
  static const google::protobuf::FileDescriptor* FileDescriptor() { return ::UniPacket::descriptor()->file(); }
};
