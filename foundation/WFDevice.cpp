/*
 * Describes the machine and the process for reports: identity and version texts, disk and memory
 * figures, a fingerprint and two memory records. The constructor seeds name, model and identifier
 * from the hardware report; a missing model or identifier is looked up on first use and cached
 * under the instance's mutex, while memory and disk figures are read anew on each call. Static
 * functions that need cached values go through sharedInstance(). Values owned by higher layers
 * come from one process-wide set of callbacks, copied out under its own lock before use. A
 * generated identifier goes to the keychain on a background queue, and a counter tracks the writes
 * still running.
 */
#include "foundation/WFDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cinttypes>

#include "foundation/WFBundle.h"
#include "foundation/WFCKUtility.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/loaded_images.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "platform/system_profiler.h"

namespace {

constexpr char kKeychainAccount[] = "mvt.openuuid";
constexpr char kKeychainService[] = "mvt.service";
// Bounds the walk in maxVMInterspace(), which gives up with 0 once it meets one region more than
// this.
constexpr uint64_t kMaxRegionsWalked = 4194304;

std::mutex& sourcesMutex() {
  // Allocated once and never freed, so it stays usable for threads and destructors that still run
  // while the process exits.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Touch the returned object only while holding sourcesMutex(); the function itself takes no lock.
WFDeviceReportSources& sourcesStorage() {
  static WFDeviceReportSources* s = new WFDeviceReportSources;
  return *s;
}

// Keychain writes of generated identifiers still running.
struct PendingWrites {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex; a change must be followed by a notify when it can reach zero, or the waiter
  // sleeps on.
  int count = 0;
};

PendingWrites& pendingWrites() {
  static PendingWrites* p = new PendingWrites;
  return *p;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

// The platform's "%@" of a settings value: texts as they are, numbers in
// their shortest form, nil as "(null)".
std::string describe(const WFStoreObject& object) {
  if (object.isNil()) return "(null)";
  if (object.isString()) return object.stringValue();
  const WFValue& v = object.value();
  // A boolean becomes a digit here, before the number branch, so that it does not fall through to
  // description().
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return v.dump();
  return object.description();
}

// Runs one report callback. An unset callback, or one that throws a std::exception, yields the
// empty value of its return type: false, an empty text or nullopt. One failing source therefore
// costs its own field and not the whole record.
template <class F>
auto callSource(const F& source) -> decltype(source()) {
  if (!source) return {};
  try {
    return source();
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" device report source failed: ") + e.what());
    return {};
  }
}

double leadingDouble(const std::string& text) {
  // Reads as the platform's doubleValue does: the longest leading number, so
  // "10.15.7" reads 10.15.
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// ---- creation --------------------------------------------------------------

WFDevice& WFDevice::sharedInstance() {
  static WFDevice* d = new WFDevice;
  return *d;
}

WFDevice::WFDevice(WFStorager* store) : store_(store) {
  HardwareProfile p = parseHardwareReport(platform::SystemProfiler::hardwareReport());
  // An empty value would pass for a set one and stop the identifier chain.
  if (p.modelName && !p.modelName->empty()) deviceName_ = p.modelName;
  if (p.modelIdentifier && !p.modelIdentifier->empty()) model_ = p.modelIdentifier;
  if (p.hardwareUUID && !p.hardwareUUID->empty()) identifier_ = p.hardwareUUID;
}

// Goes line by line and takes whatever follows a label, wherever in the line the label starts: "
// Model Name: X1" gives the name "X1". A value that never appears stays nullopt, and a later line
// with the same label replaces the earlier value.
WFDevice::HardwareProfile WFDevice::parseHardwareReport(const std::string& report) {
  static const std::string kName = "Model Name: ";
  static const std::string kIdentifier = "Model Identifier: ";
  static const std::string kUUID = "Hardware UUID: ";
  HardwareProfile p;
  size_t pos = 0;
  // The bound includes size() so that a last line without a line feed is still handled; eol then
  // becomes size() and pos passes it, which ends the loop. An empty report makes one harmless
  // pass.
  while (pos <= report.size()) {
    size_t eol = report.find('\n', pos);
    if (eol == std::string::npos) eol = report.size();
    std::string line = report.substr(pos, eol - pos);
    pos = eol + 1;
    for (const auto* label : {&kName, &kIdentifier, &kUUID}) {
      size_t at = line.find(*label);
      if (at == std::string::npos) continue;
      std::string value = line.substr(at + label->size());
      if (label == &kName) p.modelName = value;
      else if (label == &kIdentifier) p.modelIdentifier = value;
      else p.hardwareUUID = value;
      break;
    }
  }
  return p;
}

void WFDevice::setReportSources(WFDeviceReportSources sources) {
  std::lock_guard<std::mutex> lock(sourcesMutex());
  sourcesStorage() = std::move(sources);
}

// Hands out a copy, so callers run the callbacks without holding the lock and a callback may
// itself call setReportSources().
WFDeviceReportSources WFDevice::reportSources() {
  std::lock_guard<std::mutex> lock(sourcesMutex());
  return sourcesStorage();
}

WFStorager& WFDevice::store() { return store_ ? *store_ : WFStorager::sharedInstance(); }

// ---- identifier ------------------------------------------------------------

std::string WFDevice::generateDeviceID() {
  // A non-empty vendor id is taken exactly as it is; only a generated UUID is upper-cased.
  std::string id = vfdi();
  if (!id.empty()) return id;
  id = WFUtility::generateUUID();
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

std::optional<std::string> WFDevice::deviceIDFromKeychain() {
  std::optional<WFError> error;
  std::optional<std::string> id = WFCKUtility::passwordForUsername(kKeychainAccount, kKeychainService, &error);
  // Logging only; the id is returned unchanged either way.
  if (WFConstants::isDebugLogEnabled()) {
    if (error) {
      platform::NSLog("[Wrenfall][Debug] get device id from keychain error Error Domain=" + error->domain +
                      " Code=" + std::to_string(error->code) + " \"" + error->message + "\"");
    } else {
      platform::NSLog("[Wrenfall][Debug] get device id from keychain " + id.value_or("(null)"));
    }
  }
  return id;
}

// Settles the identifier once and caches it. The order is the hardware UUID from the constructor,
// the settings store, the keychain, and last a newly generated id. The mutex is held throughout,
// so two threads asking at the same time cannot generate two different ids.
std::string WFDevice::identifier() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (identifier_) return *identifier_;

  std::optional<std::string> id;
  WFStoreObject stored = store().fetchValueForKey(WFPersistentDeviceId);
  // Only a text counts: an empty or foreign value would give every such
  // device the same (empty) identifier.
  if (stored.isString() && !stored.stringValue().empty()) id = stored.stringValue();
  if (!id) {
    id = deviceIDFromKeychain();
    // An empty keychain entry counts as absent, so the chain goes on to generate an id.
    if (id && id->empty()) id.reset();
  }
  if (!id) {
    id = generateDeviceID();
    auto& pending = pendingWrites();
    {
      std::lock_guard<std::mutex> l(pending.mutex);
      // Counted before the block is queued. Counting inside the block would let
      // waitForKeychainWritesForTesting() see zero and return before the write had started.
      ++pending.count;
    }
    std::string value = *id;
    // The block owns a copy of the text because it can outlive this call. It takes the pending
    // lock but not mutex_, so it cannot block against a caller still inside identifier().
    platform::DispatchQueue::global(platform::QueuePriority::Default)->async([value] {
      std::optional<WFError> ignored;
      WFCKUtility::storeUsername(kKeychainAccount, value, kKeychainService, true, &ignored);
      auto& p = pendingWrites();
      std::lock_guard<std::mutex> l(p.mutex);
      --p.count;
      p.cv.notify_all();
    });
    // Stored so that a later launch finds the same id at the second step of the chain. Only a
    // generated id gets here, so the first-installation flag below is not set when the store or
    // the keychain already knew the device.
    store().persistValue(*id, WFPersistentDeviceId);
    store().saveValue(true, WFTemporaryValueIsFirstTimeInstallation);
  }
  identifier_ = id.value_or("");
  return *identifier_;
}

// Passing nullopt clears the cache, and the next identifier() starts from the settings store; the
// hardware UUID is read only in the constructor and is not tried again.
void WFDevice::setIdentifier(const std::optional<std::string>& identifier) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  identifier_ = identifier;
}

void WFDevice::waitForKeychainWritesForTesting() {
  auto& p = pendingWrites();
  std::unique_lock<std::mutex> l(p.mutex);
  p.cv.wait(l, [&] { return p.count == 0; });
}

// ---- cached system texts ---------------------------------------------------

std::optional<std::string> WFDevice::deviceName() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return deviceName_;
}

