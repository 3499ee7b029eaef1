/*
 * Turns report objects into request bodies and reply bodies into answers and strategies. On the
 * way out, a message is serialized with its texts repaired, gzipped into a request package filled
 * from the store, settings and envelope sources, and wrapped in an envelope whose own texts are
 * repaired last. On the way in, an envelope gives up its response, whose payload can then be
 * deciphered, gunzipped and parsed as a strategy. The functions that return an optional log a
 * std::exception and give nullopt, while encode and decode fall back to their input.
 */
#include "report/VessaSerializer.h"

#include <time.h>

#include <exception>
#include <memory>
#include <typeinfo>

#include "foundation/WFConstants.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/system_info.h"
#include "platform/utf8_repair.h"
#include "wrenfall/platform/value.h"
#include "WFBuildSettings.h"
#include "report/VessaEnvelopeSources.h"
#include "report/WFGZip.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageLite;
using google::protobuf::Reflection;

// Compared with UTF-16 units, not bytes: an id of 50 three-byte characters takes 150 bytes and
// still passes, while 51 ASCII letters are refused.
constexpr size_t kMaxAppIdLength = 50;

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

// The app id's length as the platform counts characters (UTF-16 code units).
size_t utf16Length(std::string_view text) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len;
    if (!platform::utf8Decode(text, pos, &cp, &len)) {
      // A byte that begins no well-formed sequence counts as one unit, just as the single U+FFFD
      // that would replace it. Stepping one byte on keeps the loop moving.
      ++units;
      ++pos;
      continue;
    }
    // Code points from U+10000 up take a surrogate pair: "a" followed by U+1F600 is 5 bytes and
    // counts 1 + 2 = 3 units.
    units += cp >= 0x10000 ? 2 : 1;
    pos += len;
  }
  return units;
}

std::string mapDescription(const google::protobuf::Map<std::string, std::string>& map) {
  WFValue v = WFValue::object();
  for (const auto& [key, value] : map) v[key] = value;
  // The map reaches this point before its texts are repaired. Bad bytes are replaced here because
  // an exception would end in the caller's catch and cost the whole request package for a log
  // line.
  return v.dump(-1, ' ', false, WFValue::error_handler_t::replace);
}

struct TimeZoneInfo {
  std::string abbreviation;
  std::string name;
  // Seconds east of UTC with daylight saving included, so 7200 for a zone two hours ahead.
  int32_t secondsFromGMT = 0;
};

TimeZoneInfo systemTimeZone() {
  TimeZoneInfo info;
  // localtime_r need not read the time zone settings itself, so they are loaded first.
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  // If the conversion fails, the abbreviation stays empty and the offset 0; the zone name is still
  // filled in below.
  if (localtime_r(&now, &local)) {
    if (local.tm_zone) info.abbreviation = local.tm_zone;
    info.secondsFromGMT = static_cast<int32_t>(local.tm_gmtoff);
  }
  info.name = platform::systemTimeZoneName();
  return info;
}

// Walks every string of the message tree; `fix` replaces bad bytes in place,
// otherwise the walk stops at the first bad string. Map fields are visited
// through their entry messages, which the runtime folds back into the map.
bool walkStrings(const Message& message, Message* fix) {
  // When repairing, callers pass the same message as `message` and `fix`, so a field or index read
  // through one is the one written through the other.
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  bool found = false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Bytes fields share the C++ string type but are left out on purpose: they may hold binary
    // data, which replacing bytes would corrupt.
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          const std::string& s = reflection->GetRepeatedStringReference(message, field, j, &scratch);
          if (platform::isValidUTF8(s)) continue;
          found = true;
          if (!fix) return true;
          // `s` may refer to the very string being replaced; validUTF8 builds a separate string
          // before the setter overwrites it.
          fix->GetReflection()->SetRepeatedString(fix, field, j, platform::validUTF8(s));
        }
      } else {
        const std::string& s = reflection->GetStringReference(message, field, &scratch);
        if (platform::isValidUTF8(s)) continue;
        found = true;
        if (!fix) return true;
        fix->GetReflection()->SetString(fix, field, platform::validUTF8(s));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          if (!fix) {
            if (walkStrings(reflection->GetRepeatedMessage(message, field, j), nullptr)) return true;
            continue;
          }
          // A read-only walk goes first, so a mutable child is requested only where something must
          // be replaced and clean elements stay untouched.
          if (!walkStrings(reflection->GetRepeatedMessage(message, field, j), nullptr)) continue;
          Message* child = fix->GetReflection()->MutableRepeatedMessage(fix, field, j);
          // The walk must stand left of the ||. With `found` first, short-circuiting would skip
          // the repair of each bad element after the first.
          found = walkStrings(*child, child) || found;
        }
      } else if (reflection->HasField(message, field)) {
        // Reached only for a sub-message that is present. An absent one reads as its default
        // instance, and descending into those would not end for a type that contains itself.
        if (!walkStrings(reflection->GetMessage(message, field), nullptr)) continue;
        found = true;
        if (!fix) return true;
        Message* child = fix->GetReflection()->MutableMessage(fix, field);
        walkStrings(*child, child);
      }
    }
  }
  return found;
}

