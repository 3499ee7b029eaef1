/*
 * Carries attachment files to object storage once a report has ended, retries zips left in the
 * folder, and runs one upload ordered by a strategy. The crash and user-error entries check their
 * switches, then share one chain: an optional screenshot first, then the files, each part zipped,
 * tested against the network rule and uploaded. A shared statistics record goes along with each
 * zip and is finished in the upload callback. Guards and run-once completions keep exceptions
 * inside and still end the chain. State that outlives a call sits in the config, the zip folder,
 * the user defaults and one process-wide flag.
 */
#include "attachment/WFAttachmentPolicy.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "attachment/WFZMOCredential.h"
#include "attachment/WFZMORequestAPI.h"
#include "attachment/WFZMOStatistics.h"
#include "attachment/WFZMOText.h"
#include "crash/WFCrashReportModel.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/WFUtility.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "platform/utf8.h"
#include "wrenfall/WrenfallDelegate.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kNetworkRefusedResult = 40;
// The folder keeps the picked zips and this many next newest.
constexpr size_t kKeptBeyondPicked = 20;
// The two numbers differ so that trimming drops a batch, not one id per upload: a list of 20
// shrinks to 15, the next success makes it 16, and nothing is dropped again until it has passed
// 19.
constexpr size_t kDoneListLimit = 19;
constexpr size_t kDoneListKept = 15;

// Set when this process started its one single upload.
std::atomic<bool> g_singleUploadStarted{false};

// Callers here treat null as possible and test for it. They hold the shared_ptr in a local while
// they use the config.
std::shared_ptr<WFSDKConfig> config() { return WFReportSettings::current().config(); }

void info(const std::string& text) { platform::NSLog("[Wrenfall][Info] " + text); }
void error(const std::string& text) { platform::NSLog("[Wrenfall][Error] " + text); }

std::string orNull(const std::optional<std::string>& text) { return text ? *text : std::string("(null)"); }

std::string bodyText(const std::optional<std::string>& body) {
  return body && platform::isValidUTF8(*body) ? *body : std::string("(null)");
}

// A completion that runs at most once, whoever calls it and however often;
// what the caller's block throws stays here.
std::function<void()> once(std::function<void()> completion) {
  // The flag is shared because copying a std::function copies its target: the copies held by a
  // guard and by an upload callback must see one flag, or each could run the completion once.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [called, completion = std::move(completion)] {
    // The exchange marks the call before the block runs, so a second call, from another thread or
    // from inside the completion itself, returns at once. A completion that throws is not tried
    // again.
    if (called->exchange(true) || !completion) return;
    try {
      completion();
    } catch (const std::exception& e) {
      WFConstants::logError(std::string(" attachment completion failed: ") + e.what());
    } catch (...) {
      WFConstants::logError(" attachment completion failed");
    }
  };
}

// Runs a step of the policy; an exception ends it with `completion` (which
// the step may already have called: it runs once).
void guarded(const char* what, const std::function<void()>& completion, const std::function<void()>& step) {
  // Covers only what runs during this call. A callback that the step hands to an upload may run
  // later and needs its own guard. On a normal return the completion is left to the step, which
  // may pass it on to such a callback.
  try {
    step();
    return;
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" [ZMO] ") + what + " failed: " + e.what());
  } catch (...) {
    WFConstants::logError(std::string(" [ZMO] ") + what + " failed");
  }
  if (completion) completion();
}

WFZMOCredential credentialFromConfig() {
  auto c = config();
  // The shared_ptr keeps the map alive while initWithDic reads through the raw pointer. Without a
  // map the files are still zipped; the transfer then ends in an error and the zip stays for
  // processZMOReuplad.
  auto map = c ? c->zmoConfig() : nullptr;
  return WFZMOCredential::initWithDic(map.get());
}

std::string appIdForUpload() {
  try {
    return WFStorager::sharedInstance().fetchStringForKey(WFTemporaryValueAppId);
  } catch (...) {
    return "";
  }
}

std::string versionForUpload() { return WFBundle::sharedInstance().fullVersion(); }

// A new record of an upload of the policy: its type, step 1, the report id.
std::shared_ptr<WFZMOStatistics> newRecord(int32_t type, const std::string& expuid) {
  // Saved before zipping starts, so a record at step 1 exists even if the zip step never returns.
  // It is shared because upload callbacks fill it in after the function that made it may have
  // returned.
  auto st = std::make_shared<WFZMOStatistics>();
  st->setType(type);
  st->setStep(1);
  st->setExpUid(expuid);
  WFZMOStatistics::saveZMOTimeStatistics(*st);
  return st;
}

