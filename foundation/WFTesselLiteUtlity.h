// The crash-record file: while a crash is handled, the crash-time routine
// records what it learns field by field into a memory-mapped file of tagged
// records (tessellite::TesselLiteWriter), so that it survives a process that
// dies before the report is sent. The next launch lists the left-over files;
// the report pipeline uploads each unchanged and removes it.
//
//   WFTesselLiteUtlity::setConfigSource(&currentConfig);   // at start-up
//   WFTesselLiteUtlity::prepare();                         // when handlers are installed
//   ...crash...
//   WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo("[Wrenfall] signal(11) raised.");
//   WFTesselLiteUtlity::writeCrashTime(model.crashedTime());
//   WFTesselLiteUtlity::close();
//   WFTesselLiteUtlity::setCrashHandlFinshed(true);
//   ...next launch...
//   for (const std::string& p : WFTesselLiteUtlity::paths().value_or({})) upload(p);
//
// Folder: <Application Support>/com.wrenfall.wrenfall/mmap/tessellite/v2/crash.
// File: "Crash-" + local time "yyyy-MM-dd-HH-mm-ss-SSS" + ".tessel", at most
// one per process, named by the first writing call while the
// configuration's `mmapEnabled` is on (made ahead by `prepare`; created
// then without it). Every writing call (and `close`, and
// the finished marker) does nothing while it is off or without a writer.
// Record keys: WFTesselLiteRecordKey below; the bytes follow the tagged-record
// format of TesselLiteWriter.h and are uploaded unchanged.
//
// Signal safety: the writing calls, `close`, the finished marker and the
// creation of the writer (which lives in static storage) are allocation-free
// and lock-free once `prepare` has run (it computes the folder and the local
// time offset ahead of the crash); without it, the first writing call
// computes them itself, which allocates. `paths`, the removals, `prepare`
// and `rootDir` are not signal-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/tessellite/TesselLiteWriter.h"

class WFSDKConfig;

// The record keys of the crash-record file. Keep in step with the server's
// reader of command 651: the numbers are the file format.
enum WFTesselLiteRecordKey : int32_t {
  WFTesselLiteKeyHandlerInfo = 99,       // text: the handler's entry line, first record
  WFTesselLiteKeyUserId = 100,           // text, "Unknown" when empty
  WFTesselLiteKeyDeviceId = 101,         // text
  WFTesselLiteKeyGatewayIP = 102,        // text, empty when none
  WFTesselLiteKeyCrashCategory = 103,    // text
  WFTesselLiteKeyCrashTime = 104,        // double, ms since 1970
  WFTesselLiteKeyCrashName = 105,        // text
  WFTesselLiteKeyCrashReason = 106,      // text
  WFTesselLiteKeyFaultAddress = 107,     // text
  WFTesselLiteKeyCrashedThread = 108,    // text "%d %@" of index and name
  WFTesselLiteKeyCrashedStack = 109,     // text, frames one per line
  WFTesselLiteKeyCrashUuid = 110,        // text
  WFTesselLiteKeyFormatVersion = 111,    // int32, always 2
  WFTesselLiteKeyAppId = 112,            // text
  WFTesselLiteKeyBundleId = 113,         // text
  WFTesselLiteKeyBundleFullVersion = 114,  // text
  WFTesselLiteKeyChannel = 115,          // text
  WFTesselLiteKeySDKVersion = 116,       // text
  WFTesselLiteKeyModel = 117,            // text
  WFTesselLiteKeySystemVersion = 118,    // text
  WFTesselLiteKeyVendorId = 119,         // text
  WFTesselLiteKeySystemArch = 200,       // text
  WFTesselLiteKeyFreeMemory = 201,       // text, bytes
  WFTesselLiteKeyTotalMemory = 202,      // text, bytes
  WFTesselLiteKeyFreeDisk = 203,         // text, bytes
  WFTesselLiteKeyTotalDisk = 204,        // text, bytes
  WFTesselLiteKeyModifiedSystem = 205,   // int8, 0 or 1
  WFTesselLiteKeyStoreBuild = 206,       // int8, 0 or 1
  WFTesselLiteKeyAppFullVersion = 207,   // text
  WFTesselLiteKeyResignedActive = 208,   // int8, 0 or 1
  WFTesselLiteKeySDKStartTime = 209,     // text, ms as decimal text
  WFTesselLiteKeyCountryCode = 210,      // text
  WFTesselLiteKeyNetworkLabel = 211,     // text
  WFTesselLiteKeyOtherSDKs = 212,        // text
  WFTesselLiteKeyBuildId = 213,          // text
  WFTesselLiteKeyThreadState = 214,      // text, register dump
  WFTesselLiteKeyUserSceneTag = 215,     // text
  WFTesselLiteKeyAvailableDisk = 216,    // text, bytes
  WFTesselLiteKeySessionId = 300,        // text
  WFTesselLiteKeyExecutableArch = 400,   // text
  WFTesselLiteKeyExecutableBase = 401,   // text
  WFTesselLiteKeyProcessName = 402,      // text
  WFTesselLiteKeyExecutableUUID = 403,   // text
  WFTesselLiteKeySDKLog = 500,           // text
  WFTesselLiteKeySystemLog = 501,        // text
  WFTesselLiteKeyProcessMemory = 502,    // text
  WFTesselLiteKeyAppStateTrail = 503,    // text
  WFTesselLiteKeyThreadName = 600,       // text, once per thread
  WFTesselLiteKeyThreadIndex = 601,      // uint8
  WFTesselLiteKeyThreadStack = 602,      // text, frames joined by "\n"
  WFTesselLiteKeyImageStart = 700,       // text "%#018llx", once per image
  WFTesselLiteKeyImageEnd = 701,         // text "%#018llx"
  WFTesselLiteKeyImageName = 702,        // text
  WFTesselLiteKeyImageArch = 703,        // text
  WFTesselLiteKeyImageUUID = 704,        // text
  WFTesselLiteKeyImagePath = 705,        // text
};

