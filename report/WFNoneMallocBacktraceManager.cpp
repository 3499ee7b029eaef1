/*
 * Turns a backtrace file left on disk into an upload record, merges it into the stored package and
 * posts that package. The first enable call runs the whole path: find a file, convert it, append
 * it to the stored history, persist the result, delete the source file, then upload. The stored
 * package is deleted after an accepted answer, so a failed upload is tried again by a later run.
 * Conversion either attaches the raw bytes or parses the text into headers, threads and images,
 * whose frames FrameResolver rewrites as image plus offset. The enabled and local-parse flags are
 * the state these steps share.
 */
#include "report/WFNoneMallocBacktraceManager.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "crash/WFBinImageAppInfo.h"
#include "crash/WFMachHelpers.h"
#include "crash/WFTextBacktraceWriter.h"
#include "foundation/WFConstants.h"
#include "foundation/WFDevice.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "report/VessaSerializer.h"
#include "report/WFReportValueMap.h"
#include "report/WFUploadOperation.h"

namespace {

namespace fs = std::filesystem;

// Compared after a little-endian read, so a valid file starts with the bytes BB CC EE FF.
constexpr uint32_t kFileMagic = 0xFFEECCBB;
// The last header field read here starts at offset 36 and takes four bytes, which gives 40. The
// report text starts right after it.
constexpr size_t kFileHeaderSize = 40;

bool debugLog() { return WFConstants::isDebugLogEnabled(); }

// Assembles the value byte by byte, so neither the alignment of the buffer nor the byte order of
// the host matters. A buffer too short for the four bytes gives 0, which lets callers read header
// fields before they have checked the size.
uint32_t littleEndian32(const std::string& bytes, size_t offset) {
  if (bytes.size() < offset + 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

std::string trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Splits at spaces and drops empty pieces, so a run of spaces counts as one separator: "a  b"
// gives two words. A tab inside the line stays part of its word.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The leading hexadecimal digits of `text`; nullopt when there are none or
// they do not fit 64 bits.
std::optional<uint64_t> readHex(std::string_view text) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // A set bit among the top four would be shifted out by the next digit. Leading zeros pass,
    // since the test looks at the value and not at the number of digits.
    if (value >> 60) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// "0x..." in an image line or a frame, "0x" taken off first.
std::optional<uint64_t> readAddress(std::string_view text) {
  if (startsWith(text, "0x") || startsWith(text, "0X")) text.remove_prefix(2);
  return readHex(text);
}

// A missing key and a value that is not a string both give an empty string. Callers that must tell
// a missing header from an empty one ask hasHeader first.
std::string headerText(const WFValue& headers, const char* key) {
  auto it = headers.find(key);
  return it != headers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hasHeader(const WFValue& headers, const char* key) { return headers.contains(key); }

std::string hex(uint64_t v) {
  // The longest result is "0x", sixteen digits and the terminating zero, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// Both ends are inclusive: an address equal to end still belongs to the image.
struct ImageRange {
  std::string name;
  uint64_t start;
  uint64_t end;
};

// The frames of a parsed dump resolved against the images listed in it.
class FrameResolver {
 public:
  // Works in two passes. The first finds the names of the images that contain at least one frame
  // address; the second keeps the ranges of the images bearing those names. The caller must have
  // put "binary_images" and "threads" into the value, because a const lookup with [] does not
  // create a missing key.
  explicit FrameResolver(const WFValue& parsed) {
    const WFValue& images = parsed["binary_images"];
    // A set, because many threads share the same frames and each distinct address then needs a
    // single search through the images.
    std::set<std::string> addresses;
    for (const WFValue& thread : parsed["threads"]) {
      if (!thread.contains("stack")) continue;
      for (const WFValue& line : thread["stack"]) {
        std::vector<std::string> w = words(line.get<std::string>());
        if (!w.empty() && startsWith(w[0], "0x")) addresses.insert(w[0]);
      }
    }
    for (const std::string& text : addresses) {
      std::optional<uint64_t> address = readAddress(text);
      if (!address) continue;
      for (const WFValue& image : images) {
        std::optional<uint64_t> start = readAddress(image["load_address_start"].get<std::string>());
        std::optional<uint64_t> end = readAddress(image["load_address_end"].get<std::string>());
        // The first image in listed order that contains the address wins, so overlapping ranges
        // mark one image for this address.
        if (start && end && *start <= *address && *address <= *end) {
          usedNames_.insert(image["image_name"].get<std::string>());
          break;
        }
      }
    }
    for (const WFValue& image : images) {
      std::string name = image["image_name"].get<std::string>();
      // Usage is tracked by name, so two listed images with the same name are both kept once
      // either of them was hit.
      if (usedNames_.count(name) == 0) continue;
      std::optional<uint64_t> start = readAddress(image["load_address_start"].get<std::string>());
      std::optional<uint64_t> end = readAddress(image["load_address_end"].get<std::string>());
      if (!start || !end) continue;
      char key[48];
      std::snprintf(key, sizeof key, "%" PRIx64 "-%" PRIx64, *start, *end);
      // Images with the same start and end share a key, and emplace keeps the one listed first.
      ranges_.emplace(key, ImageRange{name, *start, *end});
    }
  }

  bool isUsed(const std::string& name) const { return usedNames_.count(name) != 0; }

  // "<image> <address as written> 0x<image start> + <offset>" for a frame
  // address, any other line unchanged.
  std::string resolve(const std::string& line) const {
    // With an image App spanning 0x100000000 to 0x1000fffff, the frame "0x100004010" becomes "App
    // 0x100004010 0x100000000 + 16400". Words after the address are dropped from a resolved line.
    std::vector<std::string> w = words(line);
    if (w.empty() || !startsWith(w[0], "0x")) return line;
    std::optional<uint64_t> address = readHex(std::string_view(w[0]).substr(2));
    if (!address) return line;
    // An address outside the kept ranges keeps this name and a start of 0, so its offset is the
    // address itself in decimal: 0x10 gives "unknown 0x10 0x0 + 16".
    std::string name = "unknown";
    uint64_t start = 0;
    for (const auto& [key, range] : ranges_) {
      if (range.start <= *address && *address <= range.end) {
        name = range.name;
        start = range.start;
        break;
      }
    }
    return name + " " + w[0] + " " + hex(start) + " + " + std::to_string(*address - start);
  }

  // Numbers the frames from 0. Two frames give "0 a\n1 b\n" with newlineAfterEach and "0 a\n1 b"
  // without it; the crashed thread's call stack uses the first form and the map of all stacks the
  // second.
  std::string numberedLines(const WFValue& stack, bool newlineAfterEach) const {
    std::string out;
    size_t i = 0;
    for (const WFValue& line : stack) {
      if (i > 0 && !newlineAfterEach) out += "\n";
      out += std::to_string(i) + " " + resolve(line.get<std::string>());
      if (newlineAfterEach) out += "\n";
      ++i;
    }
    return out;
  }

 private:
  std::set<std::string> usedNames_;
  // Keyed by "start-end" in hexadecimal, so resolve walks the ranges in the text order of their
  // keys, not in the order of the image list.
  std::map<std::string, ImageRange> ranges_;
};

WFPBAttachment fileAttachment(const std::string& name, std::string bytes) {
  WFPBAttachment a;
  a.set_type(11);
  a.set_filename(name);
  a.set_data(std::move(bytes));
  return a;
}

// Step 3.2: the allocation log, when it counts at least one record.
void addAllocLoggerAttachment(std::vector<WFPBAttachment>& attaches) {
  // Each failed check returns without touching the list, so a missing or unusable log does not
  // keep the backtrace record from being sent.
  auto logger = WFServiceNamed<WFAllocLogFile>("WFAllocLoggerManager");
  if (!logger) return;
  std::string path = logger->allocLogerPath();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  std::string bytes;
  // The size check ensures that the fields read below, up to offset 36, come from the file and are
  // not the 0 that stands for a short buffer.
  if (!platform::readFile(path, &bytes) || bytes.size() < kFileHeaderSize) return;
  uint32_t magic = littleEndian32(bytes, 0);
  uint32_t active = littleEndian32(bytes, 4);
  uint32_t reserve0 = littleEndian32(bytes, 28);
  uint32_t reserve1 = littleEndian32(bytes, 32);
  // Two values share this field: 0x00400010 is logged as capacity 64 and element size 16.
  uint32_t reserve2 = littleEndian32(bytes, 36);
  platform::NSLogf(
      "[Wrenfall][Info] [NoneMallocBacktrace] malloc logger file: %s, lenght:%d, activesize:%d  reserve0(addtion data "
      "size):%d, reserve1 (logger item write index):%d, reserve2 height 16bit (capacity):%d, reserve2 lower bit "
      "(element size):%d",
      path.c_str(), static_cast<int>(bytes.size()), static_cast<int>(active), static_cast<int>(reserve0),
      static_cast<int>(reserve1), static_cast<int>(reserve2 >> 16), static_cast<int>(reserve2 & 0xFFFF));
  if (magic != kFileMagic || reserve1 == 0) return;
  // Cuts off the part of the file beyond the active size. An active size larger than the file
  // leaves the bytes as they are.
  if (active < bytes.size()) bytes.resize(active);
  if (debugLog()) {
    platform::NSLogf("[Wrenfall][Debug] [NoneMallocBacktrace] AllocLogger.tessel data length: %zu", bytes.size());
  }
  attaches.push_back(fileAttachment("AllocLogger.tessel", std::move(bytes)));
}

// Step 3.5: the value-map rows of this launch. The shared report rows, less
// those this record does not carry (engine and VPN rows, and the start time,
// which comes from the file), with the local time of now.
WFReportValueEntries thisLaunchEntries() {
  static const std::set<std::string> kNotCarried = {"engine_version", "engine_build_config", "engine_language",
                                                    "engine_locale",  "vpn",                 "A18"};
  // The shared rows leave the country and the other SDKs out when they are
  // empty; this record carries them empty. Set after the shared rows, so
  // that they still follow the previous session's merged entries.
  static const std::set<std::string> kCarriedEmpty = {"A17", "WF_SDK_INFO"};
  WFReportValueEntries entries;
  bool hasStrategy = false;
  // Copies the shared rows in their order. The rows of both sets are skipped here, and those in
  // kCarriedEmpty are appended further down, so they do not appear twice.
  for (auto& entry : WFReportValueMap::commonEntries(/*includeErrno=*/false)) {
    if (kNotCarried.count(entry.first) != 0 || kCarriedEmpty.count(entry.first) != 0) continue;
    if (entry.first == "G05") hasStrategy = true;
    if (entry.first == "G07") entry.second = std::to_string(WFUtility::currentTs());
    entries.push_back(std::move(entry));
  }
  // The record carries a "G05" row even when the shared rows have none; it then goes in front,
  // with an empty value.
  if (!hasStrategy) entries.emplace(entries.begin(), "G05", "");
  entries.emplace_back("A17", WFDevice::countryCode());
  entries.emplace_back("WF_SDK_INFO", WFUtility::otherSDKInfos());
  entries.emplace_back("A29", "true");
  // A tag stored empty is still a tag.
  const WFStoreObject tag = WFStorager::sharedInstance().fetchValueForKey(WFTemporaryValueUserSceneTag);
  if (!tag.isNil()) entries.emplace_back("C06", WFUtility::descriptionOfValue(tag.value()));
  WFStoreObject kv = WFStorager::sharedInstance().fetchValueInUserKVMmapForKey(WFTemporaryValueUserKeyValue);
  if (kv.value().is_object()) {
    if (debugLog()) {
      platform::NSLogf("[Wrenfall][Debug] [NoneMallocBacktrace] last session user KV count: %zu,  KV: %s",
                       kv.value().size(), kv.value().dump().c_str());
    }
    for (auto it = kv.value().begin(); it != kv.value().end(); ++it) {
      // String values are stored bare, while other types become JSON text: the number 5 gives "5"
      // and a nested object its serialized form. Dumping a string would put quotes around it.
      entries.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
  }
  return entries;
}

}  // namespace

// The strategy handler looks the service up by this class name.
WF_REGISTER_CLASS(WFNoneMallocBacktraceManager, [] {
  // A non-owning pointer: the instance is never destroyed.
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(),
                                                 &WFNoneMallocBacktraceManager::sharedManager());
});

WFNoneMallocBacktraceManager& WFNoneMallocBacktraceManager::sharedManager() {
  // Allocated once and not freed, so upload callbacks that captured this stay valid even while
  // static objects are being destroyed at exit. Initialization of a local static is thread-safe.
  static WFNoneMallocBacktraceManager* manager = new WFNoneMallocBacktraceManager;
  return *manager;
}

// ---- service -------------------------------------------------------------------

void WFNoneMallocBacktraceManager::enable(bool localParse) {
  bool expected = false;
  // The exchange lets exactly one caller through, even when several threads call at once. Later
  // calls return here, so their localParse value has no effect.
  if (!enabled_.compare_exchange_strong(expected, true)) return;
  // Must be stored before the report starts, because the conversion of the file reads it.
  localParse_.store(localParse);
  reportMallocBlockBacktrace();
}

void WFNoneMallocBacktraceManager::setMallocBlockBaseInfo(const WFMallocBlockBaseInfo& info) {
  wf_setMallocBlockBaseInfo(info.expuid, info.appId, info.deviceId, info.deviceModel, info.vendorId, info.appVersion,
                            info.sdkVersion, info.osVersion, info.bundleId, info.processName, info.resourcePath,
                            info.launchTime);
}

bool WFNoneMallocBacktraceManager::createCrashBacktraceMmap() { return wf_create_crash_backtrace_mmap(); }

void WFNoneMallocBacktraceManager::setMallocBlockUserId(const std::string& userId) {
  wf_setMallocBlockUserId(userId);
}

// Starts the service when an earlier run left something to send: either a stored package or a
// backtrace file. Does nothing when the service is already enabled, since enable has then started
// the same work itself.
void WFNoneMallocBacktraceManager::reportLeftOverBacktraces() {
  try {
    if (enabled()) return;
    // The key keeps the name of the last package stored, also once it was
    // accepted and deleted.
    WFStorager& store = WFStorager::sharedInstance();
    const std::string package = store.fetchStringForKey(WFMallocBlockPersistenceKey);
    std::error_code ec;
    // A stored name alone proves nothing, so the file itself must exist too. A name with a slash
    // is not joined to the folder path.
    bool leftOver = !package.empty() && package.find('/') == std::string::npos &&
                    fs::exists(store.folderPathForPersistenceType(WFMallocBlockPersistenceType) + package, ec);
    // A directory that cannot be opened yields an end iterator, so the loop does not run. It is
    // also skipped when the stored package has already settled the question.
    for (fs::directory_iterator it(wf_mallocBlockBacktraceRootDir(), ec);
         !leftOver && !ec && it != fs::directory_iterator(); it.increment(ec)) {
      leftOver = startsWith(it->path().filename().string(), "backtrace_");
    }
    // Without local parsing the file travels as a raw attachment.
    if (leftOver) enable(/*localParse=*/false);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" [NoneMallocBacktrace] ") + e.what());
  }
}

// ---- persistence and upload -------------------------------------------------------

void WFNoneMallocBacktraceManager::reportMallocBlockBacktrace() {
  try {
    std::vector<std::string> paths;
    // The paths filled in here name the source file of the new record. They are kept until the
    // record is safely stored and only then used for deletion.
    std::optional<std::vector<WFPBExceptionUpload>> records = loadLocalBacktraceMmapFilesToBExceptionUploadsMmapFiles(&paths);
    std::shared_ptr<WFPBExceptionUploadPackage> package = loadHistoryPBExceptionUploadPackage();
    // Runs when the request has finished. A rejected answer leaves the stored package in place,
    // and loadHistoryPBExceptionUploadPackage picks it up in a later run.
    auto onUploaded = [this](std::optional<std::string> data, std::optional<WFURLResponse> response,
                             std::optional<WFError> error) {
      if (verificateHttpResultWithResponseData(data, response, error)) {
        WFStorager::sharedInstance().deleteFileWithKey(WFMallocBlockPersistenceKey, WFMallocBlockPersistenceType,
                                                       false, nullptr);
        WFConstants::logEvent("[NoneMallocBacktrace] upload succcess");
      } else {
        WFConstants::logEvent("[NoneMallocBacktrace] upload failed");
      }
    };
    if (records && !records->empty()) {
      // New records go behind the history in the same package, so one request carries both and the
      // stored file replaces nothing that is still unsent.
      for (const WFPBExceptionUpload& r : *records) *package->add_list() = r;
      persistentPBUploadPackage(package, [this, package, paths, onUploaded](const std::optional<std::string>& name,
                                                                            bool success) {
        // When storing failed, the source file is the sole copy on disk. It stays there, and
        // nothing is uploaded in this run.
        if (!name || name->empty() || !success) return;
        // Removed before the upload starts: the record now lives in the stored package, and a file
        // still present at the next launch would be converted and added a second time.
        batchRemoveFile(paths);
        uploadPBUploadPackage(package, onUploaded);
      });
    } else if (package->list_size() > 0) {
      // With no new record the history is sent as it is; it is already on disk and needs no
      // storing. With neither, no request is made.
      uploadPBUploadPackage(package, onUploaded);
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" [NoneMallocBacktrace] ") + e.what());
  }
}

// Handles both forms the store can hand back, a message object or its serialized bytes. The result
// is never null: with nothing stored it is an empty package, to which the caller can add records.
std::shared_ptr<WFPBExceptionUploadPackage> WFNoneMallocBacktraceManager::loadHistoryPBExceptionUploadPackage() {
  auto package = std::make_shared<WFPBExceptionUploadPackage>();
  WFStoreObject stored =
      WFStorager::sharedInstance().fetchObjWithKey(WFMallocBlockPersistenceKey, WFMallocBlockPersistenceType);
  if (auto m = stored.messageAs<WFPBExceptionUploadPackage>()) {
    package->CopyFrom(*m);
  } else if (const std::string* bytes = stored.dataBytes()) {
    // A failed parse can leave the message partly filled, so it is emptied before use.
    if (!package->ParseFromString(*bytes)) package->Clear();
  }
  platform::NSLogf("[Wrenfall][Info] [NoneMallocBacktrace] history count: %d", package->list_size());
  return package;
}

// Stores the package, then records the resulting file name under the persistence key. The
// completion runs on failure too, so the caller must check both of its arguments.
void WFNoneMallocBacktraceManager::persistentPBUploadPackage(const std::shared_ptr<WFPBExceptionUploadPackage>& package,
                                                             PersistCompletion complete) {
  WFStorager::sharedInstance().persistObj(
      WFStoreObject(package), WFMallocBlockPersistenceType, false,
      [complete](const std::optional<std::string>& fileName, bool success) {
        // The key moves on after a successful write, so it does not come to name a file that was
        // not written.
        if (fileName && !fileName->empty() && success) {
          WFStorager::sharedInstance().persistValue(WFStoreObject(*fileName), WFMallocBlockPersistenceKey);
        }
        if (complete) complete(fileName, success);
      });
}

// Returns without calling complete when there is no URL or the package cannot be serialized. The
// stored package is then left untouched for a later run.
void WFNoneMallocBacktraceManager::uploadPBUploadPackage(const std::shared_ptr<WFPBExceptionUploadPackage>& package,
                                                         WFNetworkCompletion complete) {
  std::string url = WFUploadOperation::requestUrlString();
  if (url.empty()) {
    platform::NSLog("[Wrenfall][Error] [NoneMallocBacktrace] WFNoneMallocBacktraceManager request url is nil");
    return;
  }
  std::optional<std::string> body =
      package ? VessaSerializer::dataWithPBObject(VessaObject(static_cast<const google::protobuf::MessageLite*>(package.get())), WFCrashRequestCMD) : std::nullopt;
  if (!body) {
    platform::NSLog(
        "[Wrenfall][Error] [NoneMallocBacktrace] WFNoneMallocBacktraceManager VessaSerializer data result is nil");
    return;
  }
  // The id is new for each request, also when the same package is sent again. The base URL must
  // have no query of its own, since "?" is added here.
  url += "?aid=" + WFUtility::generateUUID();
  if (debugLog()) {
    platform::NSLog("[Wrenfall][Debug] \n=========================\nwill start request to " + url +
                    "\n=========================\n");
  }
  WFHeaderFields headers = WFUploadOperation::httpHeaderFieldWithCDM(std::string("631"), nullptr);
  WFNetworkAPI::postWithURL(url, headers, std::move(*body), std::move(complete));
}

// Decides whether the stored package may be deleted: true means that the answer was accepted. It
// also takes the server's clock offset from a valid answer as a side effect.
bool WFNoneMallocBacktraceManager::verificateHttpResultWithResponseData(const std::optional<std::string>& data,
                                                                        const std::optional<WFURLResponse>& response,
                                                                        const std::optional<WFError>& error) {
  if (debugLog()) {
    platform::NSLogf("[Wrenfall][Debug] --------------------->[NoneMallocBacktrace]  respose: %s",
                     response ? response->url.c_str() : "(null)");
    platform::NSLogf("[Wrenfall][Debug] --------------------->[NoneMallocBacktrace]  responseData: %zu bytes",
                     data ? data->size() : 0);
  }
  if (!data || !response) return false;
  if (error) {
    platform::NSLog("[Wrenfall][Error] [NoneMallocBacktrace] NoneMallocBacktraceManager upload network error:" +
                    error->message);
    return false;
  }
  // An answer that did not announce its length (expected length -1) is not
  // taken, however valid its body.
  if (response->statusCode == 200 && response->expectedContentLength == static_cast<int64_t>(data->size()) &&
      data->size() > 3) {
    std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(data);
    if (!answer) {
      platform::NSLog("[Wrenfall][Error] [NoneMallocBacktrace] Response Data is not WFPBResponsePkg");
      return false;
    }
    auto it = answer->valuemap().find("serverTime");
    if (it != answer->valuemap().end()) {
      // A missing or unreadable server time, or one of 0, leaves the clock offset alone; the
      // answer still counts as accepted.
      int64_t serverTime = WFValueParserSafeLongLong(WFValue(it->second), 0);
      auto config = WFReportSettings::current().config();
      if (serverTime != 0 && config) {
        // currentTs is divided by 1000 to match the server's unit. A server time of 1700000010
        // against a local 1700000000000 gives a delta of 10.
        config->setDelta(static_cast<double>(serverTime) - static_cast<double>(WFUtility::currentTs()) / 1000.0);
      }
    }
    return true;
  }
  platform::NSLog("[Wrenfall][Error] [NoneMallocBacktrace] Response Data is invalid");
  return false;
}

void WFNoneMallocBacktraceManager::batchRemoveFile(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    // remove returns false without an error code when the file vanished after the existence check;
    // that case is not logged. A failure on one path does not stop the rest.
    if (!fs::remove(path, ec) && ec) {
      platform::NSLog("[Wrenfall][Error] [NoneMallocBacktrace] batchRemoveFile file:" + path +
                      " error:" + ec.message());
    }
  }
}