std::string WFDevice::sysVerCode() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A failed read is cached as empty text too, so the system is asked only once.
  if (!sysVerCode_) sysVerCode_ = platform::sysctlString("kern.osversion").value_or("");
  return *sysVerCode_;
}

std::string WFDevice::model() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Reached when the hardware report gave no model, or after setModel(nullopt).
  if (!model_) model_ = platform::sysctlString("hw.machine").value_or("");
  return *model_;
}

void WFDevice::setModel(const std::optional<std::string>& model) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  model_ = model;
}

std::string WFDevice::arch() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!arch_) arch_ = platform::archNameForMachine(platform::currentMachine());
  return *arch_;
}

// Overrides the detected architecture; nullopt makes the next arch() detect it again.
void WFDevice::setArch(const std::optional<std::string>& arch) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  arch_ = arch;
}

std::string WFDevice::systemVersion() {
  // Built once for the whole process, whichever instance asks first; the language makes this
  // initialisation thread-safe, so mutex_ is not needed. Version parts 6, 1 and 0 give "6.1.0".
  static const std::string* version = [] {
    platform::OperatingSystemVersion v = platform::operatingSystemVersion();
    char buf[64];
    snprintf(buf, sizeof(buf), "%d.%d.%d", v.major, v.minor, v.patch);
    return new std::string(buf);
  }();
  return *version;
}

