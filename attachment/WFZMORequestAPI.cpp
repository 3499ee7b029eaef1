/*
 * Packs report files or a screenshot into a zip and uploads it, in one signed PUT if it fits into
 * one part and otherwise as a chain of multipart operations. The two halves meet in the zip's file
 * name: zipping writes the time, report id, application id and version digest into it, and the
 * upload parses them back to build the object's URL. Checks run before anything is sent, and the
 * opened file then belongs to the path chosen. In a multipart upload the operations share that one
 * FILE, and the commit's completion closes it. copyZipAndUploadWithSrcPath joins zipping, network
 * check, upload and clean-up.
 */
#include "attachment/WFZMORequestAPI.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "attachment/WFAttachmentPolicy.h"
#include "attachment/WFZMOAuthentationCreator.h"
#include "attachment/WFZMONetworkOperation.h"
#include "attachment/WFZMOText.h"
#include "attachment/WFZMOZip.h"
#include "foundation/WFConstants.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFUtility.h"
#include "platform/console.h"
#include "platform/utf8.h"
#include "platform/paths.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr const char kFileErrorDomain[] = "WFZMOFileErrorDomain";

// Only the output depends on the debug setting; callers build the text either way.
void debugLine(const std::string& text) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] " + text);
}

// Statistics are optional throughout, and this accepts a null pointer so that callers need no
// check of their own.
void note(const std::shared_ptr<WFZMOStatistics>& st, const std::string& text) {
  if (st) st->appendLog(text);
}

// Empty fields are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty field.
// The result therefore never has zero entries.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(sep, pos);
    out.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return out;
    pos = at + 1;
  }
}

// May be null, so each caller tests it and falls back to a default.
std::shared_ptr<WFSDKConfig> config() { return WFReportSettings::current().config(); }

// Zero or a negative setting means 20 MiB, 20971520 bytes. The value is widened before the
// multiplication: 4096 MiB is 4294967296 bytes, which 32 bits cannot hold.
int64_t megabytes(int32_t configured) { return (configured <= 0 ? 20 : static_cast<int64_t>(configured)) * kMiB; }

// For log lines only: a missing body and one that is not UTF-8 both read "(null)".
std::string bodyText(const std::optional<std::string>& body) {
  return body && platform::isValidUTF8(*body) ? *body : std::string("(null)");
}

// The method name goes into the error messages, the suffix ends the file name. parseZipName
// recognises both suffixes in use, so a new one needs a change there too.
struct ZipNaming {
  const char* method;
  const char* suffix;
};

// Steps 1-5 shared by the two zip methods: folder, ids, digest, name.
std::optional<std::string> zipPathFor(const ZipNaming& naming, const std::string& expuid, const std::string& appId,
                                      const std::optional<std::string>& version,
                                      const std::shared_ptr<WFZMOStatistics>& st, std::optional<WFError>* error) {
  // Fills the error only if the caller passed a place for it, and returns the empty result so that
  // a failing step can leave in one statement.
  auto fail = [&](int64_t code, const std::string& message) -> std::optional<std::string> {
    if (error) *error = WFZMOError(code, message);
    return std::nullopt;
  };
  std::optional<WFError> folderError;
  auto root = WFZMORootFilePath(&folderError);
  if (!root) {
    note(st, "create root dir fail");
    return fail(2, folderError ? folderError->domain : kFileErrorDomain);
  }
  std::string id = WFZMONormalisedId(expuid);
  // Measured after normalising, because it is the normalised id that goes into the name.
  if (id.size() < 16) {
    std::string m = WFZMOFormat("%s error, expuid(%s) legth less than 16", naming.method, id.c_str());
    note(st, m);
    return fail(3, m);
  }
  std::string app = WFZMONormalisedId(appId);
  if (app.empty()) {
    note(st, "appid is nil");
    return fail(4, std::string(naming.method) + " error, appid is nil");
  }
  // A missing version gives an empty digest, which the length check below turns into error 5.
  std::string digest = version ? wfzmo_md5(*version) : std::string();
  if (digest.size() < 8) {
    std::string m = WFZMOFormat("%s error, version(%s) md5(%s) legth less than 8", naming.method,
                                version.value_or("(null)").c_str(), digest.c_str());
    note(st, m);
    return fail(5, m);
  }
  // The clock value is divided down to seconds: 1700000000123 becomes 1700000000. The name then
  // reads time, report id, application id and the digest's first eight characters, joined by "_",
  // the order parseZipName expects.
  unsigned long long seconds = static_cast<unsigned long long>(WFUtility::currentTs() / 1000);
  return *root + WFZMOFormat("%llu_%s_%s_%s%s", seconds, id.c_str(), app.c_str(), digest.substr(0, 8).c_str(),
                             naming.suffix);
}

}  // namespace

