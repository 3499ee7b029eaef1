// VessaSerializer: builds the body of every report request and reads the
// server's answers. A report message (or raw bytes) is gzipped into the
// `sBuffer` of a RequestPkg that names the command and identifies the
// application, device and session; the RequestPkg travels in a UniPacket.
// Answers are UniPackets whose ResponsePkg may carry a strategy, enciphered
// and gzipped.
//
//   std::optional<std::string> body = VessaSerializer::dataWithPBObject(&package, WFCrashRequestCMD);
//   std::optional<std::string> raw = VessaSerializer::dataWithPBObject(WFRawData{fileBytes}, WFMmapRequestCMD);
//   if (auto answer = VessaSerializer::responsePkgWithData(replyBody)) ... answer->result() ...
//   if (auto s = VessaSerializer::strategyWithData(answer->sbuffer(), true)) ...
//
// No body is built without a valid app id (1 to 50 characters in the store).
// Every text put into a desktop message leaves here as valid UTF-8 (bad bytes
// become U+FFFD): the server would refuse the whole package over one bad byte.
// All functions are stateless, thread-safe, run on the caller's thread and
// never throw; none is async-signal-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/WFError.h"
#include "report/schema/WFPBVessaPkg.h"

// Bytes sent as they are (a crash-record file, packed metric data).
struct WFRawData {
  std::string_view bytes;
};

// What a report carries: nothing, a wire message of either edition, or raw bytes.
using VessaObject = std::variant<std::monostate, const google::protobuf::MessageLite*, WFRawData>;

// Extra entries for the reserved map of a RequestPkg.
using VessaReserveInfo = std::map<std::string, std::string>;

class VessaSerializer {
 public:
  // A RequestPkg filled from the store, the device, application and network
  // records, the manager and the companion identifiers, its reserved map
  // extended (and overridden) by `reserveInfo`. nullopt without a valid app id.
  static std::optional<WFPBRequestPkg> requestPackageWithReserveInfo(const VessaReserveInfo* reserveInfo);

  // A new envelope with servant "MvtServer" and function "sync".
  static WFPBUniPacket uniPacket();

  // The serialized envelope around `object`: the gzip of the message's bytes
  // (or of the raw bytes) in `sBuffer`, the command derived from the message
  // class (641 UserInfoPackage, 631 ExceptionUploadPackage, 651 raw bytes, else
  // none), replaced by `cmd` when that is above 0. nullopt for no object or no
  // valid app id. The envelope itself is not compressed.
  static std::optional<std::string> dataWithPBObject(const VessaObject& object, const VessaReserveInfo* reserveInfo,
                                                     int32_t cmd);
  // The request body: a UserInfoLiteList is the bare gzip of its bytes (no
  // envelope; its command travels in a header); anything else as above
  // without reserve info.
  static std::optional<std::string> dataWithPBObject(const VessaObject& object, int32_t cmd);
  // As dataWithPBObject(object, nullptr, cmd) with the RequestPkg's `headers`
  // set to `httpHeaderInfo` (values as they are, not percent-encoded): the
  // TCP exchange has no HTTP headers of its own.
  static std::optional<std::string> dataWithPBObjectForTcp(const VessaObject& object, int32_t cmd,
                                                           const std::map<std::string, std::string>* httpHeaderInfo);

  // The answer of a reply body. nullopt for no data, bytes that are no
  // envelope, and an envelope without an answer (which accepts nothing).
  static std::optional<WFPBResponsePkg> responsePkgWithData(const std::optional<std::string>& data);

  // The strategy in `data` (an answer's `sBuffer`), deciphered and gunzipped
  // first when `decode`. Empty bytes are a strategy with every field at its
  // default; nullopt for no data or bytes that are no strategy.
  static std::optional<WFPBMvtStrategy> strategyWithData(const std::optional<std::string>& data, bool decode);

  // Gzip of `data`; on failure the data unchanged (sent uncompressed rather
  // than not at all), with the error handed out.
  static std::string encode(std::string_view data, std::optional<WFError>* error = nullptr);
  // Deciphered (with the build's strategy key) and gunzipped `data`. Input
  // that does not decipher is gunzipped as it is; when gunzip fails the input
  // comes back as received, with the gunzip error handed out.
  static std::string decode(std::string_view data, std::optional<WFError>* error = nullptr);

  // The DES key of strategy answers (a build setting).
  static std::string_view strategyKey();

  // Replaces invalid UTF-8 in every string field, map key and value and
  // repeated string of the message and its sub-messages. Returns whether
  // anything was replaced.
  static bool makeStringFieldsValidUTF8(google::protobuf::Message* message);
  static bool hasInvalidUTF8(const google::protobuf::Message& message);

  // A process-wide instance; nothing needs one.
  static VessaSerializer& defaultSerializer();

 private:
  VessaSerializer() = default;
};