// The message's bytes with every text made valid UTF-8 first (desktop
// messages; the lite runtime has no reflection to walk).
std::optional<std::string> serializedBytes(const MessageLite& object) {
  std::string bytes;
  // A lite message fails the cast and is serialized below with its strings as they are. A desktop
  // message without bad strings also skips the copy.
  if (const auto* message = dynamic_cast<const Message*>(&object); message && walkStrings(*message, nullptr)) {
    // The caller's message is const, so the repair works on a copy. New() on the instance gives
    // the same concrete class, which the copy needs.
    std::unique_ptr<Message> copy(message->New());
    copy->CopyFrom(*message);
    walkStrings(*copy, copy.get());
    if (debugLog()) platform::NSLog("[Wrenfall][Debug] replaced invalid UTF-8 in " + message->GetTypeName());
    if (!copy->SerializeToString(&bytes)) return std::nullopt;
    return bytes;
  }
  if (!object.SerializeToString(&bytes)) return std::nullopt;
  return bytes;
}

// Common path of the public builders, which supply the exception handling. The object may be a
// message or raw bytes; an empty variant or a null message pointer yields nullopt.
std::optional<std::string> buildEnvelope(const VessaObject& object, const VessaReserveInfo* reserveInfo, int32_t cmd,
                                         const std::map<std::string, std::string>* headers) {
  if (std::holds_alternative<std::monostate>(object)) return std::nullopt;
  const MessageLite* message = nullptr;
  if (const auto* m = std::get_if<const MessageLite*>(&object)) {
    message = *m;
    if (!message) return std::nullopt;
  }
  // Built before the payload, so a missing or overlong app id stops the request before any
  // serializing or compressing is done.
  std::optional<WFPBRequestPkg> package = VessaSerializer::requestPackageWithReserveInfo(reserveInfo);
  if (!package) return std::nullopt;
  if (message) {
    std::optional<std::string> bytes = serializedBytes(*message);
    if (!bytes) {
      WFConstants::logError(" VessaSerializer cannot serialize " + message->GetTypeName());
      return std::nullopt;
    }
    package->set_sbuffer(VessaSerializer::encode(*bytes));
    // Exactly these classes: another edition's message of the same name gets
    // no derived command.
    if (typeid(*message) == typeid(WFPBUserInfoPackage)) package->set_cmd(WFAnalyticRequestCMD);
    if (typeid(*message) == typeid(WFPBExceptionUploadPackage)) package->set_cmd(WFCrashRequestCMD);
  } else {
    package->set_sbuffer(VessaSerializer::encode(std::get<WFRawData>(object).bytes));
    package->set_cmd(WFMmapRequestCMD);
  }
  // Runs after the derived command so that it can replace it: an exception package with `cmd` 0
  // keeps WFCrashRequestCMD, with `cmd` 700 it goes out as 700. A message of another class with
  // `cmd` 0 leaves the command unset.
  if (cmd > 0) package->set_cmd(cmd);
  if (headers) {
    // Header values go in before the envelope is repaired below; added later, they would miss the
    // UTF-8 check.
    for (const auto& [name, value] : *headers) (*package->mutable_headers())[name] = value;
  }
  WFPBUniPacket envelope = VessaSerializer::uniPacket();
  *envelope.mutable_request() = std::move(*package);
  // Texts of the envelope itself (reserve info, header values, store values).
  VessaSerializer::makeStringFieldsValidUTF8(&envelope);
  if (debugLog()) platform::NSLog("[Wrenfall][Debug] start requestPkg " + envelope.request().ShortDebugString() + " ");
  std::string out;
  if (!envelope.SerializeToString(&out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<WFPBRequestPkg> VessaSerializer::requestPackageWithReserveInfo(const VessaReserveInfo* reserveInfo) {
  try {
    WFStorager& store = WFStorager::sharedInstance();
    const std::string appId = store.fetchStringForKey(WFTemporaryValueAppId);
    if (appId.empty() || utf16Length(appId) > kMaxAppIdLength) {
      if (debugLog()) platform::NSLog("[Wrenfall][Debug] appid invalid, will not request, appid: " + appId);
      return std::nullopt;
    }
    // One snapshot serves the whole package, so its application, device and network values come
    // from a single provider call.
    const VessaEnvelopeSources sources = VessaCurrentEnvelopeSources();
    WFReportSettings& settings = WFReportSettings::current();

    WFPBRequestPkg package;
    package.set_platformid(4);
    package.set_prodid(appId);
    package.set_bundleid(sources.bundleIdentifier);
    package.set_version(sources.fullVersion);
    package.set_channel(sources.customdChannel.value_or(""));
    package.set_sdkver(settings.sdkVersion());
    package.set_model(sources.model);
    package.set_osver(sources.fullSysVer);
    package.set_cpu(sources.cpuBrand.value_or(""));

    // A reference into `package`, used for all entries below; it is valid only while the package
    // stays in place.
    auto& reserved = *package.mutable_reserved();
    reserved[WFPropertyHardwareFingerPrint] = sources.fingerPrint;
    const std::string userId = store.fetchStringForKey(WFTemporaryValueUserId);
    reserved[WFPropertyUSERID] = userId.empty() ? "Unknown" : userId;
    reserved[WFPropertyIsDevelopmentDevice] = sources.isDevDevice ? "1" : "0";
    const bool firstInstallation =
        WFValueParserSafeBool(store.fetchValueForKey(WFTemporaryValueIsFirstTimeInstallation).value(), false);
    reserved[WFPropertyIsFirstInstallation] = firstInstallation ? "1" : "0";
    reserved[WFPropertyAppBuildNumber] = sources.build.value_or("");
    reserved[WFPropertyApplicationName] = sources.appName;
    // The trace id falls back in two steps: the one from the settings, else the vfdi of the
    // sources, else an empty string.
    reserved[WFPropertyTraceUUID] = settings.traceUUID().value_or(sources.vfdi.value_or(""));
    reserved[WFPropertySessionUUID] = settings.sessionUUID().value_or("");
    reserved[WFPropertyMatchUUID] = settings.matchUUID().value_or("");
    reserved[WFPropertyStrategyInfos] = settings.strategyValueMapJSONString();
    reserved[WFPropertyCheckedChannel] = sources.checkedChannel.value_or("");
    reserved[WFPropertyNetworkClass] = sources.networkTypeName.value_or("");
    // Stays empty when the config, its zmo map or the "bucket" key is absent; the entry is written
    // either way.
    std::string bucket;
    if (auto config = settings.config()) {
      if (auto zmo = config->zmoConfig()) {
        if (auto it = zmo->find("bucket"); it != zmo->end()) bucket = it->second;
      }
    }
    reserved[WFPropertySdkBucket] = bucket;
    // Logged before the caller's entries are merged, so this line shows the built-in values, not
    // the overrides.
    if (debugLog()) platform::NSLog("[Wrenfall][Debug] WFPBRequestPkg.reserved:  " + mapDescription(reserved));
    if (reserveInfo) {
      // Must come after the built-in entries: assignment by key lets the caller replace one, such
      // as WFPropertyUSERID, as well as add new ones.
      for (const auto& [key, value] : *reserveInfo) reserved[key] = value;
    }

    package.set_sessionid(store.fetchStringForKey(WFTemporaryValueSessionID));
    // Only a stored number is used. A value of another type, even a string of digits, is sent as
    // 0.
    const WFValue strategyTime = store.fetchValueForKey(WFPersistentStrategyUpdateTime).value();
    package.set_strategylastupdatetime(strategyTime.is_number() ? WFValueParserSafeLongLong(strategyTime, 0) : 0);
    package.set_sdkid("com.wrenfall.wrenfall");
    package.set_deviceid(sources.deviceIdentifier);
    package.set_apn(sources.networkAPN);
    package.set_networktype("Unknown");
    package.set_idfv(sources.vfdi.value_or(""));
    package.set_serverenv(store.fetchStringForKey(WFServerEnv));
    const TimeZoneInfo zone = systemTimeZone();
    package.set_timezoneabbreviation(zone.abbreviation);
    package.set_timezonename(zone.name);
    package.set_timezoneseconds(zone.secondsFromGMT);
    return package;
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" VessaSerializer cannot build the request package: ") + e.what());
    return std::nullopt;
  }
}

WFPBUniPacket VessaSerializer::uniPacket() {
  WFPBUniPacket envelope;
  envelope.set_sservantname("MvtServer");
  envelope.set_sfuncname("sync");
  return envelope;
}

std::optional<std::string> VessaSerializer::dataWithPBObject(const VessaObject& object,
                                                             const VessaReserveInfo* reserveInfo, int32_t cmd) {
  try {
    return buildEnvelope(object, reserveInfo, cmd, nullptr);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" VessaSerializer failed: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> VessaSerializer::dataWithPBObject(const VessaObject& object, int32_t cmd) {
  try {
    // Checks that the variant holds a message, that the pointer is not null and that the class
    // matches exactly. A null pointer therefore falls through to buildEnvelope, which refuses it.
    // `cmd` has no effect on the bare gzip path.
    if (const auto* m = std::get_if<const MessageLite*>(&object); m && *m && typeid(**m) == typeid(WFPBUserInfoLiteList)) {
      std::optional<std::string> bytes = serializedBytes(**m);
      if (!bytes) return std::nullopt;
      return encode(*bytes);
    }
    return buildEnvelope(object, nullptr, cmd, nullptr);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" VessaSerializer failed: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> VessaSerializer::dataWithPBObjectForTcp(
    const VessaObject& object, int32_t cmd, const std::map<std::string, std::string>* httpHeaderInfo) {
  try {
    // Unlike the two-argument form, a WFPBUserInfoLiteList is wrapped in an envelope here too. Its
    // class has no derived command, so it carries one only when `cmd` is above 0.
    return buildEnvelope(object, nullptr, cmd, httpHeaderInfo);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" VessaSerializer failed: ") + e.what());
    return std::nullopt;
  }
}

std::optional<WFPBResponsePkg> VessaSerializer::responsePkgWithData(const std::optional<std::string>& data) {
  try {
    if (!data) return std::nullopt;
    WFPBUniPacket envelope;
    // Parsing alone does not prove there is an answer: protobuf can read zero bytes as a message
    // with no field set, hence the has_response test that follows.
    if (!envelope.ParseFromString(*data)) {
      WFConstants::logError(" answer is no envelope (" + std::to_string(data->size()) + " bytes)");
      return std::nullopt;
    }
    // An envelope without an answer accepts nothing: reading it as an answer
    // with every field at zero would count as "result 0, accepted" and delete
    // a report the server never took.
    if (!envelope.has_response()) {
      WFConstants::logError(" answer envelope carries no response");
      return std::nullopt;
    }
    // Moves the response out of the local envelope, which is discarded anyway, and so avoids
    // copying its payload.
    return std::move(*envelope.mutable_response());
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" VessaSerializer cannot read the answer: ") + e.what());
    return std::nullopt;
  }
}

