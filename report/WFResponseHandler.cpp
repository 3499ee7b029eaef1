/*
 * Judges an HTTP answer, then copies what a decoded package carries into the current configuration
 * and the process-wide store. takeInAnswer() and takeInStrategy() read the same package
 * independently; each catches its own exceptions, so a failure ends that call but leaves earlier
 * writes in place. A strategy is checked and its enable flag settled before it is stored,
 * announced to observers and used to start attachment work, in that order. The state kept here is
 * an atomic flag that limits the background re-upload to one start per process, and the queue it
 * runs on.
 */
#include "report/WFResponseHandler.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>

#include <google/protobuf/text_format.h>

#include "attachment/WFAttachmentPolicy.h"
#include "foundation/WFConstants.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "report/VessaSerializer.h"
#include "report/WFAnswerBounds.h"

namespace {

constexpr char kRedacted[] = "<redacted>";
constexpr char kReuploadQueueName[] = "com.wrenfall.zmo.reupload";

std::atomic<bool> g_reuploadStarted{false};

// The caller builds the text before the switch is tested, so describing a message costs the same
// with debug logging off.
void debugLog(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

double nowSeconds() {
  using namespace std::chrono;
  // Keeps the fraction of a second, which then also shows up in the clock offset.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A value-map entry as the tolerant parsers read it; null when absent.
WFValue mapValue(const google::protobuf::Map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? WFValue() : WFValue(it->second);
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. The colon in the prefixes matters: "http:" does not match an address beginning with
// "https:".
bool hasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void persistSetting(WFStoreObject value, const char* key) {
  // No completion is passed, so a caller here does not learn of a failed write.
  WFStorager::sharedInstance().saveValue(std::move(value), key, /*persistence=*/true, nullptr);
}

std::string textForm(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  // Single-line output keeps a whole message within one log line.
  printer.SetSingleLineMode(true);
  printer.PrintToString(message, &text);
  return text;
}

// TRANSITIONAL: the store's mapped user key-value store is being added; until
// it is, the times live in the configuration and the settings only.
template <class Store>
void persistIntoUserKVStore(Store& store, const std::string& text, const char* key, const char* what) {
  // Captures only the pointer, and the store may call back later, so what has to be a string
  // literal or otherwise outlive the call.
  auto completion = [what](const std::optional<WFError>& error) {
    if (error) WFConstants::logError(std::string(" persist ") + what + " to mmap error: " + error->message);
  };
  // Compiles to nothing when the store type has no such method, and the text is then dropped. This
  // works only inside a template; in an ordinary function the missing member would be a compile
  // error.
  if constexpr (requires { store.useUserKVMmapPersistValue(WFStoreObject(), std::string(), completion); }) {
    store.useUserKVMmapPersistValue(WFStoreObject(text), std::string(key), completion);
  }
}

platform::DispatchQueuePtr reuploadQueue() {
  // The pointer is never deleted, so the queue is not torn down with the other statics at exit
  // while a re-upload may still be using it.
  static platform::DispatchQueuePtr* queue = new platform::DispatchQueuePtr(platform::DispatchQueue::create(kReuploadQueueName));
  return *queue;
}

}  // namespace

WFHTTPAnswerVerdict WFResponseHandler::judgeHTTPAnswer(const std::optional<std::string>& data,
                                                       const std::optional<WFURLResponse>& response) {
  if (!response) return WFHTTPAnswerVerdict::Invalid;
  // Missing data counts as length 0, so an answer without a body object can still be a quick
  // accept.
  const size_t received = data ? data->size() : 0;
  std::optional<std::string> nstat = response->valueForHTTPHeaderField("nstat");
  // Tested before the status code, which plays no part in a quick accept. With even one byte of
  // body, the answer has to pass the stricter test below.
  if (nstat && *nstat == "7" && received == 0) return WFHTTPAnswerVerdict::QuickAccept;
  // A body cut short must never be read as an answer: its length has to be
  // the one announced (an answer without one fails).
  if (response->statusCode == 200 && response->expectedContentLength >= 0 &&
      static_cast<uint64_t>(response->expectedContentLength) == received && received > 3) {
    // Announced 4 and received 4 gives Parse; announced 100 and received 60, or announced 3 and
    // received 3, is Invalid. A negative announced length means it is unknown and fails before the
    // cast to unsigned.
    return WFHTTPAnswerVerdict::Parse;
  }
  return WFHTTPAnswerVerdict::Invalid;
}

void WFResponseHandler::takeInAnswer(const WFPBResponsePkg& answer) {
  try {
    // One shared pointer is held for the whole call, so all values of an answer go into the same
    // configuration object. It may be null, and then only the store is written.
    std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();
    const auto& valueMap = answer.valuemap();

    // The value map gives seconds since 1970.
    const int64_t mapServerTime = WFValueParserSafeLongLong(mapValue(valueMap, "serverTime"), 0);
    // The offset is server minus device: server time 1000 against a local 990.5 gives 9.5, so a
    // positive value means that the device clock is behind.
    if (mapServerTime > 0 && config) config->setDelta(static_cast<double>(mapServerTime) - nowSeconds());

    if (valueMap.find("tmpSecretId") != valueMap.end() && config && WFAnswerBounds::credentialsFit(valueMap)) {
      // The whole value map is copied into a new constant map instead of changing the old one, so
      // whoever still holds the previous pointer keeps a consistent set of credentials.
      config->setZmoConfig(std::make_shared<const std::map<std::string, std::string>>(valueMap.begin(), valueMap.end()));
    }

    debugLog("---------------------> ResponsePkg: " + redactedDescription(answer));

    // The gateway is copied into the crash-time records and every session
    // record; the status is read with the settings at every start.
    if (WFAnswerBounds::textFits("gatewayIp", answer.gatewayip(), WFAnswerBounds::kGatewayIp)) {
      persistSetting(WFStoreObject(answer.gatewayip()), WFPersistentGatewayIP);
    }

    const int64_t serverTime = answer.servertime();
    if (serverTime > 0) {
      // Read once, so that the configuration, the key-value store and the stored difference all
      // describe the same moment. It is subtracted from the package's server time, so both have to
      // be in the same unit.
      const int64_t localTime = WFUtility::currentTs();
      if (config) {
        config->setServerTime(serverTime);
        config->setLocalTime(localTime);
      }
      WFStorager& store = WFStorager::sharedInstance();
      persistIntoUserKVStore(store, std::to_string(serverTime), WFTemporaryValueServerTimeKey, "serverTime");
      persistIntoUserKVStore(store, std::to_string(localTime), WFTemporaryValueLocalTimeKey, "localTime");
      // Both are read back as numbers; their difference fits in 64 bits for
      // any time the clock can give.
      persistSetting(WFStoreObject(serverTime - localTime), WFPersistentTimeDelta);
    }

    if (WFAnswerBounds::textFits("status", answer.status(), WFAnswerBounds::kStatus)) {
      WFStorager::sharedInstance().persistValue(WFStoreObject(answer.status()), WFPersistentResponseMessage);
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" take in answer failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" take in answer failed");
  }
}

std::optional<WFPBMvtStrategy> WFResponseHandler::takeInStrategy(const WFPBResponsePkg& answer) {
  try {
    // Answers to other commands end here before anything is written.
    if (answer.cmd() != WFStrategyResponseCMD) return std::nullopt;
    // An empty buffer is a strategy with every field at its default: the
    // server's way to switch the SDK off, so it is obeyed like any other.
    std::optional<WFPBMvtStrategy> decoded = VessaSerializer::strategyWithData(answer.sbuffer(), /*decode=*/true);
    // Both checks come before the first write, so a refused strategy reaches neither the store nor
    // the observers.
    if (!decoded || !WFAnswerBounds::strategyFits(*decoded)) return std::nullopt;
    auto strategy = std::make_shared<WFPBMvtStrategy>(std::move(*decoded));

    // The value map can only switch the strategy off, never on: enable true with the key set to
    // true becomes false, enable false stays false, and an absent key changes nothing.
    if (strategy->enable()) {
      strategy->set_enable(!WFValueParserSafeBool(mapValue(strategy->valuemap(), "KEY_WRENFALL_DISABLE"), false));
    }

    persistSetting(WFStoreObject(true), WFPropertyLatestStrategyGetSuccessfully);
    platform::NSLog("[Wrenfall][Info] strategy: " + redactedDescription(*strategy) +
                    ", enabel:" + (strategy->enable() ? "1" : "0"));

    WFStorager::sharedInstance().saveValue(WFStoreObject(strategy), WFPersistentStrategy, /*persistence=*/true,
                                           [](const std::optional<WFError>& error) {
                                             if (error) {
                                               WFConstants::logError(" storage remote strategy failed: " +
                                                                     error->message);
                                             } else {
                                               platform::NSLog("[Wrenfall][Info] storage remote strategy");
                                             }
                                           });
    persistSetting(WFStoreObject(strategy->strategylastupdatetime()), WFPersistentStrategyUpdateTime);
    // Each address is stored only with the scheme its key stands for. An empty or differently
    // prefixed address leaves the previously stored one in place.
    if (hasPrefix(strategy->url(), "http:")) persistSetting(WFStoreObject(strategy->url()), WFPersistentHTTPURL);
    if (hasPrefix(strategy->httpsurl(), "https:")) {
      persistSetting(WFStoreObject(strategy->httpsurl()), WFPersistentTLSURL);
    }
    if (hasPrefix(strategy->expurl(), "http:")) {
      persistSetting(WFStoreObject(strategy->expurl()), WFPersistentCrashHTTPURL);
    }
    if (hasPrefix(strategy->httpsexpurl(), "https:")) {
      persistSetting(WFStoreObject(strategy->httpsexpurl()), WFPersistentCrashTLSURL);
    }
    persistSetting(WFStoreObject(static_cast<int64_t>(strategy->eventrecordcount())), WFPersistentEventRecordCount);
    persistSetting(WFStoreObject(static_cast<int64_t>(strategy->eventtimeinterval())), WFPersistentEventTimeInterval);

    // Delivered synchronously: the manager applies the strategy on this
    // thread, before the report operation finishes.
    try {
      // The object is the message as a google::protobuf::Message pointer.
      const google::protobuf::Message* object = strategy.get();
      platform::NotificationCenter::defaultCenter().post(WFUpdateStrategyNotification, object,
                                                         WFValue{{"local", false}});
    } catch (const std::exception& e) {
      // Caught here and not by the outer handler, so that a failing observer does not keep the
      // attachment work below from starting or the strategy from being returned.
      WFConstants::logError(std::string(" strategy observer failed: ") + e.what());
    } catch (...) {
      WFConstants::logError(" strategy observer failed");
    }

    const int32_t count = reuploadFileCount(*strategy);
    std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();
    // The exchange stands last on purpose: it runs only when the other conditions hold, so a
    // strategy with count 0 or a configuration with uploads off does not use up the single start.
    // Of two threads arriving together, only one sees false.
    if (count > 0 && config && config->uploadUserAttchmeentFileEnabled() && !g_reuploadStarted.exchange(true)) {
      if (platform::DispatchQueuePtr queue = reuploadQueue()) {
        // The block runs after this function may have returned, so it takes count by value and
        // needs its own handlers; the outer ones no longer cover it.
        queue->async([count] {
          try {
            WFAttachmentPolicy::processZMOReuplad(count);
          } catch (const std::exception& e) {
            WFConstants::logError(std::string(" [ZMO] processZMOReuplad exception: ") + e.what());
          } catch (...) {
            WFConstants::logError(" [ZMO] processZMOReuplad exception");
          }
        });
      }
    }

    // Not tied to the once-per-process flag: this runs for each strategy taken in, on the calling
    // thread.
    WFAttachmentPolicy::processZMOSingleUploadWithStrategy(*strategy);
    // Returns a copy, so changes by the caller do not reach the object handed to the store.
    return *strategy;
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" take in strategy failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" take in strategy failed");
  }
  return std::nullopt;
}

int32_t WFResponseHandler::reuploadFileCount(const WFPBMvtStrategy& strategy) {
  int32_t count =
      WFValueParserSafeInt(mapValue(strategy.valuemap(), "IOS_KEY_CRASH_UPLOAD_ATTACHMENT_RETRY_FILE_NUM"), 1);
  if (count == 0) return 1;
  // Only a negative value gives 0, which takeInStrategy() reads as no re-upload: "-2" gives 0, "0"
  // gives 1 and "3" gives 3.
  return count < 0 ? 0 : count;
}

std::string WFResponseHandler::redactedDescription(const WFPBResponsePkg& answer) {
  // Redaction edits the message, so it works on a copy; the answer itself still has to deliver its
  // real values.
  WFPBResponsePkg copy = answer;
  for (const char* secret : {"tmpSecretId", "tmpSecretKey", "sessionToken"}) {
    // Looked up with find() so that an absent key stays absent in the text instead of being added
    // by the redaction.
    auto it = copy.mutable_valuemap()->find(secret);
    if (it != copy.mutable_valuemap()->end()) it->second = kRedacted;
  }
  // The strategy inside is enciphered; its length is all a reader can use.
  const size_t bufferSize = copy.sbuffer().size();
  copy.clear_sbuffer();
  return textForm(copy) + " sBuffer: " + std::to_string(bufferSize) + " bytes";
}

std::string WFResponseHandler::redactedDescription(const WFPBMvtStrategy& strategy) {
  WFPBMvtStrategy copy = strategy;
  // mutable_security() would create the sub-message if it were absent and so change the printed
  // text. Empty keys are left alone, which lets a reader tell an empty key from a hidden one.
  if (copy.has_security()) {
    if (!copy.security().enckey().empty()) copy.mutable_security()->set_enckey(kRedacted);
    if (!copy.security().encpubkey().empty()) copy.mutable_security()->set_encpubkey(kRedacted);
  }
  return textForm(copy);
}

void WFResponseHandler::resetReuploadStartedForTesting() { g_reuploadStarted.store(false); }