// The outcome of an upload as the game hears it: 0 for HTTP 200, else the
// status, else the error's code, else -1.
int64_t resultCode(const std::optional<WFZMOURLResponse>& response, const std::optional<WFError>& err) {
  // The response outranks the error: status 403 together with an error gives 403, and an error of
  // code 7 without a response gives 7. Even 204 counts as a failure, since only 200 maps to 0.
  if (response && response->statusCode == 200) return 0;
  if (response) return response->statusCode;
  if (err) return err->code;
  return -1;
}

bool accepted(const std::optional<WFZMOURLResponse>& response) { return response && response->statusCode == 200; }

// The end of one upload: on HTTP 200 the zip goes and its removal time is
// noted; anything else is printed. `what` names the zip in the lines
// ("attchment" or "screenshot"). Returns whether the store accepted it.
bool noteUploadOutcome(WFZMOStatistics& st, const char* what, const std::string& path,
                       const std::optional<std::string>& body, const std::optional<WFZMOURLResponse>& response,
                       const std::optional<WFError>& err) {
  // The zip is removed only behind this test. After any other outcome it stays in the folder,
  // where processZMOReuplad can find it.
  if (accepted(response)) {
    info(std::string("[ZMO] upload zmo ") + what + " file response http status code: 200");
    st.setDeleteTime(WFZMORemoveUploadedZip(path, std::string("[Wrenfall][Error] [ZMO] remove zmo ") + what +
                                                      " file error after report successfully, error: "));
    return true;
  }
  error(std::string("[ZMO] upload zmo ") + what + " file error: " + (err ? err->message : std::string("(null)")) +
        ", http rsponse: " + (response ? response->description() : std::string("(null)")) + ", body: " +
        bodyText(body));
  return false;
}

// The network rule before an upload of the policy: when it refuses, prints
// why and saves the record with its total time and no error. `what` is ""
// or " screenshot".
bool refusedByNetwork(WFZMOStatistics& st, int64_t begin, const char* what) {
  // The label is recorded before the rule is asked, so an allowed upload carries it too. On a pass
  // nothing is saved here, which is why the callers save the record again right after.
  const std::string label = WFZMONetworkLabel();
  st.setNetworkType(label);
  if (WFZMONetworkAllowsUpload(label)) return false;
  error(std::string("[ZMO] zmo") + what + " upload failed, current network is: " + label +
        ", but clould controller zmoReportNetworkType is: 1");
  st.setTotalTime(WFUtility::currentTs() - begin);
  st.setRetCode(0);
  st.setRetMsg(std::nullopt);
  WFZMOStatistics::saveZMOTimeStatistics(st);
  return true;
}

// Empty parts are dropped: "a||b|" gives "a" and "b", and an empty text gives nothing.
// allowedSingleUploadPaths relies on this when it reads a part's first character.
std::vector<std::string> splitPaths(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find('|', pos);
    std::string part = text.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
    if (!part.empty()) out.push_back(part);
    if (at == std::string::npos) return out;
    pos = at + 1;
  }
}

