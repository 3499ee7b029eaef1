/*
 * Gathers facts about the running application for the rest of the SDK and keeps what it finds.
 * Executable details are read once, in the constructor; text from the information keys is read on
 * first request and held in optionals under `mutex_`, which the setters share. `fullVersion`
 * combines the separate version getters, and `isVerChanged` compares its result with the stored
 * one and saves the new one. `checkedChannel` keeps nothing and looks at the signing files anew on
 * each call. The mutex is not recursive, so a method holding it must not call another that locks
 * it.
 */
#include "foundation/WFBundle.h"

#include <cstdio>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/console.h"
#include "platform/loaded_images.h"
#include "platform/main_bundle.h"
#include "platform/paths.h"

namespace {

constexpr char kProvisionMarker[] = "ProvisionsAllDevices";

}  // namespace

WFBundle& WFBundle::sharedInstance() {
  static WFBundle* b = new WFBundle;
  return *b;
}

// Without a main executable image the UUID, base address and architecture stay empty until their
// setters are called.
WFBundle::WFBundle(WFStorager* store) : store_(store) {
  auto exe = platform::mainExecutableImage();
  if (!exe) return;
  if (exe->hasUUID) UUID_ = platform::uuidText(exe->uuid, /*upperCase=*/true, /*dashes=*/false);
  char buf[32];
  // The field width counts the "0x" that `#` adds: a 64-bit base of 0x400000 becomes
  // "0x0000000000400000", 18 characters in all.
  snprintf(buf, sizeof(buf), exe->is64Bit ? "%#018llx" : "%#010llx",
           static_cast<unsigned long long>(exe->base));
  baseAddress_ = buf;
  arch_ = platform::archNameForMachine(exe->machine);
}

WFValue WFBundle::valueFromInfoPlist(const std::string& key) {
  return platform::MainBundle::shared().objectForInfoDictionaryKey(key);
}

// Takes no lock, so the getters can call it while holding `mutex_`. Values that are neither text
// nor numbers count as absent.
std::optional<std::string> WFBundle::infoText(const std::string& key) {
  WFValue v = valueFromInfoPlist(key);
  if (v.is_string()) return v.get<std::string>();
  // A hand-written Info.json may give a version as a number.
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

std::string WFBundle::identifier() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!identifier_) {
    auto v = infoText("CFBundleIdentifier");
    // An empty identifier is not kept, so a later call reads the key again instead of settling on
    // "unknown".
    if (v && !v->empty()) identifier_ = v;
  }
  return identifier_ ? *identifier_ : "unknown";
}

std::optional<std::string> WFBundle::version() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!version_) version_ = infoText("CFBundleShortVersionString");
  return version_;
}

// Passing nullopt drops the kept version, and the next `version()` reads the information key
// again.
void WFBundle::setVersion(const std::optional<std::string>& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = version;
}

std::optional<std::string> WFBundle::build() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!build_) build_ = infoText("CFBundleVersion");
  return build_;
}

// Calls three getters that each lock `mutex_`, so it must run without the lock held, or it would
// deadlock.
std::string WFBundle::fullVersion() {
  if (auto custom = customVersion()) return *custom;
  std::string v = version().value_or("");
  std::string b = build().value_or("");
  // "1.2" and "345" give "1.2.345"; an empty version with build "345" gives "345", without a
  // leading dot.
  if (!b.empty()) v = v.empty() ? b : v + "." + b;
  return v.empty() ? "unknown" : v;
}

std::string WFBundle::ciUUID() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ciUUID_) {
    auto v = infoText("com.wrenfall.velm.uuid");
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] Read CIUUID: " + v.value_or("(null)"));
    }
    if (!v || v->empty()) return "";
    ciUUID_ = v;
  }
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] Return CIUUID: " + *ciUUID_);
  return *ciUUID_;
}

std::string WFBundle::customdChannel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!customdChannel_) customdChannel_ = "Unknown";
  return *customdChannel_;
}

// After nullopt is set, the next read fills in "Unknown" again.
void WFBundle::setCustomdChannel(const std::optional<std::string>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  customdChannel_ = channel;
}

std::optional<std::string> WFBundle::customVersion() {
  std::lock_guard<std::mutex> lock(mutex_);
  return customVersion_;
}

void WFBundle::setCustomVersion(const std::optional<std::string>& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty custom version would make every report's version empty.
  customVersion_ = version && !version->empty() ? version : std::nullopt;
}

std::string WFBundle::name() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!name_) name_ = platform::processName();
  return *name_;
}

void WFBundle::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

std::string WFBundle::appName() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!appName_) {
    // Only a missing key is retried; an empty display name is kept like any other.
    auto v = infoText("CFBundleDisplayName");
    if (!v) return "";
    appName_ = v;
  }
  return *appName_;
}

bool WFBundle::isVerChanged() {
  // The first call decides for the life of the instance: a custom version set later changes
  // `fullVersion()` but not this answer. Concurrent callers wait in `call_once` until the flag is
  // written, which is why `verChanged_` can be read afterwards without the lock.
  std::call_once(verChangedOnce_, [this] {
    WFStorager& store = store_ ? *store_ : WFStorager::sharedInstance();
    std::string current = fullVersion();
    WFStoreObject stored = store.fetchValueForKey(WFPersistentAppVersion);
    // A missing or non-text entry counts as a change, so the first launch answers true.
    if (!stored.isString() || stored.stringValue() != current) {
      store.persistValue(current, WFPersistentAppVersion);
      verChanged_ = true;
    }
  });
  return verChanged_;
}

std::string WFBundle::checkedChannel() {
  auto& bundle = platform::MainBundle::shared();
  std::optional<std::string> provision = bundle.pathForResource("embedded", "mobileprovision");
  std::optional<std::string> receipt = bundle.appStoreReceiptURL();
  // "sandboxReceipt" is 14 characters long. The size test comes first because `size() - 14` would
  // wrap around for a shorter path and `compare` would then throw.
  bool sandboxReceipt = receipt && receipt->size() >= 14 &&
                        receipt->compare(receipt->size() - 14, 14, "sandboxReceipt") == 0;
  // The receipt matters only when there is no provisioning file; once that file exists, its
  // contents alone pick the answer.
  if (!provision) return sandboxReceipt ? "TestFlight" : "App Store";
  std::string bytes;
  if (!platform::readFile(*provision, &bytes)) {
    WFConstants::logError(" embedded.mobileprovision can't read!");
    return "App Store Or TestFlight";
  }
  // Searched over the whole file: the marker may sit at its very end.
  if (bytes.find(kProvisionMarker) != std::string::npos) return "Enterprise Developer Signing";
  return "Personal Developer Signing";
}

std::string WFBundle::UUID() {
  std::lock_guard<std::mutex> lock(mutex_);
  return UUID_;
}

void WFBundle::setUUID(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  UUID_ = uuid;
}

std::string WFBundle::baseAddress() {
  std::lock_guard<std::mutex> lock(mutex_);
  return baseAddress_;
}

void WFBundle::setBaseAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  baseAddress_ = address;
}

std::string WFBundle::arch() {
  std::lock_guard<std::mutex> lock(mutex_);
  return arch_;
}

void WFBundle::setArch(const std::string& arch) {
  std::lock_guard<std::mutex> lock(mutex_);
  arch_ = arch;
}
