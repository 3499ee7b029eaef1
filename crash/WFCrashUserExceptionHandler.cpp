/*
 * Turns one reported error into an upload record and passes it to the crash module.
 * reportUserException gets the record from recordForException, which checks the disabled
 * categories, maps the category to a type text, copies the exception's fields and attaches images,
 * and then picks one of the sink's two entries. The category rules fetch the configuration at each
 * call, so their ranges follow its current custom-type count. Shared between threads are the
 * atomic configuration source, the sink under its own mutex, and the image list, which the first
 * report that asks for images fills for the later ones.
 */
#include "crash/WFCrashUserExceptionHandler.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <set>

#include "crash/WFBinImage.h"
#include "crash/WFBinImageAppInfo.h"
#include "crash/WFMachHelpers.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"

namespace {

std::atomic<WFCrashUserExceptionHandler::ConfigSource> g_configSource{nullptr};

// Never deleted, like the slot below, so a report made while the process destroys its statics
// still finds both alive.
std::mutex& sinkMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<WFUserExceptionRecordSink>& sinkSlot() {
  static auto* s = new std::shared_ptr<WFUserExceptionRecordSink>;
  return *s;
}

void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

// 0 without a configuration, which switches off every custom category and type.
int32_t maxCustomErrorTypes() {
  std::shared_ptr<WFSDKConfig> config = WFCrashUserExceptionHandler::currentConfig();
  return config ? config->maxCustomErrorTypes() : 0;
}

// The set holds signed numbers, so category UINT64_MAX is looked up as -1. Without a set no
// category is disabled.
bool categoryDisabled(uint64_t category) {
  std::optional<std::set<int64_t>> disabled = WFGlobalVar::sharedManager().userErrorReportCategoryDisableSet();
  return disabled && disabled->count(static_cast<int64_t>(category)) != 0;
}

std::string currentThreadName() {
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return name;
}

// The loader calls back without a context; the build runs under the
// handler's image mutex, so there is one collector at a time.
struct ImageCollector {
  std::vector<WFPBAppInfo>* out = nullptr;
  bool allImages = false;
  // Counts skipped images too, so that buildImageListOnce can tell a process without a match from
  // a read that gave nothing.
  size_t seen = 0;
};
// Points to a local of buildImageListOnce and is set only around the loader call, with
// imagesMutex_ held.
ImageCollector* g_collector = nullptr;

void collectImage(wf_binary_image_info info) {
  ImageCollector* c = g_collector;
  if (c == nullptr) return;
  ++c->seen;
  const std::string name = info.name != nullptr ? info.name : "";
  // The whole name must match, case included; a skipped image has already been counted.
  if (!c->allImages && name != "UnityFramework") return;
  c->out->push_back(
      WFAppInfoForImage(WFBinImageFromRecord(info), WFAppInfoBaseFormat::Padded, WFAppInfoSystemFlag::Included));
}

// "custom" somewhere in the name and decimal digits ending it: the digits.
// (The pattern "custom.*?(\d+)$" matched by hand: the first "custom" holds no
// digit, so the group is always the whole run of digits at the end.)
std::optional<std::string> customNumberText(const std::string& lower) {
  if (lower.find("custom") == std::string::npos) return std::nullopt;
  // Step back over the digits at the end: "my-custom-err10" stops at index 13 and gives "10".
  size_t start = lower.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(lower[start - 1]))) --start;
  if (start == lower.size()) return std::nullopt;
  return lower.substr(start);
}

// The digits' value as a 32-bit int, saturating as the platform's intValue does.
int64_t intValueOfDigits(const std::string& digits) {
  int64_t n = 0;
  for (char ch : digits) {
    n = n * 10 + (ch - '0');
    // Checked after each digit, so n stays far below the int64_t limit however long the text is.
    if (n > INT32_MAX) return INT32_MAX;
  }
  return n;
}

}  // namespace

WFCrashUserExceptionHandler& WFCrashUserExceptionHandler::sharedHandler() {
  static WFCrashUserExceptionHandler* handler = new WFCrashUserExceptionHandler;
  return *handler;
}

bool WFCrashUserExceptionHandler::installHandler() { return true; }

void WFCrashUserExceptionHandler::uninstallHandler() {}

// ---- hooks ------------------------------------------------------------------

void WFCrashUserExceptionHandler::setConfigSource(ConfigSource source) { g_configSource.store(source); }

std::shared_ptr<WFSDKConfig> WFCrashUserExceptionHandler::currentConfig() {
  ConfigSource source = g_configSource.load();
  if (source == nullptr) return nullptr;
  try {
    return source();
  } catch (...) {
    return nullptr;
  }
}

void WFCrashUserExceptionHandler::setRecordSink(std::shared_ptr<WFUserExceptionRecordSink> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  // The swap leaves the old sink in the parameter, which is released after the lock; a sink
  // destructor that calls back into these hooks cannot deadlock.
  sinkSlot().swap(sink);
}

