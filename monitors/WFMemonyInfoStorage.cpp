/*
 * Keeps memory samples in a ring file that outlives the process and turns the previous session's
 * file back into text maps. Loading has to come first: setupWriter deletes the old file, and once
 * a writer exists loadLastSessionMemonyInfos refuses to run. On the reading side, bytes go through
 * parseFile, which checks the mapped-file header, and then parseVersion2001, which checks the
 * sizes stored in the data before copying records. The result is published as a shared immutable
 * vector, which the registered service at the end converts for the report pipeline. On the writing
 * side, the saves copy whole records through an atomically published writer pointer.
 */
#include "monitors/WFMemonyInfoStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/WFServices.h"
#include "foundation/tessellite/MemoryFileHeader.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace {

constexpr uint32_t kHeaderSize = tessellite::kMemoryFileHeaderSize;
constexpr uint32_t kCommonSize = sizeof(WFMemonyInfoCommon);
constexpr uint32_t kItemSize = sizeof(WFMemonyInfoItem);

// The width is deduced from the array type, so it can't disagree with the field's declaration.
template <size_t N>
std::string text(const char (&field)[N]) {
  return WFMemonyInfoFieldText(field, N);
}

// Copies the bytes instead of casting the pointer, because nothing promises that p is aligned for
// a uint32_t.
uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

WFMemonyInfoCommon WFMemonyInfoCommonMake() {
  WFMemonyInfoCommon c;
  std::memset(&c, 0, sizeof c);
  // The parser reads this field back as the record's length, so it has to match what is written.
  // The version below belongs to the record and is separate from kFileVersion.
  c.size = kCommonSize;
  c.version = 1;
  return c;
}

WFMemonyInfoItem WFMemonyInfoItemMake() {
  WFMemonyInfoItem item;
  std::memset(&item, 0, sizeof item);
  return item;
}

// Clearing the whole field first keeps the tail of an earlier, longer text from showing behind a
// shorter one. The cut is by bytes, so a multi-byte character at the boundary may be split.
void WFMemonyInfoCopyText(char* field, size_t width, const std::string& value) {
  std::memset(field, 0, width);
  std::memcpy(field, value.data(), std::min(width, value.size()));
}

// The search stops at width, so a field filled to its last byte, such as 128 characters in
// char[128], yields all 128 without reading into the next field.
std::string WFMemonyInfoFieldText(const char* field, size_t width) {
  const void* zero = std::memchr(field, 0, width);
  return std::string(field, zero ? static_cast<const char*>(zero) - field : width);
}

// The instance is never destroyed, so calls made during static destruction still find it alive.
WFMemonyInfoStorage& WFMemonyInfoStorage::sharedInstance() {
  static auto* s = new WFMemonyInfoStorage(oomMemonyTimerSamplePath());
  return *s;
}

// The folder is created only while the path is first computed; if it is removed later, further
// calls don't bring it back.
std::string WFMemonyInfoStorage::oomMemonyTimerSamplePath() {
  static const std::string* path = [] {
    const std::string folder = platform::applicationSupportDirectory() + "/com.wrenfall.wrenfall/mmap/tessellite/v2/oom";
    platform::createDirectories(folder);
    return new std::string(folder + "/OOMMemonyTimerSampleV2.tessel");
  }();
  return *path;
}

WFMemonyInfoStorage::WFMemonyInfoStorage(std::optional<std::string> path) : path_(std::move(path)) {}

void WFMemonyInfoStorage::setupWriter() {
  if (writer_.load() != nullptr) return;
  if (!path_) {
    platform::NSLog("[Wrenfall][Error] memonyInfoStorage setup Writer path is nil");
    return;
  }
  // Waits for a load in progress, so the file is not deleted while it is being read. The unlocked
  // test above is just a shortcut; call_once decides who creates the writer.
  std::lock_guard<std::mutex> lock(loadLock_);
  std::call_once(writerOnce_, [this] {
    // A file that doesn't exist is the normal case on a first launch and is not logged.
    if (::unlink(path_->c_str()) != 0 && errno != ENOENT) {
      platform::NSLog("[Wrenfall][Error] memonyInfoStorage setup Writer remove file error:" +
                      std::string(std::strerror(errno)));
    }
    // The writer refuses an existing file: one that could not be deleted
    // leaves it closed, and every save does nothing.
    writer_.store(new tessellite::TesselLiteCyclicArraryWriter(path_->c_str(), kCommonSize, 0, kItemSize, kCapacity,
                                                               kFileVersion, false, false));
  });
}

void WFMemonyInfoStorage::saveMemonyInfoCommon(const WFMemonyInfoCommon* common) {
  tessellite::TesselLiteCyclicArraryWriter* w = writer_.load();
  if (common == nullptr || w == nullptr || !w->openSuccessfully()) return;
  w->updateHeaderData(common, kCommonSize);
}

