#include "report/WFReprotQueueManager.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <vector>

#include "foundation/WFConstants.h"
#include "foundation/WFReportSettings.h"
#include "foundation/WFStorager.h"
#include "foundation/WFValueParser.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "wrenfall/platform/value.h"
#include "report/WFGZip.h"
#include "report/WFUserErrorMergeOperation.h"
#include "report/WFUserErrorPersistentOperation.h"
#include "report/WFUserErrorReportOperation.h"

namespace {

namespace fs = std::filesystem;

bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An info file as a dictionary; an empty object when it cannot be read.
WFValue readInfoFile(const std::string& path) {
  std::string bytes;
  if (!platform::readFile(path, &bytes)) return WFValue::object();
  WFValue parsed = WFValue::parse(bytes, nullptr, /*allow_exceptions=*/false);
  return parsed.is_object() ? parsed : WFValue::object();
}

void removeScanned(const std::string& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) {
    platform::NSLog("[Wrenfall][Error] reportErrorMerge remove file (" + path + ") error: " + ec.message());
  }
}

}  // namespace

// The core's user-error intake looks the service up by this class name.
WF_REGISTER_CLASS(WFReprotQueueManager, [] {
  // A non-owning pointer: the instance is never destroyed.
  return std::shared_ptr<platform::objc::Object>(std::shared_ptr<platform::objc::Object>(),
                                                 &WFReprotQueueManager::sharedInstance());
});

WFReprotQueueManager& WFReprotQueueManager::sharedInstance() {
  static WFReprotQueueManager* manager = new WFReprotQueueManager;
  return *manager;
}

WFReprotQueueManager::WFReprotQueueManager() : queue_(new platform::OperationQueue) {
  queue_->setMaxConcurrentOperationCount(1);
}

void WFReprotQueueManager::addReportOperation(const platform::OperationPtr& operation) {
  if (!operation) {
    platform::NSLog("[Wrenfall][Error] invailed WFReprotQueueManager operation (null)");
    return;
  }
  try {
    // Count and add under one lock, so the cap holds when several threads
    // queue at once.
    std::lock_guard<std::mutex> lock(addMutex_);
    if (queue_->operationCount() < kMaxPendingOperations) {
      queue_->addOperation(operation);
      return;
    }
  } catch (...) {
    WFConstants::logError(" WFReprotQueueManager could not queue an operation");
    return;
  }
  platform::NSLog("[Wrenfall][Error] WFReprotQueueManager queue maxConcurrentOperationCount " +
                  std::to_string(kMaxPendingOperations));
}

bool WFReprotQueueManager::isWholeRecordEnvelope(const std::string& bytes) {
  WFPBUniPacket envelope;
  if (!envelope.ParseFromString(bytes) || !envelope.has_request()) return false;
  // Inflating checks the gzip trailer: its length and checksum.
  const std::optional<std::string> inner = wf_dataByGZipDecompressingDataWithError(envelope.request().sbuffer());
  if (!inner) return false;
  WFPBExceptionUploadPackage package;
  return package.ParseFromString(*inner) && package.list_size() > 0;
}

void WFReprotQueueManager::reportLastSessionUserError() {
  try {
    const std::string dir = WFStorager::sharedInstance().folderPathForPersistenceType(10);
    if (dir.empty()) {
      platform::NSLog("[Wrenfall][Error] reportLastSessionUserError failed, userErrorDir is null");
      return;
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      platform::NSLog("[Wrenfall][Error] reportLastSessionUserError failed, userErrorDir is not exist or is not directory");
      return;
    }
    // A process killed between writing a record and renaming it into place
    // left it under a temporary name: whole ones go out with the rest.
    WFStorager::sharedInstance().recoverInterruptedRecordWrites(10, &isWholeRecordEnvelope);
    // Only the folder's own entries: a record is a plain file directly in it,
    // and nothing found below a sub-folder was written as one.
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code typeError;
      if (!beginsWith(name, "UserError-") || !it->is_regular_file(typeError)) continue;
      if (WFUserErrorPersistentOperation::isPendingRecordOfThisProcess(name)) continue;
      names.push_back(name);
    }
    queueStoredRecords(std::make_shared<const std::vector<std::string>>(std::move(names)), 0);
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" reportLastSessionUserError failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" reportLastSessionUserError failed");
  }
}