// The resolved form of a path (links and ".." followed); none when it does
// not exist.
std::optional<std::string> resolved(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then
  // freed. A dangling link fails here too and counts as missing.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// Compares plain text, so both arguments must be resolved already. For the folder "/data/app",
// "/data/app/x" is inside; "/data/application" fails the separator test and "/data/app" itself
// fails the length test.
bool isInside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::vector<std::string> doneList() {
  // Anything but an array under the key gives an empty list, and entries that are not strings are
  // skipped. The order is kept because trimming takes the last ids as the newest.
  WFValue stored = platform::UserDefaults::standard().objectForKey(WFZMOSingleExpUidArrayKey);
  std::vector<std::string> ids;
  if (!stored.is_array()) return ids;
  for (const auto& v : stored) {
    if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  return ids;
}

void storeDoneList(const std::vector<std::string>& ids) {
  WFValue list = WFValue::array();
  for (const auto& id : ids) list.push_back(id);
  auto& defaults = platform::UserDefaults::standard();
  defaults.setObject(list, WFZMOSingleExpUidArrayKey);
  defaults.synchronize();
}

platform::DispatchQueuePtr singleUploadQueue() {
  // Created on first use, once even with several threads. Nothing deletes the pointer, so static
  // destruction at exit cannot tear the queue down under a block that is still running.
  static platform::DispatchQueuePtr* queue = new platform::DispatchQueuePtr(
      platform::DispatchQueue::create("com.wrenfall.zmo.single"));
  return *queue;
}

std::string strategyText(const WFPBMvtStrategy& strategy, const char* key) {
  auto it = strategy.valuemap().find(key);
  return it == strategy.valuemap().end() ? std::string() : it->second;
}

}  // namespace

// ---- crash attachment --------------------------------------------------------------

void WFAttachmentPolicy::uploadAttchmentFile(const WFAttachmentReport& report, std::function<void()> completion) {
  // The same wrapped completion goes to the guard and down the chain, so an exception thrown after
  // the chain has finished cannot complete the report a second time.
  auto done = once(std::move(completion));
  guarded("uploadAttchmentFile", done, [&] {
    // A report sent at a later launch, a resend of stored reports and every
    // other kind: the files the game names now are not that crash's.
    if (!wf_crashed.load() || report.kind != WFAttachmentReportKind::Exception || !report.isCrashed) return done();
    if (WFCrashReportModel::sharedReport().isCrashedDuringCrashHandling()) {
      info("Secondary crash detected, skipping attachment upload");
      return done();
    }
    auto c = config();
    if (!c || !c->uploadUserAttchmeentFileEnabled()) {
      info("[ZMO] zmo upload is disabled");
      return done();
    }
    if (WrenfallDelegate* delegate = c->delegate()) {
      // The game may read the crash id inside its callback.
      WFGlobalVar::sharedManager().setCrashUuid(report.expuid);
      if (delegate->respondsToAttachmentLogPathForExceptionType()) {
        std::optional<std::string> answer;
        // A callback that throws counts as no answer. It is caught here and not left to the outer
        // guard, because a path already in the config can still be uploaded.
        try {
          answer = delegate->attachmentLogPathForExceptionType(2);
        } catch (...) {
          WFConstants::logError(" [ZMO] attachment path callback of the game threw");
        }
        if (WFConstants::isDebugLogEnabled()) {
          platform::NSLog(
              "[Wrenfall][Debug] [ZMO] user delegate attachmentLogPathForExceptionType: retrun attchment zmo path: " +
              orNull(answer));
        }
        // The answer replaces the configured path and remains in the config after this report. A
        // missing or empty answer leaves the configured path in force.
        if (answer && !answer->empty()) c->setUploadUserAttchmentFilePath(answer);
      }
    }
    const std::string path = c->uploadUserAttchmentFilePath().value_or("");
    info(std::string("[ZMO]  zmo file path is empty?: ") + (path.empty() ? "empty!" : "not empty!"));
    // The screenshot source gives no image on this platform: with the
    // screenshot switch on there are still no bytes to upload.
    std::optional<std::string> screenshot;
    if (path.empty()) return done();
    uploadAttchmentFile(done, report.expuid, path, screenshot, 0, 0);
  });
}

// ---- user-error attachment ---------------------------------------------------------

void WFAttachmentPolicy::uploadAttchmentFileForError(const WFAttachmentReport& report) {
  guarded("uploadAttchmentFileForError", nullptr, [&] {
    // Unlike the crash entry, this one does not look at wf_crashed, and the path comes with the
    // report, so the game is not asked.
    if (report.kind != WFAttachmentReportKind::UserError || !report.isCrashed) return;
    auto c = config();
    if (!c || !c->enableErrorUploadAttachment()) {
      info("[ZMO] zmo upload is disabled");
      return;
    }
    info(std::string("[ZMO]  zmo file path is empty?: ") + (report.attachmentPath.empty() ? "empty!" : "not empty!"));
    if (report.attachmentPath.empty()) return;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    // With an interval of 60, a difference of 59 seconds is refused and 60 passes. Debug mode
    // skips the test but still updates the stored time below.
    if (!c->debugMode()) {
      // Wrapping 32-bit arithmetic, as the stored value is 32 bits.
      const int32_t elapsed =
          static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(c->lastErrorUploadAttachmentTime()));
      if (elapsed < c->errorUploadAttachmentInterval()) {
        info("[ZMO] zmo upload too frequently");
        return;
      }
    }
    // Set before the upload starts, whatever its outcome: a failed upload uses up the interval
    // too, and errors arriving while it runs are held back.
    c->setLastErrorUploadAttachmentTime(now);
    uploadAttchmentFile(nullptr, report.expuid, report.attachmentPath, std::nullopt, 0, 0);
  });
}

