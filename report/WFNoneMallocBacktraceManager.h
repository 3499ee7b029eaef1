// WFNoneMallocBacktraceManager: the next-launch work on the plain-text
// backtrace files (crash/WFTextBacktraceWriter.h) that earlier runs left.
// Switched on once per process by the first server strategy with the dump
// switch, it turns at most one left-over file into an ExceptionUpload record
// (parsed into a "100" or "143" record, or the whole file as a "144"
// record), adds it to one stored package that outlives launches, deletes the
// file once the package is stored, and sends the package under command 631.
// The package is deleted only when the server accepted it.
//
//   auto& m = WFNoneMallocBacktraceManager::sharedManager();
//   m.enable(/*localParse=*/true);            // converts, persists, uploads
//   m.setMallocBlockBaseInfo(info);           // then this run's file
//   m.createCrashBacktraceMmap();
//   WFValue parsed = WFNoneMallocBacktraceManager::parseCrashReportFromString(text);
//
// Registered in the object runtime as "WFNoneMallocBacktraceManager" (the
// strategy handler finds it there). enable() and the conversion run on the
// caller's thread and wait for the store's file queue; the persist
// completion runs on that queue, the upload's on the request's thread. Never
// throws; nothing here is for signal handlers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/WFError.h"
#include "foundation/WFServices.h"
#include "platform/object_runtime.h"
#include "wrenfall/platform/value.h"
#include "report/WFNetworkAPI.h"
#include "report/schema/WFPBVessaPkg.h"

inline constexpr const char WFMallocBlockPersistenceKey[] = "WFMallocBlock_persistenceKey";
inline constexpr int64_t WFMallocBlockPersistenceType = 15;

class WFNoneMallocBacktraceManager : public platform::objc::Object, public WFTextBacktraceService {
 public:
  using PersistCompletion = std::function<void(const std::optional<std::string>& fileName, bool success)>;

  static WFNoneMallocBacktraceManager& sharedManager();

  // ---- WFTextBacktraceService ----
  // Once per manager: keeps `localParse` and runs reportMallocBlockBacktrace().
  void enable(bool localParse) override;
  // Stores the header texts of this run's file; its exception id is also
  // the crash report's expuid while the dump is on.
  void setMallocBlockBaseInfo(const WFMallocBlockBaseInfo& info) override;
  bool createCrashBacktraceMmap() override;
  void setMallocBlockUserId(const std::string& userId) override;

  // The crash module's hand-off of what earlier runs left, while the dump
  // switch is off: when the folder holds a backtrace file or an unsent
  // package waits, what enable(false) does (a file goes out whole, as a
  // "144" record); otherwise nothing, and a later enable() still runs.
  void reportLeftOverBacktraces();

  bool enabled() const { return enabled_.load(); }
  void setEnabled(bool v) { enabled_.store(v); }
  bool localParse() const { return localParse_.load(); }
  void setLocalParse(bool v) { localParse_.store(v); }

  // ---- upload ----
  void reportMallocBlockBacktrace();
  // The stored package, or a new empty one.
  std::shared_ptr<WFPBExceptionUploadPackage> loadHistoryPBExceptionUploadPackage();
  // Persists the package as the record of type 15 and keeps its file name
  // under WFMallocBlockPersistenceKey; `complete` runs on the store's queue.
  void persistentPBUploadPackage(const std::shared_ptr<WFPBExceptionUploadPackage>& package,
                                 PersistCompletion complete);
  // Posts the package; without an address or a body only logs, and
  // `complete` is not called.
  void uploadPBUploadPackage(const std::shared_ptr<WFPBExceptionUploadPackage>& package, WFNetworkCompletion complete);
  // Status 200, a body of more than 3 bytes whose length the answer
  // announced, and a ResponsePkg in it; takes the clock offset from its
  // "serverTime".
  bool verificateHttpResultWithResponseData(const std::optional<std::string>& data,
                                            const std::optional<WFURLResponse>& response,
                                            const std::optional<WFError>& error);
  // Each existing file removed; a failure is an error line on the console,
  // kept out of the SDK's log.
  void batchRemoveFile(const std::vector<std::string>& paths);
  void removeFile(const std::string& path);

  // ---- conversion ----
  // At most one record, of the newest file; its path goes to `paths`.
  // nullopt when there is nothing to convert (paths untouched), or when the
  // newest file held no dump (it is deleted, paths emptied).
  std::optional<std::vector<WFPBExceptionUpload>> loadLocalBacktraceMmapFilesToBExceptionUploadsMmapFiles(
      std::vector<std::string>* paths);
  // The record completed with this launch's environment; null when the file
  // holds no dump.
  std::shared_ptr<WFPBExceptionUpload> buildFirstUnexpectWithPath(const std::string& path);
  // The record from the file alone; null when the file holds no dump.
  std::shared_ptr<WFPBExceptionUpload> buildOtherUnexpectWithPath(const std::string& path);

  // The record of a file's bytes: null for bytes that hold no dump (40
  // bytes or fewer, another magic, no text past the header).
  static std::shared_ptr<WFPBExceptionUpload> recordFromBacktraceFile(std::string bytes, bool localParse);

  // {"headers": {key: text}, "threads": [{"id", "name", "triggered", "stack"}],
  //  "binary_images": [{"image_name", "uuid", "load_address_start",
  //  "load_address_end", "arch"}]}; an empty object for an empty text. Never
  // fails: what does not fit the format is skipped.
  static WFValue parseCrashReportFromString(std::string_view text);

 private:
  WFNoneMallocBacktraceManager() = default;

  std::atomic<bool> enabled_{false};
  std::atomic<bool> localParse_{false};
};