std::optional<WFPBMvtStrategy> VessaSerializer::strategyWithData(const std::optional<std::string>& data, bool decodeFirst) {
  try {
    if (!data) return std::nullopt;
    WFPBMvtStrategy strategy;
    // decode reports no failure through its result: it may hand back the input unchanged. The
    // parse is what decides whether the bytes are a strategy, and data that arrives already plain
    // can still be read with `decodeFirst` set.
    const bool parsed = decodeFirst ? strategy.ParseFromString(decode(*data)) : strategy.ParseFromString(*data);
    if (!parsed) {
      // The size logged is that of the data as received, not after deciphering and gunzipping.
      WFConstants::logError(" strategy data cannot be read (" + std::to_string(data->size()) + " bytes)");
      return std::nullopt;
    }
    return strategy;
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" VessaSerializer cannot read the strategy: ") + e.what());
    return std::nullopt;
  }
}

// The result does not show whether compression worked; a caller that needs to know must pass
// `error`. buildEnvelope passes none and sends whatever comes back.
std::string VessaSerializer::encode(std::string_view data, std::optional<WFError>* error) {
  try {
    if (std::optional<std::string> gz = wf_dataByGZipCompressingWithError(data, error)) return std::move(*gz);
  } catch (const std::exception& e) {
    // An exception is reported with code -1 and its text, then the function goes on to return the
    // input like any other failure.
    if (error) *error = WFError{WrenfallErrorDomain, -1, e.what()};
  }
  return std::string(data);
}