// ---- folder and path test ----------------------------------------------------

std::optional<std::string> WFZMORootFilePath(std::optional<WFError>* error) {
  // The trailing slash is part of the returned value; zipPathFor appends the file name straight to
  // it.
  std::string path = platform::applicationSupportDirectory() + "/com.wrenfall.wrenfall/zmo/";
  auto failed = [&](int err) -> std::optional<std::string> {
    if (error) *error = WFError{kFileErrorDomain, err, std::strerror(err)};
    return std::nullopt;
  };
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) {
      debugLine("[ZMO] Wrenfall ZMO RootFilePath " + path);
      return path;
    }
    std::error_code ec;
    std::filesystem::remove_all(path.substr(0, path.size() - 1), ec);
    if (ec) return failed(ec.value());
  }
  // errno can still be 0 after a failure, so EIO takes its place and the error never carries the
  // code 0.
  if (!platform::createDirectories(path)) return failed(errno ? errno : EIO);
  debugLine("[ZMO] Wrenfall ZMO RootFilePath " + path);
  return path;
}

// Accepts whatever stat finds that is not a directory; stat follows links, so a link to a file
// passes. Each refusal fills in the error when asked to, and callers here dereference it after a
// false result without testing it.
bool WFZMOFileIsExistAndIsNotDir(const std::string& path, std::optional<WFError>* error) {
  auto refuse = [&](const std::string& message) {
    if (error) *error = WFZMOError(4, message);
    return false;
  };
  if (path.empty()) return refuse("WFZMOFileIsExistAndIsNotDir will return NO, path is Empty!");
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    return refuse("WFZMOFileIsExistAndIsNotDir will return NO, path:" + path + " is not exist!");
  }
  if (S_ISDIR(sb.st_mode)) return refuse("WFZMOFileIsExistAndIsNotDir will return NO, path:" + path + " is directory!!");
  return true;
}

std::string WFZMONetworkLabel() {
  std::string label = WFRuntimeEnvironmentInfo::sharedInfo().networkAPN();
  return label.empty() ? "unknown" : label;
}

// Refuses only if a configuration exists, its setting is 1 and the label is not "wifi". The label
// "unknown" is thus refused under setting 1 and allowed under others; with no configuration
// everything is allowed.
bool WFZMONetworkAllowsUpload(const std::string& label) {
  auto c = config();
  return label == "wifi" || !c || c->zmoUploadNetworkType() != 1;
}

// Returns the time the removal took, or 0 when the path cannot be found. A failed unlink is only
// logged, so it does not turn a finished upload into a failure.
int64_t WFZMORemoveUploadedZip(const std::string& path, const std::string& failureLine) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  const int64_t begin = WFUtility::currentTs();
  if (::unlink(path.c_str()) != 0) platform::NSLog(failureLine + std::strerror(errno));
  return WFUtility::currentTs() - begin;
}

// ---- settings ------------------------------------------------------------------

int64_t WFZMORequestAPI::maxZipBytes() {
  // The pointer is taken once, so the test and the read see the same configuration. Without one, 0
  // is passed on and becomes the 20 MiB default.
  auto c = config();
  return megabytes(c ? c->zmoUploadMaxSize() : 0);
}

int64_t WFZMORequestAPI::maxOriginBytes() {
  auto c = config();
  return megabytes(c ? c->zmoUploadMaxOrigineSize() : 0);
}

// This size is also the limit up to which a zip goes in a single PUT. A setting of 0 gives 1 MiB
// and a setting of 3 gives 3 MiB, or 5 MiB for vendor 1. A setting of 5000 is first cut to 1024
// MiB and then held to kMaxPartBytes.
int64_t WFZMORequestAPI::partSizeForCredential(const WFZMOCredential& credential) {
  auto c = config();
  int64_t h = c ? c->zmoUploadBlockSize() : 1;
  if (h <= 0) h = 1;
  // 64 bits and a clamp: a large setting must neither wrap negative nor ask
  // for a part that cannot be held in memory.
  int64_t j = std::min<int64_t>(h, 1024) * kMiB;
  // Testing h is enough: from 5 upwards j has already reached 5 MiB.
  if (credential.vendor() == 1 && h < 5) j = 5 * kMiB;
  return std::clamp<int64_t>(j, kMiB, WFZMONetworkOperation::kMaxPartBytes);
}