// The writer is not deleted anywhere in this class, so the pointer loaded here stays usable
// without a lock. A null slot drops the sample.
void WFMemonyInfoStorage::saveMemonyInfo(const WFMemonyInfoItem* item) {
  tessellite::TesselLiteCyclicArraryWriter* w = writer_.load();
  if (item == nullptr || w == nullptr || !w->openSuccessfully()) return;
  if (void* slot = w->next()) std::memcpy(slot, item, kItemSize);
}

std::shared_ptr<const std::vector<WFMemonyInfoSample>> WFMemonyInfoStorage::lastSessionMemonyInfos() const {
  return samples_.load();
}

void WFMemonyInfoStorage::loadLastSessionMemonyInfos() {
  std::lock_guard<std::mutex> lock(loadLock_);
  if (writer_.load() != nullptr || hadLoad_.load()) {
    platform::NSLog("[Wrenfall][Info] not loadLastSessionMemonyInfos more one times");
    return;
  }
  // Set before the file is examined, so a missing or rejected file also counts as the one attempt
  // and is not retried.
  hadLoad_.store(true);
  if (!path_) {
    platform::NSLog("[Wrenfall][Error] loadLastSessionMemonyInfos path is nil");
    return;
  }
  struct stat st;
  if (::stat(path_->c_str(), &st) != 0) {
    platform::NSLog("[Wrenfall][Info] memony info file(" + *path_ + ") not exit");
    return;
  }
  std::string bytes;
  // A file far larger than any ring we write is not ours to read whole.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(tessellite::kMemoryFileMaxSize) ||
      !platform::readFile(*path_, &bytes)) {
    platform::NSLog("[Wrenfall][Error] memony info file(" + *path_ + ") return data nil");
    return;
  }
  auto parsed = parseFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *path_);
  // Readers take the pointer without loadLock_ and keep the vector alive through it. After a
  // failed parse it stays null.
  if (parsed) samples_.store(std::make_shared<const std::vector<WFMemonyInfoSample>>(std::move(*parsed)));
}

std::optional<std::vector<WFMemonyInfoSample>> WFMemonyInfoStorage::parseFile(const uint8_t* data, size_t length,
                                                                              const std::string& where) {
  if (data == nullptr) {
    platform::NSLog("[Wrenfall][Error] memony info file(" + where + ") return data nil");
    return std::nullopt;
  }
  // Has to precede the header copy below, which would otherwise read past a short buffer. A file
  // holding the header alone is refused as well.
  if (length <= kHeaderSize) {
    platform::NSLogf("[Wrenfall][Error] memony info file(%s) return data lower than %d", where.c_str(),
                     static_cast<int>(kHeaderSize));
    return std::nullopt;
  }
  tessellite::MemoryFileHeader header;
  std::memcpy(&header, data, sizeof header);
  if (header.magic != tessellite::kMemoryFileMagic) {
    platform::NSLog("[Wrenfall][Error] memony info file(" + where + ") return data mgaic number invalid");
    return std::nullopt;
  }
  if (length < header.activesize) {
    platform::NSLogf("[Wrenfall][Error] memony info file(%s) return data length(%d) less than need size(%d)",
                     where.c_str(), static_cast<int>(length), static_cast<int>(header.activesize));
    return std::nullopt;
  }
  if (header.version != kFileVersion) return std::nullopt;
  return parseVersion2001(data, length);
}