void WFNoneMallocBacktraceManager::removeFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  if (!fs::remove(path, ec) && ec) {
    platform::NSLog("[Wrenfall][Error] [NoneMallocBacktrace] removeFile file:" + path + " error:" + ec.message());
  }
}

// ---- conversion -------------------------------------------------------------------

std::optional<std::vector<WFPBExceptionUpload>>
WFNoneMallocBacktraceManager::loadLocalBacktraceMmapFilesToBExceptionUploadsMmapFiles(std::vector<std::string>* paths) {
  // Picks one file per call and converts it. nullopt covers an unreadable directory, no matching
  // file and a file that gives no record; in the last case the file is deleted here.
  std::string dir = wf_mallocBlockBacktraceRootDir();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error part-way ends the listing, but the names collected so far are still used.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (startsWith(name, "backtrace_")) names.push_back(std::move(name));
  }
  if (names.size() > 1) {
    WFConstants::logError(" [NoneMallocBacktrace] none malloc backtrace mmap file count:" +
                          std::to_string(names.size()) + " shoud not more the one");
    // Names are compared as text in descending order: of backtrace_100 and backtrace_200 the
    // second is kept. The other files stay on disk and can be picked up by a later call.
    std::sort(names.begin(), names.end(), std::greater<>());
    names.resize(1);
  }
  if (names.empty()) {
    platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] no none malloc backtrace mmap file");
    return std::nullopt;
  }
  platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] noneMallocBacktraceFileNames: " + names.front());
  std::string path = dir + "/" + names.front();
  std::shared_ptr<WFPBExceptionUpload> record = buildFirstUnexpectWithPath(path);
  if (!record) {
    // A file that gives no record would fail in the same way at each later run, so it is removed
    // at once.
    removeFile(path);
    if (paths) paths->clear();
    platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] no invalid malloc block backtrace");
    return std::nullopt;
  }
  // Reports the path without deleting the file; the caller removes it once the record is
  // persisted.
  if (paths) *paths = {path};
  return std::vector<WFPBExceptionUpload>{*record};
}