platform::OperationQueue* WFZMORequestAPI::multipartQueue() {
  // Built on the first call, which C++ makes safe between threads, and never deleted, so
  // operations still running at process exit keep a valid queue.
  static platform::OperationQueue* queue = [] {
    auto* q = new platform::OperationQueue;
    q->setName("com.wrenfall.zmo.multipartQueue");
    // The limit is shared by all multipart uploads. Within one upload the parts depend on each
    // other, so a single upload does not fill it.
    q->setMaxConcurrentOperationCount(10);
    return q;
  }();
  return queue;
}

// ---- zipping -------------------------------------------------------------------

std::optional<std::string> WFZMORequestAPI::zipUserZMOFiles(const std::string& paths, const std::string& expuid,
                                                            const std::string& appId,
                                                            const std::optional<std::string>& version,
                                                            const std::shared_ptr<WFZMOStatistics>& st,
                                                            std::optional<WFError>* error,
                                                            const std::optional<std::string>& screenshot) {
  // The name is settled before any file is read, so a bad id or version costs no zipping; the
  // error is already filled in at that point.
  auto zipPath = zipPathFor({"zipUserZMOFiles", ".zip"}, expuid, appId, version, st, error);
  if (!zipPath) return std::nullopt;
  std::vector<std::string> kept;
  // A path that is missing, empty or a directory is logged and left out; it does not fail the zip.
  // "a.log||b.log" yields an empty middle entry, which is refused this way.
  for (const auto& part : split(paths, '|')) {
    WFConstants::logError(" [zip]path:" + part);
    std::optional<WFError> refusal;
    if (WFZMOFileIsExistAndIsNotDir(part, &refusal)) {
      kept.push_back(part);
      WFConstants::logError(" [zip]path valid:" + part);
    } else {
      WFConstants::logError(" [zip]path not valid: " + refusal->message);
    }
  }
  std::string all;
  for (const auto& p : kept) all += (all.empty() ? "" : ", ") + p;
  WFConstants::logError(" [zip]all paths: (" + all + ")");
  const int64_t begin = WFUtility::currentTs();
  // Called even when no path was kept; whether zipping worked is judged by the returned size
  // alone.
  uint64_t size = zip_file(kept, *zipPath, maxOriginBytes(), maxZipBytes(),
                           config() && config()->zmoTruncateUserSrcSubData(), screenshot, st.get());
  const int64_t elapsed = WFUtility::currentTs() - begin;
  // Time and size are recorded before the result is judged, so a failed zip leaves its duration
  // and a size of 0 in the statistics.
  if (st) {
    st->setZipTime(elapsed);
    st->setZipAttachSize(static_cast<int64_t>(size));
  }
  if (size > 0) {
    note(st, "zip success");
    // The literal is split on purpose: a hex escape takes in all hex digits that follow, so the
    // "c" of "custom" would otherwise become part of \x8C.
    platform::NSLog("[Wrenfall][Info] [ZMO] zipUserZMOFiles zip file successfully\xEF\xBC\x8C" "custom consume: " +
                    std::to_string(elapsed));
    return zipPath;
  }
  std::string m = "zip compress: " + paths + " failed";
  note(st, m);
  if (error) *error = WFZMOError(14, m);
  return std::nullopt;
}