// W is the number of samples written, C the slot count, E the slot size, R the distance from the
// header's end to the first slot, H the common record's own size and A the bytes that may be read.
// For example, reserve2 = 1968472 splits into C = 30 and E = 2392.
std::optional<std::vector<WFMemonyInfoSample>> WFMemonyInfoStorage::parseVersion2001(const uint8_t* data,
                                                                                     size_t length) {
  if (data == nullptr || length < kHeaderSize) return std::nullopt;
  tessellite::MemoryFileHeader header;
  std::memcpy(&header, data, sizeof header);
  const uint64_t W = header.reserve1;
  const uint64_t C = header.reserve2 >> 16;
  const uint64_t E = header.reserve2 & 0xFFFF;
  // The loader guarantees A <= length; a direct caller may not.
  const uint64_t A = std::min<uint64_t>(header.activesize, length);
  const uint64_t R = header.reserve0;
  if (W == 0 || C == 0) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error writeCount:%d, capacity:%d", static_cast<int>(W),
                     static_cast<int>(C));
    return std::nullopt;
  }
  // The four bytes after the header must exist before H can be read from them.
  if (A <= kHeaderSize + 4) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error activeSize:%d", static_cast<int>(A));
    return std::nullopt;
  }
  const uint64_t H = readU32(data + kHeaderSize);
  // H is held in 64 bits, so a huge stored size can't wrap around and pass this test.
  if (H + kHeaderSize >= A) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error activeSize:%d, userHeaderSize:%d",
                     static_cast<int>(A), static_cast<int>(H));
    return std::nullopt;
  }
  // Logged without refusing the file: the slots are located by R alone, and H and R are each
  // checked against A.
  if (R < H) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error userHeaderSizeFormReserve0:%d < userHeaderSize:%d",
                     static_cast<int>(R), static_cast<int>(H));
  }
  if (R + kHeaderSize >= A) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error activeSize:%d, userHeaderSizeFormReserve0:%d",
                     static_cast<int>(A), static_cast<int>(R));
    return std::nullopt;
  }
  // H and E may be smaller than the structs but not larger, since they are the byte counts copied
  // into them below.
  if (H > kCommonSize) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error userHeaderSize:%d, sizeof(WFMemonyInfoCommon):%d ",
                     static_cast<int>(H), static_cast<int>(kCommonSize));
    return std::nullopt;
  }
  if (E > kItemSize) {
    platform::NSLogf("[Wrenfall][Error] not parseVersion2001 error elementSize:%d, sizeof(WFMemonyInfoItem):%d ",
                     static_cast<int>(E), static_cast<int>(kItemSize));
    return std::nullopt;
  }
  // Until the ring has wrapped, only the first W slots hold samples. With W = 5 the data must
  // reach 40 + 2120 + 5 * 2392 = 14120 bytes; with W = 32 all 30 slots are read.
  const uint64_t N = std::min(W, C);
  if (kHeaderSize + R + N * E > A) {
    platform::NSLogf(
        "[Wrenfall][Info] not parseVersion2001 error activeSize:%d, userHeaderSizeFormReserve0:%d, elementSize:%d, "
        "capacity:%d, elementCount:%d",
        static_cast<int>(A), static_cast<int>(R), static_cast<int>(E), static_cast<int>(C), static_cast<int>(N));
    return std::nullopt;
  }

  // Starting from a zeroed record leaves fields beyond a shorter H empty or 0; the items in the
  // loop are treated the same way with E.
  WFMemonyInfoCommon common = WFMemonyInfoCommonMake();
  std::memcpy(&common, data + kHeaderSize, H);
  std::vector<WFMemonyInfoSample> samples;
  samples.reserve(N);
  // Slot order is not time order after a wrap: with W = 32, slots 0 and 1 hold samples 31 and 32,
  // and the oldest, sample 3, is in slot 2. "M09" carries the timestamp to sort by.
  for (uint64_t i = 0; i < N; ++i) {
    WFMemonyInfoItem item = WFMemonyInfoItemMake();
    std::memcpy(&item, data + kHeaderSize + R + i * E, E);
    // The session's facts are repeated in each map, so a sample can be used without the others.
    // Numbers are stored as decimal text.
    WFMemonyInfoSample s;
    s["M00"] = text(common.fullVersion);
    s["M01"] = text(common.deviceId);
    s["M02"] = text(common.model);
    s["M03"] = text(common.fullSysVer);
    s["M04"] = text(common.arch);
    s["M05"] = text(common.arch);
    s["M06"] = text(item.userId);
    s["M07"] = text(item.sceneTag);
    s["M08"] = std::to_string(common.launchTime);
    s["M09"] = std::to_string(item.timestamp);
    s["M10"] = text(item.matchUUID);
    s["M11"] = text(common.sessionUUID);
    s["M12"] = text(common.traceUUID);
    s["M19"] = text(item.stateTrail);
    s["M25"] = text(common.sdkVersion);
    s["M26"] = text(common.sessionId);
    s["M27"] = text(item.matchId);
    s["M31"] = std::to_string(common.physicalMemory);
    s["M32"] = std::to_string(item.footprint);
    s["M33"] = std::to_string(item.resident);
    s["M34"] = std::to_string(item.freeMemory);
    s["M35"] = text(common.vendorId);
    s["M36"] = std::to_string(item.appProcessFreeMemory);
    samples.push_back(std::move(s));
  }
  return samples;
}

namespace {

// What the report pipeline reads of the previous run's samples (it does not
// link the monitors).
class MemonyInfoHistoryService : public platform::objc::Object, public WFLastSessionMemonyInfos {
 public:
  // Loads on first use. If the writer was set up before a load, the load is refused and the result
  // is nullopt, as it is for a missing or rejected file.
  std::optional<WFValue> loadLastSessionMemonyInfos() override {
    WFMemonyInfoStorage& storage = WFMemonyInfoStorage::sharedInstance();
    if (!storage.lastSessionMemonyInfosHadLoad()) storage.loadLastSessionMemonyInfos();
    std::shared_ptr<const std::vector<WFMemonyInfoSample>> samples = storage.lastSessionMemonyInfos();
    if (!samples) return std::nullopt;
    WFValue out = WFValue::array();
    for (const WFMemonyInfoSample& sample : *samples) out.push_back(WFValue(sample));
    return out;
  }
};

}  // namespace

WF_REGISTER_CLASS(WFMemonyInfoStorage, [] {
  static auto* service = new MemonyInfoHistoryService;
  // Built from an empty owner, this shared_ptr points at the service without owning it, so
  // releasing it never deletes the static object.
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(), service);
});