std::string WFDevice::sysVer() { return sharedInstance().systemVersion(); }

std::string WFDevice::fullSysVer() { return sysVer() + " (" + sysVerCode() + ")"; }

bool WFDevice::macOSVersionLT(double version) { return leadingDouble(systemVersion()) < version; }
bool WFDevice::macOSVersionGET(double version) { return leadingDouble(systemVersion()) >= version; }

std::optional<std::string> WFDevice::cpuBrand() {
  auto v = platform::sysctlString("machdep.cpu.brand_string");
  // An empty brand counts as unknown, so callers have only nullopt to check.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Does not start the check itself: it reads 0 until isJailbroken() has run.
uint64_t WFDevice::jailbrokenStatus() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return jailbrokenStatus_;
}

bool WFDevice::isJailbroken() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (jailbrokenStatus_ == 0) {
    // Assume unmodified, then switch to 1 on the first matching image. As the result is no longer
    // 0, later calls skip the scan, and images loaded after it are not looked at.
    jailbrokenStatus_ = 2;
    for (const auto& img : platform::loadedImages()) {
      if (img.path.find("MobileSubstrate") != std::string::npos) {
        jailbrokenStatus_ = 1;
        break;
      }
    }
  }
  return jailbrokenStatus_ == 1;
}

bool WFDevice::isDevDevice() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return devDevice_;
}

void WFDevice::setDevDevice(bool devDevice) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  devDevice_ = devDevice;
}

// ---- class figures ---------------------------------------------------------

std::string WFDevice::freeDiskSpace() {
  auto v = platform::volumeSpace(platform::homeDirectory());
  return v ? decimal(v->freeBytes) : "0";
}

std::string WFDevice::availableDiskSpace() {
  // The capacity a user may still write is always known here, whatever the
  // kernel's version number says.
  auto v = platform::volumeSpace(platform::homeDirectory());
  // Without volume figures this asks again through freeDiskSpace(), which ends in "0" if they
  // still cannot be read.
  return v ? decimal(v->availableBytes) : freeDiskSpace();
}