std::optional<std::string> WFZMORequestAPI::zipScreenshot(const std::optional<std::string>& bytes,
                                                          const std::string& expuid, const std::string& appId,
                                                          const std::optional<std::string>& version,
                                                          const std::shared_ptr<WFZMOStatistics>& st,
                                                          std::optional<WFError>* error) {
  // The "_screenshot" ending is how the upload later tells this zip from one of user files.
  auto zipPath = zipPathFor({"zipScreenshot", "_screenshot.zip"}, expuid, appId, version, st, error);
  if (!zipPath) return std::nullopt;
  const int64_t begin = WFUtility::currentTs();
  // The bytes are passed on even if absent, and only the limit on the finished zip applies here,
  // not the one on the originals.
  uint64_t size = zip_screenshot(bytes, *zipPath, maxZipBytes(), st.get());
  const int64_t elapsed = WFUtility::currentTs() - begin;
  if (st) {
    st->setZipTime(elapsed);
    st->setZipAttachSize(static_cast<int64_t>(size));
  }
  // As in zipUserZMOFiles, size 0 means failure and gives error 14.
  if (size > 0) {
    note(st, "zip screenshot success");
    platform::NSLog("[Wrenfall][Info] [ZMO] zipScreenshot zip file successfully\xEF\xBC\x8C" "custom consume: " +
                    std::to_string(elapsed));
    return zipPath;
  }
  note(st, "zip screenshot compress failed");
  if (error) *error = WFZMOError(14, "zip screenshot compress failed");
  return std::nullopt;
}

// ---- upload ----------------------------------------------------------------------

namespace {

// A failure before sending has neither body nor response, so both are passed empty.
void failUpload(const WFZMOUploadCompletion& completionHandler, const std::string& zipFilePath,
                const WFError& error) {
  if (completionHandler) completionHandler(zipFilePath, std::nullopt, std::nullopt, error);
}

// Step 1: only an existing zip is uploaded.
bool checkZipFile(const std::string& zipFilePath, const std::shared_ptr<WFZMOStatistics>& st,
                  std::optional<WFError>* error) {
  // The length is tested first because size() - 4 is unsigned and would wrap for a shorter path.
  if (zipFilePath.size() < 4 || zipFilePath.compare(zipFilePath.size() - 4, 4, ".zip") != 0) {
    *error = WFZMOError(20, "uploadWihtWFZMOCredential zipFilePath: " + zipFilePath + " must has .zip suffix");
    return false;
  }
  std::optional<WFError> refusal;
  // The text of the refusal is kept but its code is replaced, so callers see 21 for a zip that is
  // missing or a directory.
  if (!WFZMOFileIsExistAndIsNotDir(zipFilePath, &refusal)) {
    note(st, "zip not exsist");
    *error = WFZMOError(21, refusal->message);
    return false;
  }
  return true;
}

// What a zip's name carries for the object it becomes.
struct ZipUploadName {
  std::string expuid;
  std::string appId;
  std::string digest;
  bool isScreenshot = false;
};

// Step 2: the zip's name, as the zip methods made it.
std::optional<ZipUploadName> parseZipName(const std::string& zipFilePath, std::optional<WFError>* error) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is taken
  // as the name.
  std::string name = zipFilePath.substr(zipFilePath.find_last_of('/') + 1);
  // Relies on checkZipFile having confirmed the four characters ".zip".
  name = name.substr(0, name.size() - 4);
  const std::string screenshotSuffix = "_screenshot";
  bool isScreenshot = name.size() >= screenshotSuffix.size() &&
                      name.compare(name.size() - screenshotSuffix.size(), screenshotSuffix.size(), screenshotSuffix) == 0;
  // Removed before splitting; otherwise "screenshot" would be the last field and pass for the
  // digest.
  if (isScreenshot) name.resize(name.size() - screenshotSuffix.size());
  // time_reportid_appid_digest: an application id may itself hold "_", so
  // it is everything between the report id and the digest.
  auto fields = split(name, '_');
  if (fields.size() < 4) {
    *error = WFZMOError(
        20, "uploadWihtWFZMOCredential zipFilePath: " + zipFilePath +
                " format error, dest file name expect format :{timestamp}_{expuid}_{appId}_{versionMD5Pre8}.zip or "
                "{timestamp}_{expuid}_{appId}_{versionMD5Pre8}_screenshot.zip");
    return std::nullopt;
  }
  ZipUploadName parsed;
  // The report id is taken as exactly one field, so the scheme works only for ids without an
  // underscore.
  parsed.expuid = fields[1];
  parsed.digest = fields.back();
  parsed.appId = fields[2];
  // Puts back the separators inside the application id and stops before the digest.
  // "1700000000_r1_my_app_0a1b2c3d" has five fields: the id starts as "my", and the loop runs
  // once, for i = 3, to make "my_app".
  for (size_t i = 3; i + 1 < fields.size(); ++i) parsed.appId += "_" + fields[i];
  parsed.isScreenshot = isScreenshot;
  return parsed;
}

