/*
 * Prepares, on ordinary threads, what a crash will need: the encoded record values and an open
 * descriptor for the mark file. After the first preparation, changes to the followed settings or
 * the environment record lead back to the refresh, which rebuilds the whole table. The next launch
 * goes the other way: it opens the mark file afresh by path, reads it and empties it, so it does
 * not depend on preparation having run.
 */
#include "crash/WFCrashStageOnePrepare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/signal_safe/WFCrashTimeValues.h"
#include "foundation/WFConstants.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFStorager.h"
#include "foundation/WFStoragerKVOProtocol.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "platform/paths.h"
#include "platform/system_info.h"

namespace {

constexpr const char kMarkName[] = "/com.wrenfall.wrenfall/crash.mark";

// The settings whose changes the crash-time records follow.
constexpr const char* kFollowedKeys[] = {WFTemporaryValueUserId, WFPersistentGatewayIP, WFTemporaryValueSessionID,
                                         WFTemporaryValueUserSceneTag, WFTemporaryValueSDKStartTime};

// Ignores which value changed: one notification re-encodes the full table, so the stored records
// come from a single pass.
class RecordFollower : public WFStoragerKVOProtocol {
 public:
  void dataManagerNotifyValue(const WFStoreObject&, const std::string&) override { WFCrashStageOneRefreshRecords(); }
};

// Allocated once and never deleted, so a change notification that arrives during static
// destruction still finds a live mutex.
std::mutex& refreshLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void openMark() {
  const std::string path = WFCrashMarkPath();
  // No truncation: a mark the previous run left is read (and cleared) by
  // the start-up, which may come after this.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_CREAT makes the file but not its folder, so a missing folder ends here too. No descriptor is
  // then handed to the first stage.
  if (fd < 0) {
    WFConstants::logError(" crash mark " + path + ": " + std::strerror(errno));
    return;
  }
  WFCrashStageOneSetMarkDescriptor(fd);
}

}  // namespace

// The lock covers collecting as well as storing. Otherwise a slow refresh could overwrite a newer
// table with older values.
void WFCrashStageOneRefreshRecords() {
  // Exceptions end here because this also runs as a change callback, where they would otherwise
  // travel into the code that changed a value.
  try {
    std::lock_guard<std::mutex> lock(refreshLock());
    const std::vector<WFCrashRecordField> fields = WFTesselLiteUtlity::crashBaseInfoHead();
    std::vector<WFCrashTimeValue> values;
    values.reserve(fields.size());
    for (const WFCrashRecordField& f : fields) {
      // Points into `fields`, which must stay alive and unchanged until the store call returns.
      values.push_back({f.key, f.type, static_cast<uint32_t>(f.data.size()), f.data.data()});
    }
    const std::string home = platform::homeDirectory();
    if (!WFCrashTimeValuesStore(values.data(), values.size(), home.c_str())) {
      WFConstants::logError(" crash-time records too large, left to the crash routine");
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" crash-time records: ") + e.what());
  } catch (...) {
  }
}

void WFCrashStageOnePrepare() {
  static std::once_flag once;
  std::call_once(once, [] {
    openMark();
    auto follower = std::make_shared<RecordFollower>();
    WFStorager& store = WFStorager::sharedInstance();
    for (const char* key : kFollowedKeys) store.addSubscriber(follower, key);
    // The network label and the last life-cycle event live in the
    // environment record, not in the store.
    WFRuntimeEnvironmentInfo::sharedInfo().addChangeObserver(&WFCrashStageOneRefreshRecords);
  });
  // Comes after the subscriptions, so a value that changed while they were being made is still
  // picked up.
  WFCrashStageOneRefreshRecords();
}

std::string WFCrashMarkPath() { return platform::applicationSupportDirectory() + kMarkName; }

bool WFCrashMarkTakePrevious() {
  const std::string path = WFCrashMarkPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[sizeof kWFCrashMarkText] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  // `text` is zeroed and filled to one byte less than its size, so it stays terminated. An empty
  // file gives n == 0 and counts as unmarked.
  const bool marked = n > 0 && std::strncmp(text, kWFCrashMarkText, sizeof kWFCrashMarkText - 1) == 0;
  // Empties the file whenever it held anything, even text that is not the mark. Truncating keeps
  // the same file, so a descriptor opened earlier by the preparation still refers to it.
  if (n > 0 && ::ftruncate(fd, 0) != 0) WFConstants::logError(" crash mark not cleared: " + std::string(std::strerror(errno)));
  ::close(fd);
  return marked;
}