std::shared_ptr<WFPBExceptionUpload> WFNoneMallocBacktraceManager::buildOtherUnexpectWithPath(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return nullptr;
  std::string bytes;
  if (!platform::readFile(path, &bytes)) return nullptr;
  return recordFromBacktraceFile(std::move(bytes), localParse());
}

std::shared_ptr<WFPBExceptionUpload> WFNoneMallocBacktraceManager::recordFromBacktraceFile(std::string bytes,
                                                                                           bool localParse) {
  // Counts from the start of the file, header included, which is why it must exceed
  // kFileHeaderSize for there to be any text.
  uint32_t active = littleEndian32(bytes, 4);
  if (bytes.size() <= kFileHeaderSize || littleEndian32(bytes, 0) != kFileMagic || active <= kFileHeaderSize) {
    return nullptr;
  }
  auto record = std::make_shared<WFPBExceptionUpload>();
  // The raw form attaches the complete file, header and unused tail included, and leaves stacks,
  // exception fields and image list unset.
  if (!localParse) {
    record->set_type(WFCrashTypeReportMmap);
    if (debugLog()) {
      platform::NSLogf(
          "[Wrenfall][Debug] [NoneMallocBacktrace] buildOtherUnexpectWithPath NoneMallocBacktrace.tessel data length: "
          "%zu",
          bytes.size());
    }
    *record->add_attaches() = fileAttachment("NoneMallocBacktrace.tessel", std::move(bytes));
    return record;
  }

  platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] valid unfirst malloc block backtrace");
  std::string_view text(bytes);
  // The check above made both sizes larger than 40, so the subtraction cannot wrap. An active size
  // of 1000 in a file of 4096 bytes gives 960 bytes of text.
  text = text.substr(kFileHeaderSize, std::min<size_t>(active, bytes.size()) - kFileHeaderSize);
  // Invalid text is treated as empty. The parser then returns an object without sections, and a
  // record with no stacks is still built.
  if (!platform::isValidUTF8(text)) text = std::string_view();
  WFValue parsed = parseCrashReportFromString(text);
  const WFValue headers = parsed.value("headers", WFValue::object());
  const WFValue threads = parsed.value("threads", WFValue::array());
  const WFValue images = parsed.value("binary_images", WFValue::array());
  // Written back so that both keys exist even after an empty parse; the FrameResolver constructor
  // indexes them without a check.
  parsed["binary_images"] = images;
  parsed["threads"] = threads;
  FrameResolver resolver(parsed);

  // Points into threads, which must stay alive and unchanged while the pointer is in use. The
  // first triggered thread is chosen, or the first thread listed when none is marked.
  const WFValue* crashed = nullptr;
  for (const WFValue& t : threads) {
    if (t.value("triggered", false)) {
      crashed = &t;
      break;
    }
  }
  if (crashed == nullptr && !threads.empty()) crashed = &threads[0];
  if (crashed != nullptr && crashed->contains("stack")) {
    record->set_callstack(resolver.numberedLines((*crashed)["stack"], /*newlineAfterEach=*/true));
  }
  for (const WFValue& t : threads) {
    // A thread line with a single word yields an entry without id and stack, which has no place in
    // the map. The crashed thread is included here as well, and a repeated id keeps the later
    // stack.
    if (!t.contains("id") || !t.contains("stack")) continue;
    (*record->mutable_allstacks())[t["id"].get<std::string>()] = resolver.numberedLines(t["stack"], false);
  }

  // A missing or unreadable signal number becomes 0. That selects the stuck type and takes the
  // exception name from the headers instead of from the signal.
  int32_t signal = WFValueParserSafeInt(WFValue(headerText(headers, "SignalNo")), 0);
  record->set_type(signal != 0 ? WFCrashTypeNormal : WFCrashTypeReportStuck);
  if (signal != 0) {
    record->set_expname(wf_mach_bsdsignal_name(signal));
  } else if (hasHeader(headers, "ExpName")) {
    record->set_expname(headerText(headers, "ExpName"));
  }
  if (hasHeader(headers, "ExpMsg")) record->set_expmessage(headerText(headers, "ExpMsg"));
  if (hasHeader(headers, "SignalAddress")) record->set_expaddr(headerText(headers, "SignalAddress"));
  std::string expuid = headerText(headers, "ExceptionUUID");
  // A file without an id gets a fresh one, so converting the same file twice would give two
  // different ids.
  record->set_expuid(expuid.empty() ? WFUtility::generateUUID() : expuid);
  record->set_crashtime(WFValueParserSafeLongLong(WFValue(headerText(headers, "AppCrashTime")), 0));

  for (const WFValue& image : images) {
    std::string name = image["image_name"].get<std::string>();
    // Limits the list to images whose name was matched by a frame, which keeps images irrelevant
    // to the stacks out of the upload.
    if (!resolver.isUsed(name)) continue;
    WFBinImage listed;
    listed.setName(name);
    listed.setUuid(image["uuid"].get<std::string>());
    listed.setArch(image["arch"].get<std::string>());
    listed.setBaseAddress(readAddress(image["load_address_start"].get<std::string>()).value_or(0));
    const std::optional<uint64_t> end = readAddress(image["load_address_end"].get<std::string>());
    listed.setEndAddress(end.value_or(0));
    // An unreadable end address is left out of the record instead of being written as 0.
    WFFillAppInfo(listed, WFAppInfoBaseFormat::Hex, WFAppInfoSystemFlag::Omitted, record->add_libinfos(),
                  end ? WFAppInfoEndFormat::Hex : WFAppInfoEndFormat::Omitted);
  }
  if (hasHeader(headers, "AppLaunchTime")) (*record->mutable_valuemap())["A18"] = headerText(headers, "AppLaunchTime");
  if (hasHeader(headers, "AppVersion")) (*record->mutable_valuemap())["A23"] = headerText(headers, "AppVersion");
  return record;
}