// Step 4: the open zip and its size; null when it cannot be read or is empty.
FILE* openZipFile(const std::string& zipFilePath, int64_t* size, std::optional<WFError>* error) {
  FILE* file = std::fopen(zipFilePath.c_str(), "rb");
  if (!file) {
    *error = WFZMOError(22, WFZMOFormat("uploadWihtWFZMOCredential file(%s) open failed with error: %s",
                                        zipFilePath.c_str(), std::strerror(errno)));
    return nullptr;
  }
  WFZMOGetFileSize(fileno(file), size);
  // The caller starts with 0, so a size that was never filled in is treated like an empty file.
  // The handle is closed here because the caller gets null and cannot do it.
  if (*size == 0) {
    std::fclose(file);
    *error = WFZMOError(23, "uploadWihtWFZMOCredential file(" + zipFilePath + ") size is 0");
    return nullptr;
  }
  return file;
}

// One upload from step 5 on: the open zip and where it goes. Held only while
// the upload is being set up.
struct ZipUpload {
  // These members are references to the caller's arguments and locals. Whatever runs after the
  // call returns must copy what it needs, as the commit's completion block does.
  const WFZMOCredential& credential;
  const std::string& zipFilePath;
  const std::string& baseURL;
  const std::string& expuid;
  const std::shared_ptr<WFZMOStatistics>& st;
  // Ownership moves with the struct: uploadZipOnce closes it at once, the multipart path leaves it
  // to the commit's completion.
  FILE* file;
  int64_t size;
  int64_t partSize;
};

// Step 5a: a zip of one part goes in one signed PUT of its bytes.
void uploadZipOnce(const ZipUpload& upload, WFZMOUploadCompletion completionHandler) {
  const std::shared_ptr<WFZMOStatistics>& st = upload.st;
  note(st, "upload once");
  // The single PUT needs the whole content in memory and reads it again by path, so the handle is
  // closed before any of the exits below.
  std::fclose(upload.file);
  std::string data;
  if (!platform::readFile(upload.zipFilePath, &data)) {
    std::string m = "uploadWihtWFZMOCredential read zip file(" + upload.zipFilePath + ") data faild";
    note(st, m);
    return failUpload(completionHandler, upload.zipFilePath, WFZMOError(50, m));
  }
  platform::NSLog("[Wrenfall][Info] [ZMO] upload zip file size(" + std::to_string(upload.size) + ") less than " +
                  std::to_string(upload.partSize) + ", will upload directly");
  WFZMORequestAPI::uploadWihtWFZMOCredential(upload.credential, upload.zipFilePath, upload.baseURL, std::move(data),
                                             upload.expuid, st, std::move(completionHandler));
}

// Step 5b, the chain: the upload id first, then the parts one after another
// (each reads its own range of the shared file), the commit after them all.
// The commit is returned unqueued, for its completion to be set first.
std::shared_ptr<WFZMOCommitOperation> queueMultipartChain(const ZipUpload& upload, platform::OperationQueue* queue) {
  auto init = std::make_shared<WFZMOGetUploadIdOperation>("zmo_uploadIdOper", upload.baseURL, upload.credential, 1);
  // Set before the operation is queued, since it may start as soon as it is added.
  init->setCustomerKey(upload.expuid);
  init->setZmoStatistics(upload.st);
  queue->addOperation(init);
  auto commit = std::make_shared<WFZMOCommitOperation>("zmo_commitOper", upload.baseURL, upload.credential, 0,
                                                       upload.file, 0, 1);
  commit->setCustomerKey(upload.expuid);
  // The commit depends on the initiate step directly as well as on the parts, because it looks for
  // the upload id among its own dependencies.
  commit->addDependency(init);
  std::shared_ptr<WFZMONetworkOperation> previous = init;
  // For 2621440 bytes and parts of 1048576 the offsets are 0, 1048576 and 2097152, giving indexes
  // 1 to 3; the last part has 524288 bytes left. partSizeForCredential returns at least 1 MiB, so
  // the loop ends and the division is valid.
  for (int64_t offset = 0; offset < upload.size; offset += upload.partSize) {
    const int64_t index = offset / upload.partSize + 1;
    auto part = std::make_shared<WFZMOPartUploadOperation>("zmo_partUploadOper_index:" + std::to_string(index),
                                                           upload.baseURL, upload.credential, index, upload.file,
                                                           upload.partSize, 1);
    part->setFileSzie(upload.size);
    part->setBeginPos(offset);
    part->setCustomerKey(upload.expuid);
    part->setZmoStatistics(upload.st);
    // The parts share one FILE and with it one read position, so two running together would
    // disturb each other. This dependency keeps them in turn, and the upload id comes down the
    // same chain.
    part->addDependency(previous);
    // The commit collects each part's ETag from its dependencies, so a part left out here would be
    // missing from the finished object.
    commit->addDependency(part);
    queue->addOperation(part);
    previous = part;
  }
  commit->setZmoStatistics(upload.st);
  return commit;
}

