/*
 * Wraps a metric or diagnostic payload in a JSON document with facts about the device and the
 * previous run, then hands the stored result on for reporting. A factory function stores the
 * payload, contentData() builds the text, and completionWithPath() takes the path under which it
 * was persisted and queues a WFMetricReportOperation for it. The memory figures come from the
 * newest sample in the saved history. Failures while building the document are caught and logged,
 * and give nullopt instead of an exception.
 */
#include "report/WFMetricPersistentOperation.h"

#include <cmath>
#include <exception>

#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFServices.h"
#include "foundation/WFStorager.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "report/WFMetricReportOperation.h"
#include "report/WFReprotQueueManager.h"

namespace {

using Document = nlohmann::ordered_json;

// A null payload leaves the field unset, and contentData() relies on that to tell that there is
// nothing to write.
void keepUnlessNull(WFValue& payload, std::optional<WFValue>& field) {
  if (!payload.is_null()) field = std::move(payload);
}

// What a platform JSON writer refuses although the value can hold it.
bool writableAsJSON(const WFValue& v, std::string* why) {
  // dump() would write NaN or infinity as null without complaint, so the value would be lost
  // silently; checking first turns that into a logged failure.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    *why = "invalid number (NaN or infinity) in JSON write";
    return false;
  }
  if (v.is_binary()) {
    *why = "invalid type (binary data) in JSON write";
    return false;
  }
  // Descends through arrays and objects (iterating an object yields its values) and stops at the
  // first offender, so `why` describes that one.
  if (v.is_structured()) {
    for (const WFValue& child : v) {
      if (!writableAsJSON(child, why)) return false;
    }
  }
  return true;
}

// For log lines only: the placeholder keeps an unset id distinguishable from an empty one, whereas
// the document writes "" for both.
std::string textOr(const std::optional<std::string>& v, const char* none) { return v ? *v : std::string(none); }

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

// The samples of the previous run, as the configuration keeps them.
WFValue memoryHistory() {
  // The configuration decides which store is read, and V2 wins when both switches are on. There is
  // no falling back: with V2 on and the service or its samples missing, the result is a null
  // value, which getLastMemorySampleInfo() treats as no history.
  std::shared_ptr<WFSDKConfig> config = WFReportSettings::current().config();
  WFStorager& store = WFStorager::sharedInstance();
  if (config && config->mmapKetValuePersistenceV2Enabled()) {
    auto storage = WFServiceNamed<WFLastSessionMemonyInfos>("WFMemonyInfoStorage");
    std::optional<WFValue> samples = storage ? storage->loadLastSessionMemonyInfos() : std::nullopt;
    return samples ? *samples : WFValue();
  }
  if (config && config->mmapKetValuePersistenceEnabled()) {
    return store.fetchValueInMemorySampleMmapForKey(WFPersistentAppMemoryInfo).value();
  }
  return store.fetchValueForKey(WFPersistentAppMemoryInfo).value();
}

// Clamping matters because the results are cast to uint64_t later: -1 would become
// 18446744073709551615. The 0 used instead makes contentData() leave the field out.
int64_t nonNegative(const WFValue& v) {
  const int64_t n = WFValueParserSafeLongLong(v, 0);
  return n < 0 ? 0 : n;
}

}  // namespace

std::shared_ptr<WFMetricPersistentOperation> WFMetricPersistentOperation::initWithMetricPayload(WFValue payload) {
  std::shared_ptr<WFMetricPersistentOperation> op(new WFMetricPersistentOperation);
  keepUnlessNull(payload, op->metricPayload_);
  return op;
}

std::shared_ptr<WFMetricPersistentOperation> WFMetricPersistentOperation::initWithMetricDiagnosticPayload(
    WFValue payload) {
  std::shared_ptr<WFMetricPersistentOperation> op(new WFMetricPersistentOperation);
  keepUnlessNull(payload, op->diagnosticPayload_);
  return op;
}

std::shared_ptr<WFMetricPersistentOperation> WFMetricPersistentOperation::initWithModernMetricDiagnosticPayload(
    WFValue payload) {
  // Shares the other factory's storage, so the payload lands in the same field; the flag only adds
  // "diagnosticApi" to the document. With a null payload the flag has no effect, as contentData()
  // stops first.
  std::shared_ptr<WFMetricPersistentOperation> op = initWithMetricDiagnosticPayload(std::move(payload));
  op->modernDiagnostic_ = true;
  return op;
}

int32_t WFMetricPersistentOperation::CMD() { return WFMetricRequestCMD; }

// Picks the sample with the highest M09. Since best starts at 0, samples whose time is zero,
// negative or unreadable are never picked, and with none picked all four results are 0. Example:
// times 100 (M32 = 50), 90 and 200 (no M32) give timestamp 200 and footprint 50; the 90 is
// skipped.
WFValue WFMetricPersistentOperation::getLastMemorySampleInfo() {
  int64_t best = 0;
  int64_t footprint = 0;
  int64_t total = 0;
  int64_t launch = 0;
  const WFValue history = memoryHistory();
  if (history.is_array()) {
    for (const WFValue& sample : history) {
      // The contains test has to come before the lookup: on a const object, operator[] does not
      // insert a missing key, and using it for one is undefined.
      if (!sample.is_object() || !sample.contains("M09")) continue;
      const int64_t time = WFValueParserSafeLongLong(sample["M09"], 0);
      // Ties keep the earlier sample; a key the new pick lacks keeps the
      // earlier pick's value.
      if (time <= best) continue;
      best = time;
      if (sample.contains("M32")) footprint = nonNegative(sample["M32"]);
      if (sample.contains("M31")) total = nonNegative(sample["M31"]);
      if (sample.contains("M08")) launch = nonNegative(sample["M08"]);
    }
  }
  return WFValue{{"timestamp", best},
                 {"footprintMemory", static_cast<uint64_t>(footprint)},
                 {"totalMemory", static_cast<uint64_t>(total)},
                 {"lastSDKStartTime", static_cast<uint64_t>(launch)}};
}