// Completes the converted record with further attachments, identity, value-map rows and session
// data. A null record from the conversion is passed on, which makes the caller delete the file.
std::shared_ptr<WFPBExceptionUpload> WFNoneMallocBacktraceManager::buildFirstUnexpectWithPath(const std::string& path) {
  std::shared_ptr<WFPBExceptionUpload> record = buildOtherUnexpectWithPath(path);
  if (!record) return nullptr;
  platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] valid first malloc block backtrace");

  // Collected in a separate list, with the record's own attachment first, followed by the
  // allocation log and the logger text when they are available.
  std::vector<WFPBAttachment> attaches(record->attaches().begin(), record->attaches().end());
  addAllocLoggerAttachment(attaches);
  auto config = WFReportSettings::current().config();
  if (config && config->oomLogDataEnable()) {
    WFStoreObject log = WFStorager::sharedInstance().fetchValueInLoggerDataMmapForKey(WFPersistentLoggerDataMmapKey);
    if (log.isString()) {
      if (debugLog()) {
        platform::NSLog("[Wrenfall][Debug] [NoneMallocBacktrace] Unexpect exit logger: " + log.stringValue());
      }
      attaches.push_back(fileAttachment("wrenfalllog.txt", log.stringValue()));
    }
  }

  WFReportValueMap::fillIdentity(*record);
  // A working copy that includes the rows taken from the file. It replaces the record's map at the
  // end, so rows put directly into the record's map after this point would not survive.
  google::protobuf::Map<std::string, std::string> map(record->valuemap());
  WFReportValueMap::apply(map, thisLaunchEntries());
  WFReportValueMap::fillSessionAndAppInfo(*record);
  record->mutable_session()->set_sessionid("123");

  // The list already holds the record's own attachments; without clearing, they would appear
  // twice.
  record->clear_attaches();
  for (auto& a : attaches) *record->add_attaches() = std::move(a);
  *record->mutable_valuemap() = map;
  return record;
}