std::shared_ptr<WFUserExceptionRecordSink> WFCrashUserExceptionHandler::recordSink() {
  std::lock_guard<std::mutex> lock(sinkMutex());
  // The copy keeps the sink alive for a running report even if another thread replaces it.
  return sinkSlot();
}

// ---- category rules ---------------------------------------------------------

bool WFCrashUserExceptionHandler::isCustomErrorCategory(uint64_t category) {
  const int32_t m = maxCustomErrorTypes();
  // Must come before the cast below: a negative count would turn into a huge unsigned range.
  if (m <= 0) return false;
  const auto base = static_cast<uint64_t>(kWFExceptionCategoryCustomErrorBase);
  return category >= base && category < base + static_cast<uint64_t>(m);
}

bool WFCrashUserExceptionHandler::isCustomErrorType(uint64_t type) {
  const int32_t m = maxCustomErrorTypes();
  if (m <= 0) return false;
  const auto base = static_cast<uint64_t>(WFCrashTypeCustomErrorNormalBase);
  return type >= base && type < base + static_cast<uint64_t>(m);
}

uint64_t WFCrashUserExceptionHandler::customErrorNum2Category(uint64_t n) {
  // n = 0 gives 20, just below the range. A sum that wraps around is at most 19, so it also ends
  // as 0.
  const uint64_t category = n + 20;
  return isCustomErrorCategory(category) ? category : 0;
}

std::string WFCrashUserExceptionHandler::getCustomErrorType(int64_t category) {
  if (!isCustomErrorCategory(static_cast<uint64_t>(category))) return WFCrashTypeCatchedNormal;
  // Category 25 gives 25 - 21 + 111 = "115".
  return std::to_string(category - kWFExceptionCategoryCustomErrorBase + WFCrashTypeCustomErrorNormalBase);
}

std::string WFCrashUserExceptionHandler::reportTypeForCategory(uint64_t category) {
  // The fixed categories come before the custom range, so 109, 140 and 1000
  // keep their types however many custom types the strategy allows.
  switch (category) {
    case UINT64_MAX:
      return WFCrashTypeNormal;
    case kWFExceptionCategoryCocoa:
      return WFCrashTypeCatchedNormal;
    case kWFExceptionCategoryCSharp:
      return WFCrashTypeCSharpNormal;
    case kWFExceptionCategoryJS:
      return WFCrashTypeJavaScriptNormal;
    case kWFExceptionCategoryLua:
      return WFCrashTypeLuaNormal;
    case kWFExceptionCategoryReportLog:
      return WFCrashTypeReportLog;
    case kWFExceptionCategoryReportStuck:
      return WFCrashTypeReportStuck;
    case 109:
      return WFCrashTypeUnexpectedExit;
    case kWFExceptionCategoryReportJank:
      return WFCrashTypeReportJank;
    case kWFExceptionCategoryCustomAppid:
      return WFCrashTypeSetCustomAppid;
    default:
      break;
  }
  // With 2000 custom types 108 becomes "198" here, while 109 has already returned "109" instead of
  // "199".
  if (isCustomErrorCategory(category)) return getCustomErrorType(static_cast<int64_t>(category));
  return WFCrashTypeCatchedNormal;
}

uint64_t WFCrashUserExceptionHandler::getExceptionCategory(const std::optional<std::string>& name) {
  if (!name) return 0;
  try {
    std::string lower = *name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "c#" || lower == "csharp" || lower == "unity" || lower == "u3d") {
      return static_cast<uint64_t>(kWFExceptionCategoryCSharp);
    }
    if (lower == "js" || lower == "javascript") return static_cast<uint64_t>(kWFExceptionCategoryJS);
    if (lower == "lua") return static_cast<uint64_t>(kWFExceptionCategoryLua);
    // Tried after the fixed names, which must match whole. With M = 10, "custom_7" gives 27, and
    // "custom_15" gives 35, which is out of range and so 0.
    if (std::optional<std::string> digits = customNumberText(lower)) {
      return customErrorNum2Category(static_cast<uint64_t>(intValueOfDigits(*digits)));
    }
  } catch (...) {
  }
  return 0;
}

// ---- image list -------------------------------------------------------------

void WFCrashUserExceptionHandler::buildImageListOnce(bool allImages) {
  // Held through the whole load: it protects g_collector, and a second reporting thread waits here
  // and then finds the list finished.
  std::lock_guard<std::mutex> lock(imagesMutex_);
  if (imagesAttempted_) return;
  // Set before the load, so a load that fails or throws is not tried again with every error.
  imagesAttempted_ = true;
  auto list = std::make_shared<std::vector<WFPBAppInfo>>();
  ImageCollector collector;
  collector.out = list.get();
  collector.allImages = allImages;
  g_collector = &collector;
  const int rc = wf_mach_load_binary_image(nullptr, UINT32_MAX, &collectImage, nullptr);
  g_collector = nullptr;
  // A failed read or no image at all leaves the list unset for good.
  if (rc != 0 || collector.seen == 0) return;
  // Published only when complete and not changed afterwards, so readers need the lock just to copy
  // the pointer. The list may be empty when no image matched the filter.
  images_ = std::move(list);
}