std::optional<std::string> WFMetricPersistentOperation::contentData() {
  // Checked before the try block, so an operation without a payload touches no storage and logs no
  // error.
  if (!metricPayload_ && !diagnosticPayload_) return std::nullopt;
  try {
    const WFValue sample = getLastMemorySampleInfo();
    Document doc = Document::object();
    std::string why;
    for (const std::optional<WFValue>* payload : {&metricPayload_, &diagnosticPayload_}) {
      // Goes to the same handler as nlohmann's own exceptions, so `why` ends up in the error line.
      // Either payload being unwritable discards the whole document.
      if (*payload && !writableAsJSON(**payload, &why)) throw std::invalid_argument(why);
    }
    // The trip through text converts the value to the ordered document type, which writes its
    // top-level keys in the order they are added here. dump() throws on strings that are not valid
    // UTF-8, which the handler below also covers.
    if (metricPayload_) doc["metricPayload"] = Document::parse(metricPayload_->dump());
    if (diagnosticPayload_) doc["diagnosticPayload"] = Document::parse(diagnosticPayload_->dump());
    if (modernDiagnostic_) doc["diagnosticApi"] = "modern";

    const int64_t timestamp = sample["timestamp"].get<int64_t>();
    const uint64_t footprint = sample["footprintMemory"].get<uint64_t>();
    const uint64_t total = sample["totalMemory"].get<uint64_t>();
    const uint64_t launch = sample["lastSDKStartTime"].get<uint64_t>();
    // Zero stands for "not known" in these figures, so the key is left out instead of reporting a
    // 0.
    if (timestamp > 0) doc["lastMemorySampleTimestamp"] = timestamp;
    if (footprint != 0) doc["footprintMemory"] = footprint;
    if (total != 0) doc["totalMemory"] = total;

    WFReportSettings& settings = WFReportSettings::current();
    const std::optional<std::string> lastUser = settings.lastSessionUserId();
    if (lastUser && !lastUser->empty()) doc["lastUserid"] = *lastUser;
    // Written as a string, unlike the memory figures above, and isRoot below is likewise text and
    // not a JSON boolean. Whoever reads the document depends on these types.
    if (launch != 0) doc["lastSDKStartTime"] = std::to_string(launch);
    doc["isRoot"] = WFDevice::isJailBreak() ? "true" : "false";

    const std::optional<std::string> crash = settings.lastCrashUuid();
    if (crash && !crash->empty()) {
      doc["lastCrashUuid"] = *crash;
      debugLine("MetricKit lastCrashUuid=" + *crash);
    } else {
      debugLine("MetricKit lastCrashUuid is empty");
    }
    const std::optional<std::string> exit = settings.lastUnexpectedExitUuid();
    if (exit && !exit->empty()) {
      doc["lastUnexpectedExitUuid"] = *exit;
      debugLine("MetricKit lastUnexpectedExitUuid=" + *exit);
    } else {
      debugLine("MetricKit lastUnexpectedExitUuid is empty");
    }

        // These six keys are present in every document, with "" for an unset id, whereas
        // lastUserid, lastCrashUuid and lastUnexpectedExitUuid are left out when empty.
        doc["sessionUUID"] = settings.sessionUUID().value_or("");
    doc["traceUUID"] = settings.traceUUID().value_or("");
    doc["matchUUID"] = settings.matchUUID().value_or("");
    doc["lastSessionUUID"] = settings.lastSessionUUID().value_or("");
    doc["lastTraceUUID"] = settings.lastTraceUUID().value_or("");
    doc["lastMatchUUID"] = settings.lastMatchUUID().value_or("");
    debugLine("[HVT UUID] MetricKit session=" + textOr(settings.sessionUUID(), "(null)") +
              " trace=" + textOr(settings.traceUUID(), "(null)") + " match=" + textOr(settings.matchUUID(), "(null)") +
              " lastSession=" + textOr(settings.lastSessionUUID(), "(null)") +
              " lastTrace=" + textOr(settings.lastTraceUUID(), "(null)") +
              " lastMatch=" + textOr(settings.lastMatchUUID(), "(null)"));

    const std::string name = WFBundle::sharedInstance().name();
    if (!name.empty()) {
      doc["pidName"] = name;
      debugLine("MetricKit pidName=" + name);
    } else {
      debugLine("MetricKit pidName is empty");
    }
    return doc.dump();
  } catch (const std::exception& e) {
    // Anything thrown above, including by the final dump(), ends here, so the caller gets either a
    // complete document or nullopt.
    platform::NSLog("[Wrenfall][Error] " + description() + " dataWithJSONObject:options:error rise error: " + e.what());
    return std::nullopt;
  }
}

void WFMetricPersistentOperation::completionWithPath(const std::optional<std::string>& path, bool success) {
  // Success alone is not enough, because the report operation is built from the path. A reported
  // success with an empty path therefore counts as an error and is logged with "success:1".
  if (success && path && !path->empty()) {
    WFReprotQueueManager::sharedInstance().addReportOperation(std::make_shared<WFMetricReportOperation>(*path));
    return;
  }
  platform::NSLog("[Wrenfall][Error] " + description() + " persist error, path:" + path.value_or("(null)") +
                  ", success:" + (success ? "1" : "0"));
}