// ---- the upload chain ------------------------------------------------------------------

void WFAttachmentPolicy::uploadAttchmentFile(std::function<void()> completion, const std::string& expuid,
                                             const std::string& attachPath,
                                             const std::optional<std::string>& screenshot, int64_t screenshotTime,
                                             int64_t screenshotMem) {
  auto done = once(std::move(completion));
  guarded("upload chain", done, [&] {
    if (screenshot && !screenshot->empty()) {
      // The callback may run after this function has returned, so it copies what it needs and puts
      // its own guard around the second part. The screenshot's result is only logged: the files
      // follow a failed screenshot as well.
      uploadScreenshotFile(screenshot, expuid, screenshotTime, screenshotMem, [done, expuid, attachPath](bool ok) {
        info(std::string("[ZMO] screenshot upload ") + (ok ? "success" : "failed"));
        if (attachPath.empty()) return done();
        guarded("upload chain", done, [&] { uploadUserAttachmentFile(done, expuid, attachPath); });
      });
      // Without this return the files would start at once and then again from the screenshot's
      // callback.
      return;
    }
    if (!attachPath.empty()) return uploadUserAttachmentFile(done, expuid, attachPath);
    done();
  });
}

void WFAttachmentPolicy::uploadScreenshotFile(const std::optional<std::string>& screenshot, const std::string& expuid,
                                              int64_t screenshotTime, int64_t screenshotMem,
                                              std::function<void(bool)> completion) {
  // Works like once(), but carries a result. The first result wins: if something throws after
  // finish(true), the guard's finish(false) is ignored.
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto finish = [called, completion = std::move(completion)](bool ok) {
    if (called->exchange(true) || !completion) return;
    try {
      completion(ok);
    } catch (...) {
      WFConstants::logError(" screenshot completion failed");
    }
  };
  guarded("uploadScreenshotFile", [finish] { finish(false); }, [&] {
    if (!screenshot || screenshot->empty()) return finish(true);
    auto st = newRecord(0, expuid);
    const int64_t begin = WFUtility::currentTs();
    const WFZMOCredential credential = credentialFromConfig();
    const std::string appId = appIdForUpload();
    const std::string version = versionForUpload();
    if (screenshotTime != 0 && screenshotMem != 0) {
      st->setScreenshotTime(screenshotTime);
      st->setScreenshotMem(screenshotMem);
      st->appendLog("screenshot success, time:" + std::to_string(screenshotTime) +
                    ", mem:" + std::to_string(screenshotMem));
    }
    std::optional<WFError> zipError;
    auto zip = WFZMORequestAPI::zipScreenshot(screenshot, expuid, appId, version, st, &zipError);
    if (!zip) {
      const WFError e = zipError.value_or(WFZMOError(14, "zip screenshot compress failed"));
      error("[ZMO] zip screenshot file failed, with error: " + e.message);
      WFZMOStatistics::saveStatistics(*st, begin, e);
      return finish(false);
    }
    st->setStep(2);
    WFZMOStatistics::saveZMOTimeStatistics(*st);
    // The zip exists by now, so a refusal only postpones the upload: processZMOReuplad can send
    // the file when the network allows it.
    if (refusedByNetwork(*st, begin, " screenshot")) return finish(false);
    WFZMOStatistics::saveZMOTimeStatistics(*st);
    WFZMORequestAPI::uploadWihtWFZMOCredential(
        credential, *zip, st,
        [st, begin, finish](const std::string& path, std::optional<std::string> body,
                            std::optional<WFZMOURLResponse> response, std::optional<WFError> err) {
          const bool ok = noteUploadOutcome(*st, "screenshot", path, body, response, err);
          st->setTotalTime(WFUtility::currentTs() - begin);
          WFZMOStatistics::saveZMOTimeStatistics(*st);
          finish(ok);
        });
  });
}