std::string VessaSerializer::decode(std::string_view data, std::optional<WFError>* error) {
  try {
    // Undoes the layers from the outside in: the cipher first, then the gzip.
    const std::optional<std::string> clear = wf_dataByDECryptDESWithKey(data, strategyKey());
    // `packed` is only a view, into `clear` or into the caller's data, so `clear` has to live
    // until the gunzip is done.
    const std::string_view packed = clear ? std::string_view(*clear) : data;
    if (std::optional<std::string> plain = wf_dataByGZipDecompressingDataWithError(packed, error)) return std::move(*plain);
  } catch (const std::exception& e) {
    if (error) *error = WFError{WrenfallErrorDomain, -1, e.what()};
  }
  return std::string(data);
}

std::string_view VessaSerializer::strategyKey() { return kWFStrategyDESKey; }

bool VessaSerializer::makeStringFieldsValidUTF8(google::protobuf::Message* message) {
  if (!message) return false;
  // The message is both the one read and the one changed, so the caller must not use it from
  // another thread meanwhile.
  return walkStrings(*message, message);
}

bool VessaSerializer::hasInvalidUTF8(const google::protobuf::Message& message) {
  // Without a target the walk changes nothing and stops at the first bad string.
  return walkStrings(message, nullptr);
}

VessaSerializer& VessaSerializer::defaultSerializer() {
  // Not deleted, so references handed out stay valid during static destruction at exit.
  static VessaSerializer* serializer = new VessaSerializer;
  return *serializer;
}