void WFReprotQueueManager::queueStoredRecords(std::shared_ptr<const std::vector<std::string>> names, size_t from) {
  const size_t end = std::min(names->size(), from + kStoredRecordBatch);
  for (size_t i = from; i < end; ++i) {
    addReportOperation(std::make_shared<WFUserErrorReportOperation>((*names)[i], false));
  }
  if (end == names->size()) return;
  // Runs on the queue after the batch's reports, and queues the next batch.
  addReportOperation(platform::BlockOperation::create([this, names, end] {
    try {
      queueStoredRecords(names, end);
    } catch (...) {
      WFConstants::logError(" reportLastSessionUserError failed");
    }
  }));
}

void WFReprotQueueManager::reportErrorMerge() {
  try {
    const std::string root = WFReportSettings::current().userErrorMergeRootDir();
    std::error_code ec;
    if (root.empty() || !fs::exists(root, ec)) return;

    std::vector<std::string> infoFiles;
    std::vector<std::string> stackFiles;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code relError;
      const std::string relative = fs::relative(it->path(), root, relError).string();
      if (relError) continue;
      const std::string full = (fs::path(root) / relative).string();
      if (beginsWith(relative, "UserErrorMergeInfo_")) {
        infoFiles.push_back(full);
      } else if (beginsWith(relative, "UserErrorMergeStackMessage_")) {
        stackFiles.push_back(full);
      }
    }
    const std::set<std::string> stackSet(stackFiles.begin(), stackFiles.end());

    std::set<std::string> keptInfo;
    std::set<std::string> keptStacks;
    std::vector<WFValue> entries;
    auto tally = std::make_shared<WFUserErrorMergeInfoTally>();
    for (const std::string& infoPath : infoFiles) {
      const WFValue info = readInfoFile(infoPath);
      for (auto it = info.begin(); it != info.end(); ++it) {
        if (!it->is_object()) continue;
        const int32_t ecount = WFValueParserSafeInt(it->contains("ecount") ? (*it)["ecount"] : WFValue(), 0);
        if (ecount <= 1) continue;
        const auto name = it->find("mergeFileName");
        if (name == it->end() || !name->is_string()) continue;
        const std::string fileName = name->get<std::string>();
        // Only a plain name: an entry must not reach outside the merge folder.
        if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == "..") continue;
        const std::string stackPath = (fs::path(root) / fileName).string();
        if (!stackSet.count(stackPath)) continue;
        keptInfo.insert(infoPath);
        if (!keptStacks.insert(stackPath).second) continue;
        WFValue entry = *it;
        entry["mergeFilePath"] = stackPath;
        // Every entry names its info file: the file goes only when all of
        // them have been accepted, whichever requests they travel in.
        entry["infoPath"] = infoPath;
        tally->expect(infoPath);
        entries.push_back(std::move(entry));
      }
    }

    for (const std::string& path : infoFiles) {
      if (!keptInfo.count(path)) removeScanned(path);
    }
    for (const std::string& path : stackFiles) {
      if (!keptStacks.count(path)) removeScanned(path);
    }

    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] reportArray: " +
                      WFValue(entries).dump(-1, ' ', false, WFValue::error_handler_t::replace));
    }
    for (size_t begin = 0; begin < entries.size(); begin += kMergeChunkSize) {
      const size_t end = std::min(entries.size(), begin + kMergeChunkSize);
      WFValue chunk = WFValue::array();
      for (size_t i = begin; i < end; ++i) chunk.push_back(entries[i]);
      sharedInstance().addReportOperation(std::make_shared<WFUserErrorMergeOperation>(std::move(chunk), tally));
    }
  } catch (const std::exception& e) {
    WFConstants::logError(std::string(" reportErrorMerge failed: ") + e.what());
  } catch (...) {
    WFConstants::logError(" reportErrorMerge failed");
  }
}