void WFAttachmentPolicy::uploadUserAttachmentFile(std::function<void()> completion, const std::string& expuid,
                                                  const std::string& attachPath) {
  auto done = once(std::move(completion));
  guarded("uploadUserAttachmentFile", done, [&] {
    auto st = newRecord(0, expuid);
    const int64_t begin = WFUtility::currentTs();
    const WFZMOCredential credential = credentialFromConfig();
    const std::string appId = appIdForUpload();
    const std::string version = versionForUpload();
    st->appendLog("upload user attachment only");
    std::optional<WFError> zipError;
    auto zip = WFZMORequestAPI::zipUserZMOFiles(attachPath, expuid, appId, version, st, &zipError);
    if (!zip) {
      const WFError e = zipError.value_or(WFZMOError(14, "zip compress: " + attachPath + " failed"));
      error("[ZMO] zip temp attchemnt file: " + attachPath + " fiald, with error: " + e.message);
      WFZMOStatistics::saveStatistics(*st, begin, e);
      // Zip failure, network refusal and upload outcome all tell the game first and complete
      // second, because whoever waits for the completion may move on as soon as it runs.
      callbackUserAttchmentResult(e.code);
      return done();
    }
    st->setStep(2);
    WFZMOStatistics::saveZMOTimeStatistics(*st);
    if (refusedByNetwork(*st, begin, "")) {
      callbackUserAttchmentResult(kNetworkRefusedResult);
      return done();
    }
    WFZMOStatistics::saveZMOTimeStatistics(*st);
    WFZMORequestAPI::uploadWihtWFZMOCredential(
        credential, *zip, st,
        [st, begin, done](const std::string& path, std::optional<std::string> body,
                          std::optional<WFZMOURLResponse> response, std::optional<WFError> err) {
          guarded("attachment upload completion", done, [&] {
            noteUploadOutcome(*st, "attchment", path, body, response, err);
            // Counted from before the zip step, so the total covers zipping, transfer and removal
            // of the zip.
            st->setTotalTime(WFUtility::currentTs() - begin);
            WFZMOStatistics::saveZMOTimeStatistics(*st);
            callbackUserAttchmentResult(resultCode(response, err));
            done();
          });
        });
  });
}

void WFAttachmentPolicy::callbackUserAttchmentResult(int64_t result) {
  auto c = config();
  WrenfallDelegate* delegate = c ? c->delegate() : nullptr;
  if (!delegate || !delegate->respondsToAttachmentLogUploadResultForExceptionType()) return;
  try {
    // The delegate takes 32 bits: an error code of 3000000000 arrives as 2147483647 and does not
    // wrap to a negative number.
    const int32_t code = static_cast<int32_t>(std::clamp<int64_t>(result, INT32_MIN, INT32_MAX));
    delegate->attachmentLogUploadResultForExceptionType(2, code);
  } catch (...) {
    WFConstants::logError(" attachment result callback of the game threw");
  }
}

// ---- re-upload of left-over zips -----------------------------------------------------