// Step 5b, the end: the multipart upload's outcome in its statistics.
void recordMultipartOutcome(const std::shared_ptr<WFZMOStatistics>& st, int64_t begin,
                            const std::optional<std::string>& body, const std::optional<WFZMOURLResponse>& response,
                            const std::optional<WFError>& error) {
  if (!st) return;
  // The duration is recorded for failures as well.
  st->setUploadTime(WFUtility::currentTs() - begin);
  // An error takes precedence over a response if both are present.
  if (error) {
    st->setRetCode(error->code);
    st->setRetMsg(error->message.empty() ? std::string("error, but error domain is null") : error->message);
  } else if (response) {
    st->setRetCode(response->statusCode);
    if (body && !platform::isValidUTF8(*body)) {
      st->appendLog("[ZMO] alloc string from http body data error: (not UTF-8)");
      platform::NSLog("[Wrenfall][Error] [ZMO] alloc string from http body data error: (not UTF-8)");
    } else {
      // A missing body is recorded as an empty message, while one that is not UTF-8 leaves the
      // message as it was.
      st->setRetMsg(body.value_or(""));
    }
  }
}

// Step 5b: a larger zip goes in parts, on the multipart queue; the commit's
// completion closes the zip and ends the upload.
void uploadZipInParts(const ZipUpload& upload, WFZMOUploadCompletion completionHandler) {
  const std::shared_ptr<WFZMOStatistics>& st = upload.st;
  note(st, "upload multipart");
  platform::NSLog("[Wrenfall][Info] [ZMO] upload zip file size(" + std::to_string(upload.size) + ") over than " +
                  std::to_string(upload.partSize) + ", will upload fragmently");
  if (st) {
    // Set and saved before the chain is queued, because the operations work on the same statistics
    // object once they run.
    st->setStep(3);
    WFZMOStatistics::saveZMOTimeStatistics(*st);
  }
  platform::OperationQueue* queue = WFZMORequestAPI::multipartQueue();
  if (!queue) {
    note(st, "create upload queue error");
    std::fclose(upload.file);
    return failUpload(completionHandler, upload.zipFilePath, WFZMOError(24, "create upload quequ error"));
  }
  std::shared_ptr<WFZMOCommitOperation> commit = queueMultipartChain(upload, queue);
  const int64_t begin = WFUtility::currentTs();
  // The commit holds its completion block, so a shared pointer captured there would keep the
  // commit alive through itself.
  std::weak_ptr<WFZMOCommitOperation> weakCommit = commit;
  // Set before the commit is queued; afterwards it could finish without the block, leaving the
  // file open and the caller unanswered. The path and the statistics are captured by value because
  // the ZipUpload is gone by then.
  commit->setCompletionBlock(
      [weakCommit, file = upload.file, st, begin, zipFilePath = upload.zipFilePath, completionHandler] {
        // The commit depends on all the parts, so none of them can still be reading the file. This
        // also runs when the commit ends with an error.
        std::fclose(file);
        auto op = weakCommit.lock();
        std::optional<std::string> body;
        std::optional<WFZMOURLResponse> response;
        std::optional<WFError> error;
        if (op) {
          body = op->data();
          response = op->response();
          error = op->error();
        } else {
          error = WFZMOError(25, "zmo part upload commit operation has release");
        }
        // Must come before the call below, which moves the body, the response and the error away.
        recordMultipartOutcome(st, begin, body, response, error);
        if (completionHandler) completionHandler(zipFilePath, std::move(body), std::move(response), std::move(error));
      });
  queue->addOperation(commit);
}

}  // namespace