// ---- parser -----------------------------------------------------------------------

WFValue WFNoneMallocBacktraceManager::parseCrashReportFromString(std::string_view text) {
  // Reads the text line by line through three sections in fixed order: headers, threads, images.
  // Empty text gives an object without the three keys, while any other text gives all three,
  // possibly empty.
  WFValue result = WFValue::object();
  if (text.empty()) return result;
  enum class Section { kHeaders, kThreads, kImages };
  Section section = Section::kHeaders;
  WFValue headers = WFValue::object();
  WFValue threads = WFValue::array();
  WFValue images = WFValue::array();
  // The thread being read. It joins the list when the next thread starts, when the image section
  // starts or at the end of the text.
  std::optional<WFValue> current;

  auto readImageLine = [&images](const std::string& line) {
    std::vector<std::string> w = words(line);
    // Lines with fewer than five words are skipped and words after the fifth are ignored, so each
    // listed image has all five fields as strings. Addresses are kept as text here.
    if (w.size() < 5) return;
    images.push_back(WFValue{{"image_name", w[0]},
                             {"uuid", w[1]},
                             {"load_address_start", w[2]},
                             {"load_address_end", w[3]},
                             {"arch", w[4]}});
  };

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving one past the end finishes the loop after a last line without a newline. After a final
    // newline pos equals the size, which gives one more empty and harmless round.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string line = trimBlanks(raw);
    if (line.empty()) {
      // A blank line ends the headers once at least one was read, so blank lines at the top do no
      // harm. In the other sections blank lines are ignored.
      if (section == Section::kHeaders && !headers.empty()) section = Section::kThreads;
      continue;
    }
    if (line == "EOF") break;
    switch (section) {
      case Section::kHeaders: {
        size_t colon = line.find(':');
        // Splits at the first colon, so "ExpMsg: a:b" gives the key "ExpMsg" and the value "a:b".
        // A repeated key keeps its last value, and a line without a colon is ignored.
        if (colon != std::string::npos) headers[line.substr(0, colon)] = trimBlanks(std::string_view(line).substr(colon + 1));
        break;
      }
      case Section::kThreads:
        if (startsWith(line, "thread:")) {
          if (current) threads.push_back(std::move(*current));
          current = WFValue::object();
          std::vector<std::string> w = words(line);
          if (w.size() >= 2) {
            // "thread:<p>": the part after the first ':' (up to a second one).
            size_t colon = w[0].find(':');
            // "thread:5:x name:main triggered" gives the id "5", the name "main" and the triggered
            // mark. The name ends at the first space because the line was split into words.
            std::string id = w[0].substr(colon + 1);
            id = id.substr(0, id.find(':'));
            (*current)["id"] = id;
            if (startsWith(w[1], "name:")) (*current)["name"] = w[1].substr(5);
            if (line.find("triggered") != std::string::npos) (*current)["triggered"] = true;
            (*current)["stack"] = WFValue::array();
          }
        } else if (startsWith(line, "0x") && current) {
          // A frame needs at least ten characters, "0x" and eight more; shorter ones are dropped
          // without ending the section.
          if (line.size() >= 10 && current->contains("stack")) (*current)["stack"].push_back(line);
        } else {
          // Any other line ends the thread section and is itself the first candidate image line,
          // so it is parsed at once and not lost.
          if (current) threads.push_back(std::move(*current));
          current.reset();
          section = Section::kImages;
          readImageLine(line);
        }
        break;
      case Section::kImages:
        readImageLine(line);
        break;
    }
  }
  // Needed when the text ends, or "EOF" is reached, while a thread is still open; otherwise the
  // last thread would be missing.
  if (current) threads.push_back(std::move(*current));
  result["headers"] = std::move(headers);
  result["threads"] = std::move(threads);
  result["binary_images"] = std::move(images);
  return result;
}