void WFAttachmentPolicy::processZMOReuplad(int32_t count) {
  // During a crash the newest zip may be the one the upload chain has just made, and this pass
  // would pick it first.
  if (count < 1 || wf_crashed.load()) return;
  std::optional<WFError> rootError;
  auto root = WFZMORootFilePath(&rootError);
  if (!root) {
    error("[ZMO] processZMOReuplad error, get zmo root file path failed with error: " +
          (rootError ? rootError->message : std::string("(null)")));
    return;
  }
  const fs::path folder(*root);
  // Only zips of the upload are kept: anything else (a stray file, a
  // folder with its content) goes first.
  auto listing = [&folder] {
    std::vector<std::string> names;
    std::error_code ec;
    // With error_code a failure ends the listing instead of throwing, so a folder that cannot be
    // opened looks empty and the pass stops.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  };
  auto isZipName = [](const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
  };
  std::vector<std::string> names = listing();
  if (names.empty()) return;
  for (const auto& name : names) {
    std::error_code ec;
    const fs::path full = folder / name;
    // symlink_status does not follow links, so a link named like a zip is not a regular file.
    // remove_all then deletes the link and not its target.
    if (isZipName(name) && fs::is_regular_file(fs::symlink_status(full, ec))) continue;
    fs::remove_all(full, ec);
    if (ec) error("rmove tempzip file(" + full.string() + ") failed, with error: " + ec.message());
  }
  names = listing();
  if (names.empty()) return;
  // Zip names begin with their creation time in seconds: in descending text
  // order the newest come first.
  std::sort(names.begin(), names.end(), std::greater<>());
  // records[i] belongs to picked[i]. Type 1 marks a re-upload, where fresh uploads use 0, and the
  // zip's file name serves as the record's id because no report id is at hand.
  std::vector<WFZMOStatistics> records(static_cast<size_t>(count));
  for (auto& r : records) r.setType(1);
  std::vector<std::string> picked;
  for (const auto& name : names) {
    if (picked.size() >= records.size()) break;
    if (!isZipName(name)) continue;
    records[picked.size()].setExpUid(name);
    picked.push_back(name);
  }
  // With a count of 2 and 30 zips, 2 are picked, 22 stay and the last 8 in the list, the oldest,
  // are removed.
  const size_t keep = picked.size() + kKeptBeyondPicked;
  if (names.size() > keep) {
    std::vector<std::string> old(names.begin() + static_cast<long>(keep), names.end());
    std::string text;
    for (const auto& n : old) text += (text.empty() ? "" : ", ") + n;
    info("[ZMO] remove too old user attchment files: (" + text + ")");
    for (const auto& n : old) {
      std::error_code ec;
      fs::remove(folder / n, ec);
      if (ec) error("[ZMO] remove too old file: " + n + " failed with error: " + ec.message());
    }
  }
  std::string pickedText;
  for (const auto& n : picked) pickedText += (pickedText.empty() ? "" : ", ") + n;
  info("[ZMO] will reupload zmo file: (" + pickedText + ")");

  // Asked after the trimming, so the folder is cut back on a refused network too.
  const std::string label = WFZMONetworkLabel();
  if (!WFZMONetworkAllowsUpload(label)) {
    error("[ZMO] zmo reupload failed, current network is: " + label +
          ", but clould controller zmoReportNetworkType is: 1");
    for (size_t i = 0; i < picked.size(); ++i) {
      records[i].setNetworkType(label);
      records[i].setTotalTime(records[i].zipTime());
    }
    WFZMOStatistics::saveZMOTimeStatisticsArray(records);
    return;
  }
  const WFZMOCredential credential = credentialFromConfig();
  for (size_t i = 0; i < picked.size(); ++i) {
    // Each upload gets its own copy of the record, because the vector ends with this function
    // while a callback may come later.
    auto st = std::make_shared<WFZMOStatistics>(records[i]);
    st->setNetworkType(label);
    WFZMORequestAPI::uploadWihtWFZMOCredential(
        credential, (folder / picked[i]).string(), st,
        [st](const std::string& path, std::optional<std::string> body, std::optional<WFZMOURLResponse> response,
             std::optional<WFError> err) {
          try {
            noteUploadOutcome(*st, "attchment", path, body, response, err);
            // A re-upload keeps no start time, so its total is the sum of the parts.
            // noteUploadOutcome has to run first, as it sets the delete time on success.
            st->setTotalTime(st->zipTime() + st->uploadTime() + st->deleteTime());
            WFZMOStatistics::saveZMOTimeStatistics(*st);
          } catch (...) {
            WFConstants::logError(" [ZMO] reupload completion failed");
          }
        });
  }
}

// ---- the single upload a strategy orders -------------------------------------------------

std::vector<std::string> WFAttachmentPolicy::allowedSingleUploadPaths(const std::string& paths) {
  // The folders and files that are the game's own: its data folder (the
  // SDK's folders are inside it) and the attachment paths it set.
  std::vector<std::string> folders;
  // Resolved like the candidates below, so a data folder reached through a link still matches. If
  // it does not resolve, only files set by the game can be allowed.
  if (auto dataFolder = resolved(platform::applicationSupportDirectory())) folders.push_back(*dataFolder);
  std::vector<std::string> files;
  if (auto c = config()) {
    // These paths are matched as whole files: a folder set here does not allow the files in it.
    for (const auto& set : {c->uploadUserAttchmentFilePath(), c->oomAttchmentFilePath()}) {
      for (const auto& p : splitPaths(set.value_or(""))) {
        if (auto r = resolved(p)) files.push_back(*r);
      }
    }
  }
  std::vector<std::string> allowed;
  for (std::string part : splitPaths(paths)) {
    if (part.front() != '/') part = homeFolder() + "/" + part;
    // The tests below judge the resolved path, and that is also what is returned, so a link inside
    // the data folder counts as its target.
    auto real = resolved(part);
    struct stat sb {};
    const char* why = nullptr;
    if (!real) {
      why = "it does not exist";
    } else if (::stat(real->c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
      why = "it is not a regular file";
    } else if (std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return isInside(*real, f); }) &&
               std::find(files.begin(), files.end(), *real) == files.end()) {
      why = "it is neither in the application's data folder nor an attachment path the game set";
    }
    if (why != nullptr) {
      error("[ZMO] [SINGLE] refused to upload " + part + ": " + why);
      continue;
    }
    allowed.push_back(*real);
  }
  return allowed;
}