std::string WFDevice::totalDiskSpace() {
  auto v = platform::volumeSpace(platform::homeDirectory());
  return v ? decimal(v->totalBytes) : "0";
}

// Counts inactive pages as free. Unreadable statistics give an empty text here but 0 in
// freeMemeory2(), so only the text form tells failure from a true zero.
std::string WFDevice::freeMemeory() {
  auto s = platform::hostMemoryStatistics();
  return s ? decimal(s->freeBytes + s->inactiveBytes) : "";
}

uint64_t WFDevice::freeMemeory2() {
  auto s = platform::hostMemoryStatistics();
  return s ? s->freeBytes + s->inactiveBytes : 0;
}

std::string WFDevice::appProcessFreeMemoryString() {
  uint64_t v = appProcessFreeMemory();
  // All ones is the mark for an unknown figure and must not be printed as a byte count.
  return v == UINT64_MAX ? "not support" : decimal(v);
}

uint64_t WFDevice::footprintMemory() { return sharedInstance().getFootPrint(); }
std::string WFDevice::footprintMemoryString() { return decimal(footprintMemory()); }
std::string WFDevice::totalMemeory() { return decimal(platform::physicalMemory()); }
bool WFDevice::isJailBreak() { return sharedInstance().isJailbroken(); }
int64_t WFDevice::sysBootTime() { return platform::bootTimeSeconds(); }

std::string WFDevice::languageList() {
  std::string out;
  for (const auto& l : platform::preferredLanguages()) {
    if (!out.empty()) out += ",";
    out += l;
  }
  return out;
}

std::string WFDevice::countryCode() { return platform::localeCountryCode(); }

// Joins the system values with commas, hashes the text and puts "v1_" before the upper-case
// digest. The order, the separators and the "1"/"0" form all feed the hash, so changing any of
// them changes the fingerprint of every device. Boot time, languages, time zone and locale are
// included, so the result also changes when they do.
std::string WFDevice::fingerPrint() {
  WFDevice& d = sharedInstance();
  std::string text = d.sysVerCode() + "," + d.model() + "," + sysVer() + "," + totalDiskSpace() + "," +
                     totalMemeory() + "," + (isJailBreak() ? "1" : "0") + "," + std::to_string(sysBootTime()) +
                     "," + languageList() + "," + platform::systemTimeZoneName() + "," +
                     platform::currentLocaleIdentifier();
  std::string digest = WFUtility::SHA1(text);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "v1_" + digest;
}

// ---- memory ----------------------------------------------------------------

uint64_t WFDevice::getFootPrint() {
  auto m = platform::taskMemoryInfo();
  // 0 stands for unreadable figures; getMemory() reports that case separately by returning false.
  return m ? m->physicalFootprint : 0;
}

bool WFDevice::getMemory(uint64_t* footprint, uint64_t* resident) {
  if (!footprint && !resident) return false;
  auto m = platform::taskMemoryInfo();
  // Returns before any write, so the caller's variables keep their values on failure.
  if (!m) return false;
  if (footprint) *footprint = m->physicalFootprint;
  if (resident) *resident = m->residentSize;
  return true;
}

// Walks the regions, which must come in ascending order, and keeps the widest hole between
// neighbours. With maxAddress 100 and regions 10-20 and 50-60, the hole between them is 30 and the
// tail 100 - 60 = 40, so the result is 40. The space below the first region is not counted.
uint64_t WFDevice::maxVMInterspace() {
  auto m = platform::taskMemoryInfo();
  if (!m) return UINT64_MAX;
  const uint64_t maxAddress = m->maxAddress;
  uint64_t best = 0;
  uint64_t prevEnd = 0;
  bool first = true;
  uint64_t walked = 0;
  for (const auto& r : platform::memoryRegions()) {
    if (++walked > kMaxRegionsWalked) return 0;
    if (r.start >= maxAddress) break;
    // The comparison also protects the unsigned subtraction: touching or overlapping regions would
    // otherwise wrap round to a huge gap.
    if (!first && r.start > prevEnd) best = std::max(best, r.start - prevEnd);
    first = false;
    prevEnd = r.end;
    if (r.end >= maxAddress) break;
  }
  // Adds the hole after the last region. It is skipped when a region reached maxAddress, and with
  // no regions at all the result is maxAddress itself.
  if (prevEnd < maxAddress) best = std::max(best, maxAddress - prevEnd);
  return best;
}