std::optional<std::vector<WFPBAppInfo>> WFCrashUserExceptionHandler::onceBuiltImageList() const {
  std::lock_guard<std::mutex> lock(imagesMutex_);
  if (!images_) return std::nullopt;
  return *images_;
}

void WFCrashUserExceptionHandler::resetImageListForTesting() {
  std::lock_guard<std::mutex> lock(imagesMutex_);
  imagesAttempted_ = false;
  images_.reset();
}

// ---- records ----------------------------------------------------------------

std::shared_ptr<WFPBExceptionUpload> WFCrashUserExceptionHandler::recordForException(
    const std::shared_ptr<WFCrashUserException>& exception) {
  if (!exception) return nullptr;
  const uint64_t category = exception->category();
  // Checked first, so a disabled category neither triggers the image list nor creates a record.
  if (categoryDisabled(category)) {
    debugLine("user error category " + std::to_string(category) + " is disable (WFCrashUserException)");
    return nullptr;
  }
  const std::shared_ptr<WFSDKConfig> config = currentConfig();

  auto record = std::make_shared<WFPBExceptionUpload>();
  record->set_crashtime(static_cast<int64_t>(exception->occurTime()));
  const std::string type = reportTypeForCategory(category);
  record->set_type(type);
  if (exception->useReportOption()) {
    auto& values = *record->mutable_valuemap();
    values["useOption"] = "1";
    values["option"] = std::to_string(exception->reportOption());
  }
  debugLine("report user exception with type: " + type);

  record->set_expname(exception->name().value_or(""));
  record->set_expmessage(exception->reason().value_or(""));
  // A generated id goes only into the record, so reporting the same exception again makes a new
  // one.
  record->set_expuid(exception->expuid() ? *exception->expuid() : WFUtility::generateUUID());
  record->set_callstack(exception->callStack());
  // Names the thread running this call, so build the record on the thread that reports.
  record->set_crashthread(currentThreadName());

  // The first trigger decides which images the list holds for the rest of
  // the process; later records take that list whatever the switches say.
  const bool allImages = (config && config->reportLibsOnError()) ||
                         category == static_cast<uint64_t>(kWFExceptionCategoryReportStuck);
  if (allImages) {
    buildImageListOnce(true);
  } else if (config && config->reportUnityFrameworkOnError()) {
    buildImageListOnce(false);
  }
  // An empty list counts as none. The built list is used even if this report asked for no images,
  // as long as an earlier one did.
  if (!exception->libInfosArray() || exception->libInfosArray()->empty()) {
    std::shared_ptr<const std::vector<WFPBAppInfo>> built;
    {
      std::lock_guard<std::mutex> lock(imagesMutex_);
      built = images_;
    }
    // This writes into the caller's exception, which then carries the list as its own if it is
    // reported again.
    if (built) exception->setLibInfosArray(*built);
  }
  if (exception->libInfosArray()) {
    for (const WFPBAppInfo& info : *exception->libInfosArray()) *record->add_libinfos() = info;
  }

  record->set_expaddr("");
  if (exception->allStacks()) {
    auto& stacks = *record->mutable_allstacks();
    for (const auto& [title, text] : *exception->allStacks()) stacks[title] = text;
  }
  if (!exception->extraInfo().is_null()) {
    auto& userMap = *record->mutable_usermap();
    for (const auto& [key, value] : WFUtility::userMapStringsFromExtraInfo(exception->extraInfo())) {
      userMap[key] = value;
    }
  }
  // Adds to the same map as the report option, so a stuck report with both has three entries.
  if (category == static_cast<uint64_t>(kWFExceptionCategoryReportStuck) && exception->threadState()) {
    (*record->mutable_valuemap())[WFPropertyTHREAD_STATES] = *exception->threadState();
  }
  return record;
}

void WFCrashUserExceptionHandler::reportUserException(const std::shared_ptr<WFCrashUserException>& exception,
                                                     const std::optional<std::string>& mergeFileName,
                                                     const std::optional<std::string>& errorAttachmentPath) {
  // Covers the sink's calls as well as the building of the record, so a failure in either is
  // logged and does not reach the caller.
  try {
    std::shared_ptr<WFPBExceptionUpload> record = recordForException(exception);
    if (!record) return;
    std::shared_ptr<WFUserExceptionRecordSink> sink = recordSink();
    if (!sink) {
      debugLine("no crash module to take the user exception " + record->expuid() + ", dropped");
      return;
    }
    const std::shared_ptr<WFSDKConfig> config = currentConfig();
    // Without a configuration the record takes the direct path, and a log record takes it whatever
    // the switch says.
    const bool newPath = config && config->userErrorReportNewStrategy() &&
                         exception->category() != static_cast<uint64_t>(kWFExceptionCategoryReportLog);
    if (newPath) {
      sink->reportUserException(record, mergeFileName, errorAttachmentPath);
    } else {
      // The direct path stores nothing apart, so the two files are not passed on.
      sink->reportCrashReport(record);
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" reportUserException failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" reportUserException failed");
  }
}