std::vector<std::string> WFAttachmentPolicy::trimmedSingleUploadDoneList(std::vector<std::string> ids) {
  // The size test also keeps the iterator arithmetic in range: 20 ids lose the first 5, 19 come
  // back untouched.
  if (ids.size() > kDoneListLimit) ids.erase(ids.begin(), ids.end() - static_cast<long>(kDoneListKept));
  return ids;
}

void WFAttachmentPolicy::processZMOSingleUploadWithStrategy(const WFPBMvtStrategy& strategy) {
  guarded("processZMOSingleUploadWithStrategy", nullptr, [&] {
    const std::string appId = strategyText(strategy, "IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_APP_ID");
    const std::string version = strategyText(strategy, "IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_APP_VERSION");
    const std::string expuid = strategyText(strategy, "IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_EXP_UID");
    const std::string path = strategyText(strategy, "IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_PATH");
    auto forceIt = strategy.valuemap().find("IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_FORCE");
    const bool force = forceIt != strategy.valuemap().end() && WFValueParserSafeBool(WFValue(forceIt->second), false);
    info("[ZMO] [SINGLE] IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_PATH: " + (path.empty() ? "(null)" : path));
    // An early exit only; when two strategies arrive at once, the exchange further down decides.
    if (g_singleUploadStarted.load() || appId.empty() || version.empty() || expuid.empty() || path.empty()) return;
    auto c = config();
    auto zmo = c ? c->zmoConfig() : nullptr;
    if (!zmo || zmo->empty()) return;
    // A path that is not the game's own is refused before the one chance of
    // this process is used up.
    const std::vector<std::string> allowed = allowedSingleUploadPaths(path);
    if (allowed.empty()) return;
    std::string srcPath;
    for (const auto& p : allowed) srcPath += (srcPath.empty() ? "" : "|") + p;
    // From here on the chance is spent, even when the id turns out to be on the done list. Of two
    // simultaneous callers just one gets past.
    if (g_singleUploadStarted.exchange(true)) return;

    std::vector<std::string> ids = doneList();
    // The list lives in the user defaults, so an id done in an earlier launch is skipped too,
    // unless the strategy forces it.
    if (!force && std::find(ids.begin(), ids.end(), expuid) != ids.end()) return;
    if (ids.size() > kDoneListLimit) storeDoneList(trimmedSingleUploadDoneList(ids));

    const WFZMOCredential credential = WFZMOCredential::initWithDic(zmo.get());
    platform::DispatchQueuePtr queue = singleUploadQueue();
    if (!queue) return;
    // Captured by value, since the strategy may be gone when the block runs. The outer guard does
    // not reach onto the queue, hence the try inside.
    queue->async([srcPath, expuid, appId, version, credential] {
      try {
        WFZMORequestAPI::copyZipAndUploadWithSrcPath(srcPath, expuid, appId, version, credential, [expuid](bool ok) {
          // A failed upload is not noted, so a later process can be ordered to try the same id
          // again. The list is read afresh because the earlier copy predates the trimming and the
          // upload.
          if (!ok) return;
          std::vector<std::string> list = doneList();
          list.push_back(expuid);
          storeDoneList(list);
        });
      } catch (const std::exception& e) {
        error(std::string("[ZMO] processZMOSingleUploadWithStrategy exception: ") + e.what());
      } catch (...) {
        error("[ZMO] processZMOSingleUploadWithStrategy exception");
      }
    });
  });
}

void WFAttachmentPolicy::resetForTesting() {
  g_singleUploadStarted.store(false);
  if (auto c = config()) c->setLastErrorUploadAttachmentTime(0);
}
