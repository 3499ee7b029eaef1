#include "crash/WFTextBacktraceWriter.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/signal_safe/WFTextBacktraceDumpState.h"
#include "foundation/WFConstants.h"
#include "foundation/tessellite/TesselLiteSimpleWriter.h"
#include "platform/console.h"
#include "platform/loader.h"
#include "platform/paths.h"

namespace {

using namespace wf_text_backtrace;

std::mutex g_userIdMutex;
std::mutex g_setupMutex;
bool g_createTried = false;
bool g_unnamedTried = false;
bool g_deleted = false;
// Whole seconds since 1970 at the first computation of the path.
int64_t g_timestamp = 0;

// An empty text is a value too: its line is written, with nothing after the
// colon.
const char* ownCopy(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A name taken from outside never steers the path out of the folder.
// `path` into a buffer that crash-time code reads; false when it does not fit.
bool keepPath(const std::string& path, char (&out)[PATH_MAX]) {
  if (path.size() >= sizeof out) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

std::string fileNamePart(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (out == "." || out == "..") out = "_";
  return out;
}

}  // namespace

void wf_setMallocBlockBaseInfo(const std::string& expuid, const std::string& appId, const std::string& deviceId,
                               const std::string& deviceModel, const std::string& vendorId,
                               const std::string& appVersion, const std::string& sdkVersion,
                               const std::string& osVersion, const std::string& bundleId,
                               const std::string& processName, const std::string& resourcePath,
                               uint64_t launchTimeMs) {
  const std::string* values[kBaseTextCount] = {};
  values[kExpuid] = &expuid;
  values[kAppId] = &appId;
  values[kBundleId] = &bundleId;
  values[kProcess] = &processName;
  values[kPath] = &resourcePath;
  values[kDeviceId] = &deviceId;
  values[kDeviceModel] = &deviceModel;
  values[kIdfv] = &vendorId;
  values[kOsVersion] = &osVersion;
  values[kAppVersion] = &appVersion;
  values[kSdkVersion] = &sdkVersion;
  for (int i = 0; i < kBaseTextCount; ++i) g_baseTexts[i].store(ownCopy(*values[i]), std::memory_order_release);
  g_appLaunchTime.store(launchTimeMs);
  platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] set setMallocBlockBaseInfo expuid:" + expuid);
}

void wf_setMallocBlockUserId(const std::string& userId) {
  std::lock_guard<std::mutex> lock(g_userIdMutex);
  int next = g_userIdActive.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  size_t length = userId.size() < kUserIdCapacity - 1 ? userId.size() : kUserIdCapacity - 1;
  std::memcpy(g_userIdBuffers[next], userId.data(), length);
  g_userIdBuffers[next][length] = '\0';
  g_userIdActive.store(next, std::memory_order_release);
}

std::string wf_mallocBlockExpuid() {
  const char* expuid = g_baseTexts[kExpuid].load(std::memory_order_acquire);
  return expuid != nullptr ? expuid : "";
}

std::string wf_mallocBlockBacktraceRootDir() {
  static const std::string* dir = new std::string(
      platform::applicationSupportDirectory() + "/com.wrenfall.wrenfall/mmap/tessellite/v2/none_mallloc_backtrace");
  return *dir;
}

std::string currentMallocBlockBacktracePath() {
  std::string dir = wf_mallocBlockBacktraceRootDir();
  int64_t timestamp;
  {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (g_timestamp == 0) g_timestamp = static_cast<int64_t>(::time(nullptr));
    timestamp = g_timestamp;
  }
  // The player's alone, as every folder of the SDK; builds before this one
  // made it open to group and others, so an existing one is closed too.
  if (platform::createDirectories(dir)) ::chmod(dir.c_str(), 0700);
  return dir + "/backtrace_" + std::to_string(timestamp) + "_" +
         fileNamePart(g_baseTexts[kExpuid].load(std::memory_order_acquire)) + ".tessel";
}

namespace {

// `make` with this run's path, once per `tried`, under the setup lock; the
// watchdog is then handed its writer. False without an exception id (with
// the error line).
bool createOnce(bool& tried, void (*make)(const std::string& path)) {
  if (g_baseTexts[kExpuid].load(std::memory_order_acquire) == nullptr) {
    WFConstants::logError(" [NoneMallocBacktrace] Faild to crate malloc block backtrace mmap file");
    return false;
  }
  std::string path = currentMallocBlockBacktracePath();
  std::lock_guard<std::mutex> lock(g_setupMutex);
  if (!tried) {
    tried = true;
    wf_text_backtrace_prepare();
    make(path);
    WFCrashWatchdogSetLastWrite(&wf_write_unreported_crash_backtrace);
  }
  return true;
}

}  // namespace

bool wf_create_crash_backtrace_mmap() {
  if (!createOnce(g_createTried, [](const std::string& path) {
        keepPath(path, g_writerPath);
        g_writer.store(new tessellite::TesselLiteSimpleWriter(path.c_str(), 0, /*updateTime=*/false),
                       std::memory_order_release);
        WFCrashHandlerSetTextBacktraceWriter(&wf_write_crash_backtrace_to_mmap);
      })) {
    return false;
  }
  tessellite::TesselLiteSimpleWriter* writer = g_writer.load(std::memory_order_acquire);
  return writer != nullptr && writer->openSuccessfully();
}

bool wf_create_unreported_crash_backtrace_mmap() {
  if (!createOnce(g_unnamedTried, [](const std::string& path) {
        if (!keepPath(path, g_unnamedPath)) return;
        // Two pages: what a start pays for a file that is seldom written; a
        // dump grows it as it needs.
        auto* writer = new tessellite::TesselLiteSimpleWriter(tessellite::TesselLiteSimpleWriter::Unnamed{},
                                                              wf_mallocBlockBacktraceRootDir().c_str(), 0,
                                                              /*updateTime=*/false);
        if (writer->isPrepared()) {
          g_unnamedWriter.store(writer, std::memory_order_release);
        } else {
          delete writer;
        }
      })) {
    return false;
  }
  return g_unnamedWriter.load(std::memory_order_acquire) != nullptr;
}

void wf_deleteCurrentMallocBlockBacktraceMmapFile() {
  if (g_baseTexts[kExpuid].load(std::memory_order_acquire) == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (g_deleted) return;
    g_deleted = true;
  }
  std::string path = currentMallocBlockBacktracePath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  platform::NSLog("[Wrenfall][Info] [NoneMallocBacktrace] remove current malloc block file: " + path);
  if (!std::filesystem::remove(path, ec) && ec) {
    WFConstants::logError(" [NoneMallocBacktrace] Faild remove malloc block backtrace mmap file: " + ec.message());
  }
}

void wf_text_backtrace_prepare() {
  g_mainPhdr = getauxval(AT_PHDR);
  g_mainPhnum = getauxval(AT_PHNUM);
  const char* path = platform::mainExecutablePath();
  g_mainPath = path != nullptr ? path : "";
  g_rDebug.store(&_r_debug, std::memory_order_release);
}