// One thread as the crash-record file records it (the crash model's thread
// reduced to what the records hold; foundation knows no crash model).
struct WFCrashRecordThread {
  int32_t index = 0;
  std::string name;
  std::vector<std::string> callStackSymbols;           // symbolicated lines
  std::vector<std::string> callStack;                  // base + offset lines
  std::vector<std::string> exceptionCallStackSymbols;  // the uncaught exception's lines
};

// One loaded image as the crash-record file records it.
struct WFCrashRecordImage {
  uint64_t baseAddress = 0;
  uint64_t endAddress = 0;
  std::string name;
  std::string arch;
  std::string uuid;
  std::string path;
};

// One record of the crash-record file made ahead of a crash: its key, its
// type code and its data bytes.
struct WFCrashRecordField {
  int32_t key = 0;
  uint8_t type = 0;
  std::string data;
};

class WFTesselLiteUtlity {
 public:
  WFTesselLiteUtlity() = delete;

  // Where the configuration comes from (the manager's `config`; null before
  // the first accepted start). Without a source the switch reads off.
  using ConfigSource = std::shared_ptr<WFSDKConfig> (*)();
  static void setConfigSource(ConfigSource source);

  // Computes the folder (creating it) and the local time offset now, and
  // makes the crash-record file ahead, unnamed (it vanishes with a process
  // that does not crash), so that a crash only names it and writes into its
  // mapping. Call when the crash handlers are installed.
  static void prepare();

  // Null while `mmapEnabled` is off; else the process's writer, created on
  // the first such call; null when it could not be made.
  static tessellite::TesselLiteWriter* shareTesselLiteWriter();
  // The first stage of the crash path: the process's writer, made now when
  // none was, without asking the configuration (the caller checked
  // `mmapEnabled` its own signal-safe way). Null before `prepare` or
  // `rootDir` ran, or when the file cannot be made. Signal-safe.
  static tessellite::TesselLiteWriter* crashTimeWriter();
  // The folder, created on first use; computed once per process.
  static const std::string& rootDir();

  // Record 99, then a synchronous flush.
  static void writeBeginInCrashHandlerWithInfo(const char* info);
  // The crash-time routine passes the shared crash model's fields.
  static void writeCrashType(const std::optional<std::string>& crashCategory);  // 103
  static void writeCrashTime(double crashedTime);                              // 104, then a flush
  static void writeExpName(const std::optional<std::string>& crashName);       // 105
  static void writeExpMessage(const std::optional<std::string>& crashReason);  // 106, then a flush
  static void writeExpAddr(const std::optional<std::string>& faultAddress);    // 107

  // The crash-time records of the crash-time routine (WFTesselLiteUtlityCrashRecords.cpp).
  // Not signal-safe: they read the store, the device and the bundle, and
  // allocate. Each does nothing while `mmapEnabled` is off.
  //
  // Records 100-102, 200-216, 300, 400-403, 500-503 and 110-119 in the file's
  // order, then a flush. `crashUuid` is the crash model's identifier (110).
  static void writeCrashBaseInfo(const std::optional<std::string>& crashUuid);
  // The first part of those records, 100-102, 200-216, 300 and 400-403, as
  // they would be written now; the first stage of the crash path keeps them
  // ready and writes them itself.
  static std::vector<WFCrashRecordField> crashBaseInfoHead();
  // The rest: 500-503 and 110-119, then a flush.
  static void writeCrashBaseInfoTail(const std::optional<std::string>& crashUuid);
  // Records 108 and 109 of the crashed thread (nothing for nullopt), then a
  // flush; `crashType` 1 (uncaught exception) records the exception's lines
  // first.
  static void writeCrashThread(const std::optional<WFCrashRecordThread>& crashedThread, int64_t crashType);
  // Records 600-602 of one thread, then a flush.
  static void writeStack(const WFCrashRecordThread& thread);
  // Records 700-705 of one image (no flush).
  static void writeLibInfo(const WFCrashRecordImage& image);
  // Record 214, the crashed thread's register dump, then a flush.
  static void writeComponentThreadState(const std::optional<std::string>& threadState);

  // Cuts the file to its used length, unmaps and closes it.
  static void close();
  static bool isCrashHandlFinshed();
  static void setCrashHandlFinshed(bool finished);

  // Full paths of the crash-record files to upload: the regular files of the
  // folder named "Crash-*.tessel", without this process's own file until its
  // crash handling finished. nullopt when the folder is missing or cannot be
  // listed.
  static std::optional<std::vector<std::string>> paths();
  // Removes one crash-record file (its name must be "Crash-*.tessel").
  static void removeFileAthPath(const std::optional<std::string>& path);
  // Removes this process's own file.
  static void removeLeatestOpen();
  // The path of the file this process created, when it did.
  static std::optional<std::string> mmapFileLeatestOpenPath();

  // "Crash-yyyy-MM-dd-HH-mm-ss-SSS.tessel" for a time in ms since 1970, in
  // local time. Signal-safe after `prepare`.
  static void fileNameForTime(int64_t ms, char* out, size_t size);

  // Forgets the writer, the folder and the marker (tests only; no writer
  // may be in use).
  static void resetForTesting();

 private:
  static void prepareFile(const std::string& dir);
  static bool mmapEnabled();
  // The configuration's `symbolicateInProcessEnable` (off without one).
  static bool symbolicateInProcessEnabled();
  // The configuration's `consolelogEnable` (off without one).
  static bool consoleLogEnabled();
};