// Each step is one call; a step that fails ends the upload with its error,
// before anything is sent.
void WFZMORequestAPI::uploadWihtWFZMOCredential(const WFZMOCredential& credential, const std::string& zipFilePath,
                                                const std::shared_ptr<WFZMOStatistics>& st,
                                                WFZMOUploadCompletion completionHandler) {
  // Holds references to the arguments, so it may be used only until completionHandler is moved at
  // the end of this method.
  auto complete = [&](const WFError& error) { failUpload(completionHandler, zipFilePath, error); };
  debugLine("[ZMO] uploadWihtWFZMOCredential: " + credential.description() + ", zipFilePath: " + zipFilePath);

  // 1. The zip itself.
  std::optional<WFError> zipError;
  // The helpers set the error on each failing path, which is what makes dereferencing it here
  // valid.
  if (!checkZipFile(zipFilePath, st, &zipError)) return complete(*zipError);

  // 2. Its name: the keys of the object it becomes.
  std::optional<ZipUploadName> name = parseZipName(zipFilePath, &zipError);
  if (!name) return complete(*zipError);

  // 3. Where it goes.
  std::optional<WFError> urlError;
  auto baseURL = credential.buildBaseURLWihtExpuid(name->expuid, name->appId, name->digest, name->isScreenshot,
                                                   &urlError);
  if (!baseURL) {
    note(st, "base url is nil");
    return complete(*urlError);
  }
  note(st, "base url: " + *baseURL);

  // 4. Its size decides between one PUT and parts.
  int64_t size = 0;
  FILE* file = openZipFile(zipFilePath, &size, &zipError);
  if (!file) return complete(*zipError);
  if (st) st->setZipAttachSize(size);
  // Refers to locals of this method, which is enough because both paths finish their set-up before
  // returning.
  const ZipUpload upload{credential, zipFilePath, *baseURL, name->expuid, st, file, size,
                         partSizeForCredential(credential)};

  // 5. The upload; the file is closed by the path taken.
  if (size <= upload.partSize) return uploadZipOnce(upload, std::move(completionHandler));
  uploadZipInParts(upload, std::move(completionHandler));
}

void WFZMORequestAPI::uploadWihtWFZMOCredential(const WFZMOCredential& credential, const std::string& zipFilePath,
                                                const std::string& baseURL, std::string data,
                                                const std::string& expuid,
                                                const std::shared_ptr<WFZMOStatistics>& st,
                                                WFZMOUploadCompletion completionHandler) {
  WFZMOURLRequest request("PUT", baseURL);
  // Headers and body are put in place before signing; a change made after it would not be covered
  // by the signature.
  WFZMOAddServerEncryptionForRequst(&request, expuid);
  request.body = std::move(data);
  std::optional<WFError> signError;
  if (!WFZMOAuthentationCreator::signatureForData(&request, credential, &signError)) {
    note(st, "sign fail");
    // Nothing has been sent, so there is no response to pass, and the handler gets the signing
    // error as it is.
    if (completionHandler) completionHandler(zipFilePath, std::nullopt, std::nullopt, signError);
    return;
  }
  // The reply can arrive after this method has returned, so the callback owns copies of the path
  // and the handler and a share of the statistics.
  WFZMOHTTP::send(request, WFZMOHTTP::putTimeout(),
                  [st, zipFilePath, completionHandler](std::optional<std::string> body,
                                                       std::optional<WFZMOURLResponse> response,
                                                       std::optional<WFError> error) {
                    if (st) {
                      if (error) {
                        st->setRetCode(error->code);
                        st->setRetMsg(error->message);
                      } else if (response) {
                        // Any HTTP status arrives here as a response without an error. A 503 is
                        // logged as "upload once fail" but still handed over as a response, for
                        // the caller to judge.
                        st->setRetCode(response->statusCode);
                        st->appendLog(response->statusCode == 200 ? "upload once success" : "upload once fail");
                        if (body && !platform::isValidUTF8(*body)) {
                          // A body that is not UTF-8 is only logged; the statistics keep their
                          // earlier message.
                          platform::NSLog("[Wrenfall][Error] [ZMO] alloc string from http body data error: (not UTF-8)");
                        } else if (body) {
                          st->setRetMsg(*body);
                        }
                      }
                    }
                    debugLine("[ZMO] directly upload http response: " +
                              (response ? response->description() : std::string("(null)")) +
                              ", error: " + (error ? error->message : std::string("(null)")));
                    if (completionHandler) {
                      // The values are moved only here, after the statistics and the debug line
                      // have read them.
                      completionHandler(zipFilePath, std::move(body), std::move(response), std::move(error));
                    }
                  });
}

