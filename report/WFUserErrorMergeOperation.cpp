/*
 * Builds one upload request out of stored error records and cleans up their files once the server
 * has answered. contentData reads the record file each entry names, overwrites its crash count and
 * packs the results; completion later gets the response and deletes files only after it has passed
 * the checks. The tally is the state that operations can share: each accepted entry counts its
 * info file down, and the operation that brings the count to zero deletes that file.
 */
#include "report/WFUserErrorMergeOperation.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "foundation/WFConstants.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "report/VessaSerializer.h"
#include "report/schema/WFPBVessaPkg.h"

namespace {

namespace fs = std::filesystem;

// A missing key and a value of another type both come back as nullopt, so callers need only one
// check.
std::optional<std::string> textAt(const WFValue& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void removeFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // remove also returns false when the file vanished after the check above; ec is clear then, so
  // only real failures are logged.
  if (!fs::remove(path, ec) && ec) {
    platform::NSLog("[Wrenfall][Error] WFUserErrorMergeOperation remove file(" + path + ") faild with err: " +
                    ec.message());
  }
}

}  // namespace

void WFUserErrorMergeInfoTally::expect(const std::string& infoPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++waiting_[infoPath];
}

bool WFUserErrorMergeInfoTally::accepted(const std::string& infoPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = waiting_.find(infoPath);
  if (it == waiting_.end()) return false;
  // With three entries waiting, the first two calls leave 2 and 1 and return false; the third
  // reaches 0, erases the path and returns true.
  if (--it->second > 0) return false;
  waiting_.erase(it);
  return true;
}

WFUserErrorMergeOperation::WFUserErrorMergeOperation(WFValue models, std::shared_ptr<WFUserErrorMergeInfoTally> tally)
    : models_(std::move(models)), tally_(std::move(tally)) {
  // A tally passed in must already count these entries. Counting them again here would leave the
  // count above zero after the last acceptance, and the info file would stay.
  if (tally_ || !models_.is_array()) return;
  tally_ = std::make_shared<WFUserErrorMergeInfoTally>();
  for (const WFValue& entry : models_) {
    if (!entry.is_object()) continue;
    if (auto info = textAt(entry, "infoPath")) tally_->expect(*info);
  }
}

std::optional<std::string> WFUserErrorMergeOperation::contentData() {
  if (!models_.is_array()) return std::nullopt;
  WFPBExceptionUploadPackage package;
  for (const WFValue& entry : models_) {
    if (!entry.is_object()) continue;
    const std::optional<std::string> stackPath = textAt(entry, "mergeFilePath");
    if (!stackPath) continue;
    // Read signed: a negative count must not turn into a huge one.
    const int64_t ecount = WFValueParserSafeLongLong(entry.contains("ecount") ? entry["ecount"] : WFValue(), 0);
    if (ecount < 2) continue;
    std::string bytes;
    if (!platform::readFile(*stackPath, &bytes)) continue;
    WFPBExceptionUpload record;
    if (!record.ParseFromString(bytes)) {
      platform::NSLog("[Wrenfall][Error] WFUserErrorMergeOperation parse WFPBExceptionUpload data error: " + *stackPath +
                      " is no ExceptionUpload");
      continue;
    }
    // An ecount of 7 gives 5 and an ecount of 2 gives 0. The clamp comes before the cast, so a
    // count beyond 32 bits ends at INT32_MAX instead of wrapping.
    record.set_crashcount(static_cast<int32_t>(std::min<int64_t>(ecount - 2, INT32_MAX)));
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] exceptionUpload.crashCount: " + std::to_string(record.crashcount()));
    }
    *package.add_list() = std::move(record);
  }
  if (package.list_size() == 0) return std::nullopt;
  return package.SerializeAsString();
}

void WFUserErrorMergeOperation::completion(const std::optional<std::string>& data,
                                           const std::optional<WFURLResponse>& response,
                                           const std::optional<WFError>& error) {
  // Returning before the loop below keeps the files of a failed request on disk.
  if (error || !response || response->statusCode != 200 || !data || data->size() <= 4) {
    platform::NSLog("[Wrenfall][Event] WFUserErrorMergeOperation report faild with httpResponse:" +
                    WFResponseDescription(response) + ", datasize:" + std::to_string(data ? data->size() : 0));
    return;
  }
  if (!VessaSerializer::responsePkgWithData(data)) {
    platform::NSLog("[Wrenfall][Error] WFUserErrorMergeOperation parse WFPBResponsePkg error");
    return;
  }
  for (const WFValue& entry : models_) {
    if (!entry.is_object()) continue;
    if (auto stack = textAt(entry, "mergeFilePath")) removeFile(*stack);
    if (auto info = textAt(entry, "infoPath")) {
      // accepted changes the count, so it must run exactly once per entry.
      if (tally_ && tally_->accepted(*info)) removeFile(*info);
    }
  }
  platform::NSLog("[Wrenfall][Event] Report UserError merge success");
}