std::optional<std::string> WFDevice::processMemoryInfo() {
  auto m = platform::taskMemoryInfo();
  auto events = platform::taskEventCounters();
  auto times = platform::taskTimes();
  // All three readings are needed; a text with some figures missing is not produced.
  if (!m || !events || !times) return std::nullopt;
  auto sources = reportSources();
  bool walkGaps = callSource(sources.vmMaxIntersapceEnable);
  // The walk visits every mapping, so it runs only when the configuration asks for it. All ones
  // then means "not measured", the same value maxVMInterspace() gives when the bounds cannot be
  // read.
  uint64_t gap = walkGaps ? maxVMInterspace() : UINT64_MAX;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[1024];
  snprintf(buf, sizeof(buf),
           "\n                    timestamp : %.0f\n                footprint memory bytes : %s\n"
           "                 virtual memory bytes : %s\n                 virtual memory bytes new: %s\n"
           "                 virtual memory total bytes : %s\n"
           "                 virtual memory max avariable block size : %llu\n"
           "                          page faults : %s\n                             page-ins : %s\n"
           "                 copy-on-write faults : %s\n                    user time in task : %s\n"
           "                  system time in task : %s\n",
           now, decimal(m->physicalFootprint).c_str(), decimal(m->virtualSize).c_str(),
           decimal(m->virtualSize).c_str(), decimal(m->maxAddress - m->minAddress).c_str(),
           static_cast<unsigned long long>(gap), decimal(events->faults).c_str(), decimal(events->pageins).c_str(),
           decimal(events->cowFaults).c_str(), decimal(times->userSeconds).c_str(),
           decimal(times->systemSeconds).c_str());
  return std::string(buf);
}

// Builds the flat record of one memory sample. Footprint and resident size come from the caller,
// so they belong to the moment of its sample, while the other figures are read here. Absent
// callback values become empty texts, so their keys are present all the same.
std::map<std::string, std::string> WFDevice::getProcessMemoryInfoForOOMTimer(uint64_t footprint,
                                                                            uint64_t resident) {
  WFDevice& shared = sharedInstance();
  // One copy serves the whole record, so a concurrent setReportSources() cannot mix old and new
  // callbacks within it.
  WFDeviceReportSources sources = reportSources();
  WFGlobalVar& global = WFGlobalVar::sharedManager();
  auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::map<std::string, std::string> r;
  r["M00"] = WFBundle::sharedInstance().fullVersion();
  r["M01"] = shared.identifier();
  r["M02"] = model();
  r["M03"] = fullSysVer();
  r["M04"] = arch();
  r["M05"] = arch();
  r["M06"] = text(callSource(sources.userIdentifier));
  r["M07"] = text(callSource(sources.userSceneTag));
  // Unlike the callback fields, a launch time missing from the store reads "(null)" and not empty.
  r["M08"] = describe(store().fetchValueForKey(WrenfallLaunchTimeArchiveKey));
  r["M09"] = std::to_string(nowMs);
  r["M10"] = text(callSource(sources.matchUUID));
  r["M11"] = text(callSource(sources.sessionUUID));
  r["M12"] = text(callSource(sources.traceUUID));
  r["M19"] = callSource(sources.appStateLog);
  r["M25"] = callSource(sources.sdkVersion);
  r["M26"] = text(global.sessionId());
  r["M27"] = text(global.matchId());
  r["M31"] = totalMemeory();
  r["M32"] = decimal(footprint);
  r["M33"] = decimal(resident);
  r["M34"] = freeMemeory();
  r["M35"] = vfdi();
  r["M36"] = appProcessFreeMemoryString();
  return r;
}