// Reports through copyResullt and also through WFAttachmentPolicy on each way out: failed zip,
// refused network or finished upload. The result is true only after a 200.
void WFZMORequestAPI::copyZipAndUploadWithSrcPath(const std::string& srcPath, const std::string& expuid,
                                                  const std::string& appId, const std::optional<std::string>& version,
                                                  const WFZMOCredential& credential,
                                                  std::function<void(bool)> copyResullt) {
  // Lets the paths below report without checking for an empty callback.
  auto result = [copyResullt](bool ok) {
    if (copyResullt) copyResullt(ok);
  };
  auto st = std::make_shared<WFZMOStatistics>();
  st->setType(2);
  st->setExpUid(expuid);
  const int64_t begin = WFUtility::currentTs();
  std::optional<WFError> error;
  auto zip = zipUserZMOFiles(srcPath, expuid, appId, version, st, &error);
  if (!zip) {
    platform::NSLog("[Wrenfall][Error] [ZMO] [SINGLE]  zip temp attchemnt file: " + srcPath +
                    " fiald, with error: " + error->message);
    // zipUserZMOFiles fills the error whenever it returns nothing, so it can be dereferenced here.
    WFZMOStatistics::saveStatistics(*st, begin, *error);
    WFAttachmentPolicy::callbackUserAttchmentResult(error->code);
    return result(false);
  }
  const std::string label = WFZMONetworkLabel();
  st->setNetworkType(label);
  // Checked after zipping, so a refusal leaves the finished zip in its folder. The statistics
  // record 0 without a message, while the policy callback gets 40.
  if (!WFZMONetworkAllowsUpload(label)) {
    platform::NSLog("[Wrenfall][Error] [ZMO] [SINGLE] zmo upload failed, current network is: " + label +
                    ", but clould controller zmoReportNetworkType is: 1");
    st->setTotalTime(WFUtility::currentTs() - begin);
    st->setRetCode(0);
    st->setRetMsg(std::nullopt);
    WFZMOStatistics::saveZMOTimeStatistics(*st);
    WFAttachmentPolicy::callbackUserAttchmentResult(40);
    return result(false);
  }
  WFZMOStatistics::saveZMOTimeStatistics(*st);
  uploadWihtWFZMOCredential(
      credential, *zip, st,
      [st, begin, result](const std::string& path, std::optional<std::string> body,
                          std::optional<WFZMOURLResponse> response, std::optional<WFError> error) {
        int64_t code = -1;
        // Exactly 200 counts as success; any other status, 204 included, is handled as a failure.
        bool ok = response && response->statusCode == 200;
        if (ok) {
          st->appendLog("upload success");
          platform::NSLog("[Wrenfall][Info] [ZMO] [SINGLE]  upload zmo attchment file response http status code: 200");
          // The zip is removed only after a 200, so a failed upload keeps its file.
          st->setDeleteTime(WFZMORemoveUploadedZip(
              path, "[Wrenfall][Error] [ZMO] [SINGLE] remove zmo attchment file error after report successfully, "
                    "error: "));
          code = 0;
        } else {
          st->appendLog("upload failed");
          platform::NSLog("[Wrenfall][Error] [ZMO] [SINGLE] upload zmo attchment file error: " +
                          (error ? error->message : std::string("(null)")) + ", http rsponse: " +
                          (response ? response->description() : std::string("(null)")) + ", body: " + bodyText(body));
          // A response's status is preferred to an error's code. A 403 answer gives 403, an error
          // of -1004 with no response gives -1004, and with neither the result is -1.
          code = response ? response->statusCode : error ? error->code : -1;
        }
        WFAttachmentPolicy::callbackUserAttchmentResult(code);
        // Counted from before the zipping, so it covers zipping, upload and removal. It is set
        // before saving so that the saved record includes it.
        st->setTotalTime(WFUtility::currentTs() - begin);
        WFZMOStatistics::saveZMOTimeStatistics(*st);
        result(ok);
      });
}
