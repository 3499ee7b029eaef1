/*
 * Drives the attachment policy against an object store fixture and checks what the store received,
 * what the game's delegate heard and which zips remain. The fixture prepares config, credentials,
 * network label and one attachment file for each test, and puts the process-wide crash flags and
 * network label back afterwards. Uploads may finish on another thread, so the tests wait on a
 * Completion, on the delegate's results or by polling. Where a further call must not come, they
 * pause briefly before counting.
 */
#include "attachment/WFAttachmentPolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "attachment/WFZMOText.h"
#include "attachment/testing/object_store_fixture.h"
#include "crash/WFCrashReportModel.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFGlobalVar.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "foundation/WFStorager.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "wrenfall/WrenfallDelegate.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// In object paths this appears as "policyapp", without the dash, which is what objectFor expects.
constexpr const char* kAppId = "policy-app";

// The game's side: a file for crash reports and the results it is told.
class GameDelegate : public WrenfallDelegate {
 public:
  bool respondsToAttachmentLogPathForExceptionType() const override { return true; }
  std::optional<std::string> attachmentLogPathForExceptionType(int64_t type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    askedTypes.push_back(type);
    // Captures what the game would read inside its callback, which shows that the policy sets the
    // crash id before it asks for a path.
    crashIdSeen = WFGlobalVar::sharedManager().crashUuid();
    return path;
  }
  bool respondsToAttachmentLogUploadResultForExceptionType() const override { return true; }
  void attachmentLogUploadResultForExceptionType(int64_t type, int32_t result) override {
    // A result can arrive on the upload's thread while the test thread reads, so the list is
    // locked; the notify wakes waitForResults.
    std::lock_guard<std::mutex> lock(mutex_);
    results.emplace_back(type, result);
    changed_.notify_all();
  }

  // Waits until `count` results arrived.
  std::vector<std::pair<int64_t, int32_t>> waitForResults(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout is not reported: after 30 seconds the list is returned as it stands, possibly
    // shorter than `count`.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= count; });
    return results;
  }
  std::vector<std::pair<int64_t, int32_t>> resultsNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results;
  }

  std::optional<std::string> path;
  std::vector<int64_t> askedTypes;
  std::optional<std::string> crashIdSeen;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int64_t, int32_t>> results;
};

// Counts the calls of a completion and waits for the first.
struct Completion {
  // Shared with the blocks handed out, so a call that arrives after this object is gone still has
  // a counter to raise.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::function<void()> block() {
    auto c = calls;
    return [c] { ++*c; };
  }
  bool waitForCall(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto end = Clock::now() + limit;
    while (calls->load() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return calls->load() > 0;
  }
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  // The condition is tested before the clock, so it is evaluated at least once and a change during
  // the last sleep still counts.
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class AttachmentPolicyTest : public ObjectStoreFixture {
 protected:
  void SetUp() override {
    ObjectStoreFixture::SetUp();
    platform::UserDefaults::standard().reloadForTesting();
    WFStorager::sharedInstance().saveValue(std::string(kAppId), WFTemporaryValueAppId);
    std::map<std::string, std::string> map{{"vendor", "0"},          {"tmpSecretId", kSecretId},
                                           {"tmpSecretKey", kSecretKey}, {"sessionToken", kToken},
                                           {"region", "eu-test-1"},   {"service", "s3"},
                                           {"bucket", "bucket"},      {"serverTime", "1"}};
    config_->setZmoConfig(std::make_shared<const std::map<std::string, std::string>>(map));
    config_->setUploadUserAttchmeentFileEnabled(true);
    config_->setDelegate(&game_);
    WFRuntimeEnvironmentInfo::sharedInfo().setNetworkAPN("wifi");
    // The single-upload flag lasts as long as the process; without this reset, only the first test
    // to order a single upload could send anything.
    WFAttachmentPolicy::resetForTesting();
    attachment_ = writeFile("game.log", "level 3 loaded\n");
  }
  void TearDown() override {
    // A crash flag left set would make processZMOReuplad return at once in a later test.
    wf_crashed.store(false);
    WFCrashReportModel::sharedReport().setCrashedDuringCrashHandling(false);
    WFRuntimeEnvironmentInfo::sharedInfo().setNetworkAPN("unknown");
    ObjectStoreFixture::TearDown();
  }

  std::string writeFile(const std::string& name, const std::string& bytes) const {
    const std::string path = platform::applicationSupportDirectory() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The path ends with a slash, so tests append file names to it directly.
  static std::string zmoFolder() { return *WFZMORootFilePath(nullptr); }
  static std::vector<std::string> zips() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(zmoFolder())) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorted names put the oldest creation time first, the order
    // in which the trimming test builds its expectation.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Where the store keeps the attachment zip of report `id` of this app.
  std::string objectFor(const std::string& id) const {
    // Dashes go, letters become lower case and 16 characters remain:
    // 9F8E7D6C-5B4A-3928-1706-F5E4D3C2B1A0 gives "9f8e7d6c5b4a3928". The last part of the path is
    // the first 8 characters of the version's MD5.
    std::string plain;
    for (char c : id) {
      if (c != '-') plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return "/" + plain.substr(0, 16) + "/policyapp/" + wfzmo_md5(WFBundle::sharedInstance().fullVersion()).substr(0, 8) +
           ".zip";
  }
  static WFAttachmentReport crashReport(const std::string& id = kReportId) {
    // Enough for the crash entry only together with wf_crashed, which each test sets for itself.
    WFAttachmentReport r;
    r.kind = WFAttachmentReportKind::Exception;
    r.isCrashed = true;
    r.expuid = id;
    return r;
  }

  GameDelegate game_;
  std::string attachment_;
};

// A crash of this run with a file from the game: zipped under the report id,
// uploaded, deleted, result 0, one completion.
TEST_F(AttachmentPolicyTest, Crash_ZipUploadedAndDeletedResultZero) {
  wf_crashed.store(true);
  game_.path = attachment_;
  Completion done;
  WFAttachmentPolicy::uploadAttchmentFile(crashReport(), done.block());
  ASSERT_TRUE(done.waitForCall());
  EXPECT_EQ(game_.askedTypes, std::vector<int64_t>{2});
  EXPECT_EQ(game_.crashIdSeen, std::string(kReportId));
  // The delegate's answer must have reached the config, since the upload takes its path from
  // there.
  EXPECT_EQ(config_->uploadUserAttchmentFilePath(), attachment_);
  // Needs no further wait, because the policy tells the game before it calls the completion.
  EXPECT_EQ(game_.resultsNow(), (std::vector<std::pair<int64_t, int32_t>>{{2, 0}}));
  auto stored = store_->object(objectFor(kReportId));
  ASSERT_TRUE(stored);
  EXPECT_EQ(store_->customerKey(objectFor(kReportId)), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  // A zip archive with entries starts with these two letters.
  EXPECT_EQ(stored->substr(0, 2), "PK");
  EXPECT_TRUE(zips().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this line gives an unwanted second call time to show up.
  EXPECT_EQ(done.calls->load(), 1);
}

// Every way that uploads nothing still calls the completion once, at once.
TEST_F(AttachmentPolicyTest, Crash_NothingToUpload_CompletesOnce) {
  // Each row differs from a working upload in a single condition, so that condition alone explains
  // why nothing goes out.
  struct Case {
    const char* name;
    bool crashed;
    WFAttachmentReportKind kind;
    bool isCrashed;
    bool secondary;
    bool enabled;
    const char* path;
  } cases[] = {
      {"sent at a later launch", false, WFAttachmentReportKind::Exception, true, false, true, "game.log"},
      {"other report kind", true, WFAttachmentReportKind::Other, true, false, true, "game.log"},
      {"resend of stored reports", true, WFAttachmentReportKind::Exception, false, false, true, "game.log"},
      {"secondary crash", true, WFAttachmentReportKind::Exception, true, true, true, "game.log"},
      {"upload disabled", true, WFAttachmentReportKind::Exception, true, false, false, "game.log"},
      {"no path", true, WFAttachmentReportKind::Exception, true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wf_crashed.store(c.crashed);
    WFCrashReportModel::sharedReport().setCrashedDuringCrashHandling(c.secondary);
    config_->setUploadUserAttchmeentFileEnabled(c.enabled);
    // The answer of an earlier row stays in the config and would give the "no path" row a file to
    // upload.
    config_->setUploadUserAttchmentFilePath(std::nullopt);
    game_.path = *c.path ? attachment_ : std::string();
    WFAttachmentReport r = crashReport();
    r.kind = c.kind;
    r.isCrashed = c.isCrashed;
    Completion done;
    WFAttachmentPolicy::uploadAttchmentFile(r, done.block());
    // Read without waiting: these exits complete on the calling thread before the function
    // returns.
    EXPECT_EQ(done.calls->load(), 1);
  }
  EXPECT_TRUE(store_->objectPaths().empty());
  EXPECT_TRUE(game_.resultsNow().empty());
  EXPECT_TRUE(zips().empty());
}

// Failures before and during the transfer: the game hears the code, the zip
// stays for a later launch, the completion runs once.
TEST_F(AttachmentPolicyTest, Crash_Failures_ReportCodeKeepZipCompleteOnce) {
  struct Case {
    const char* name;
    bool credentials;
    const char* network;
    int32_t networkType;
    const char* reportId;
    int32_t result;  // -2: any error code of the object URL
    size_t zipsLeft;
  } cases[] = {
      {"refused network", true, "XG", 1, kReportId, 40, 1},
      {"no credentials of this run", false, "wifi", 0, kReportId, -2, 1},
      {"report id too short to name a zip", true, "wifi", 0, "short-id", 3, 0},
  };
  wf_crashed.store(true);
  game_.path = attachment_;
  // The delegate collects results across the rows, so the expected number grows by one with each
  // row.
  size_t expectedResults = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left behind, so that zipsLeft counts this row's zip alone.
    for (const auto& z : zips()) fs::remove(zmoFolder() + z);
    // The map is not put back afterwards. The last row can do without it because it fails at the
    // zip step; a row added later that needs a transfer has to set it again.
    if (!c.credentials) config_->setZmoConfig(nullptr);
    WFRuntimeEnvironmentInfo::sharedInfo().setNetworkAPN(c.network);
    config_->setZmoUploadNetworkType(c.networkType);
    Completion done;
    WFAttachmentPolicy::uploadAttchmentFile(crashReport(c.reportId), done.block());
    ASSERT_TRUE(done.waitForCall());
    auto results = game_.waitForResults(++expectedResults);
    ASSERT_EQ(results.size(), expectedResults);
    if (c.result == -2) {
      EXPECT_NE(results.back().second, 0);
    } else {
      EXPECT_EQ(results.back().second, c.result);
    }
    EXPECT_EQ(zips().size(), c.zipsLeft);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.calls->load(), 1);
  }
  EXPECT_TRUE(store_->objectPaths().empty());
}

// A zip the network rule held back goes out with the re-upload of a later
// launch, which does nothing while a crash is handled.
TEST_F(AttachmentPolicyTest, RefusedNetwork_ZipReuploadedLater) {
  wf_crashed.store(true);
  game_.path = attachment_;
  WFRuntimeEnvironmentInfo::sharedInfo().setNetworkAPN("XG");
  config_->setZmoUploadNetworkType(1);
  Completion done;
  WFAttachmentPolicy::uploadAttchmentFile(crashReport(), done.block());
  ASSERT_TRUE(done.waitForCall());
  EXPECT_EQ(game_.waitForResults(1).back().second, 40);
  ASSERT_EQ(zips().size(), 1u);

  WFAttachmentPolicy::processZMOReuplad(1);  // still crashed
  // The crash flag is still set, so the call returned before it looked at the folder.
  EXPECT_EQ(zips().size(), 1u);

  // The next launch, on wifi.
  wf_crashed.store(false);
  WFRuntimeEnvironmentInfo::sharedInfo().setNetworkAPN("wifi");
  WFAttachmentPolicy::processZMOReuplad(1);
  // The game is not told about a re-upload, so the test polls the folder. The zip is removed only
  // after the store accepted it, so an empty folder means the object must be there.
  EXPECT_TRUE(eventually([&] { return zips().empty(); }));
  EXPECT_TRUE(store_->object(objectFor(kReportId)));
  EXPECT_EQ(game_.resultsNow().size(), 1u) << "a re-upload tells the game nothing";
}

// n = 2 with 30 zips, a stray file and a folder: the strays go, the 2
// newest are picked, the 20 next newest stay, the 8 oldest are removed.
TEST_F(AttachmentPolicyTest, Reupload_PicksNewestAndTrimsFolder) {
  const std::string folder = zmoFolder();
  std::vector<std::string> names;
  // The names start with ascending seconds, so names[0] is the oldest zip and names[29] the
  // newest.
  for (int i = 0; i < 30; ++i) {
    names.push_back(std::to_string(1700000000 + i) + "_0a1b2c3d4e5f60718293a4b5c6d7e8f9_app_1a2b3c4d.zip");
    std::ofstream(folder + names.back()) << "zip " << i;
  }
  std::ofstream(folder + "notes.txt") << "stray";
  fs::create_directories(folder + "sub");
  // A zip name inside a folder does not save it: only regular files at the top level count, and
  // the folder goes with its content.
  std::ofstream(folder + "sub/x.zip") << "stray";
  // Refused network: nothing is sent, so the folder shows the trimming alone.
  WFRuntimeEnvironmentInfo::sharedInfo().setNetworkAPN("XG");
  config_->setZmoUploadNetworkType(1);
  WFAttachmentPolicy::processZMOReuplad(2);
  // 2 picked and 20 more make 22 zips, indexes 8 to 29. Comparing the whole listing also proves
  // that the strays are gone.
  std::vector<std::string> expected(names.begin() + 8, names.end());
  EXPECT_EQ(zips(), expected);
  const WFValue saved = platform::UserDefaults::standard().objectForKey(WFZMOTimeStatisticsKey);
  ASSERT_TRUE(saved.is_object());
  // The key is made of the record's type, 1 for a re-upload, a dash and the zip's file name.
  EXPECT_TRUE(saved.contains("1-" + names[29]));
  EXPECT_TRUE(saved.contains("1-" + names[28]));
  // Only the picked zips get a record; the 20 others that stay have none.
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved["1-" + names[29]].value("network_type", ""), "XG");
}

// User-error attachments: at most one per interval, unlimited in debug mode.
TEST_F(AttachmentPolicyTest, ErrorAttachment_AtMostOncePerInterval) {
  config_->setEnableErrorUploadAttachment(true);
  config_->setErrorUploadAttachmentInterval(60);
  // wf_crashed stays unset throughout this test, because a user error needs no crash.
  WFAttachmentReport r;
  r.kind = WFAttachmentReportKind::UserError;
  r.isCrashed = true;
  r.expuid = kReportId;
  r.attachmentPath = attachment_;
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  // Against the interval of 60, 59 seconds are too few and 60 just enough, while debug mode lets
  // even 0 through.
  struct Case {
    bool debug;
    int32_t secondsSinceLast;
    bool uploads;
  } cases[] = {{false, 59, false}, {false, 60, true}, {true, 0, true}};
  size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondsSinceLast);
    config_->setDebugMode(c.debug);
    config_->setLastErrorUploadAttachmentTime(now - c.secondsSinceLast);
    WFAttachmentPolicy::uploadAttchmentFileForError(r);
    if (c.uploads) {
      ++uploads;
      // The policy reads the clock itself, so its time may be later than `now`.
      EXPECT_GE(config_->lastErrorUploadAttachmentTime(), now);
      ASSERT_EQ(game_.waitForResults(uploads).size(), uploads);
      EXPECT_EQ(game_.resultsNow().back().second, 0);
    } else {
      // A refused attachment must leave the time alone; otherwise frequent errors would keep
      // pushing the next upload away.
      EXPECT_EQ(config_->lastErrorUploadAttachmentTime(), now - c.secondsSinceLast);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(game_.resultsNow().size(), uploads);
  EXPECT_EQ(game_.askedTypes.size(), 0u) << "the game is not asked for a path for errors";
}

// The unexpected-exit report's entry: the files under the record's id.
TEST_F(AttachmentPolicyTest, UploadChain_FilesUnderTheReportId) {
  const std::string id = "9F8E7D6C-5B4A-3928-1706-F5E4D3C2B1A0";
  Completion done;
  // The chain makes no crash check of its own, so it uploads here with wf_crashed unset.
  WFAttachmentPolicy::uploadAttchmentFile(done.block(), id, attachment_, std::nullopt, 0, 0);
  ASSERT_TRUE(done.waitForCall());
  EXPECT_TRUE(store_->object(objectFor(id)));
  Completion none;
  // An empty screenshot counts as none, so with an empty path nothing is left to do and the
  // completion has run when the call returns.
  WFAttachmentPolicy::uploadAttchmentFile(none.block(), id, "", std::string(), 0, 0);
  EXPECT_EQ(none.calls->load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.calls->load(), 1);
}

// What a strategy may name: regular files of the game's own, links and ".."
// resolved.
TEST_F(AttachmentPolicyTest, SingleUploadPaths_OnlyTheGamesOwnRegularFiles) {
  const std::string data = platform::applicationSupportDirectory();
  const std::string outside = dir_.path() + "/private.txt";  // the home folder
  // The file exists, so its refusal below comes from where it lies and not from its absence.
  std::ofstream(outside) << "private";
  const std::string gameSet = dir_.path() + "/game-set.log";
  std::ofstream(gameSet) << "set by the game";
  // Allows one file outside the data folder by name, while private.txt beside it stays refused.
  config_->setOomAttchmentFilePath(gameSet);
  // The pipe exists inside the data folder, so only the regular-file test can refuse it.
  ASSERT_EQ(::mkfifo((data + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(outside, data + "/link-out");
  fs::create_directories(data + "/folder");
  const std::string sdkFile = data + "/com.wrenfall.wrenfall/sdk.txt";
  fs::create_directories(data + "/com.wrenfall.wrenfall");
  std::ofstream(sdkFile) << "sdk";
  // The path used below begins with the data folder's text but leads out of it; comparing without
  // resolving would let it through.
  std::ofstream(data + "/../escaped.txt") << "beside the data folder";
  struct Case {
    std::string path;
    std::vector<std::string> allowed;
  } cases[] = {
      {attachment_, {attachment_}},
      {sdkFile, {sdkFile}},
      {gameSet, {gameSet}},
      {"private.txt", {}},  // relative to the home folder
      {outside, {}},
      {"/etc/passwd", {}},
      {data + "/../escaped.txt", {}},
      {data + "/link-out", {}},
      {data + "/pipe", {}},
      {data + "/folder", {}},
      {data + "/missing.txt", {}},
      {outside + "|" + attachment_, {attachment_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The function returns resolved paths and the rows hold them as written, so the fixture's
    // folder must itself be free of links.
    EXPECT_EQ(WFAttachmentPolicy::allowedSingleUploadPaths(c.path), c.allowed);
  }
}

TEST(AttachmentPolicy, SingleUploadDoneList_KeepsTheNewest) {
  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("id" + std::to_string(i));
    return out;
  };
  // 19 ids are within the limit and stay whole, 20 lose the first 5 and 40 the first 25, which
  // leaves 15 in both cases.
  EXPECT_EQ(WFAttachmentPolicy::trimmedSingleUploadDoneList(ids(0, 19)), ids(0, 19));
  EXPECT_EQ(WFAttachmentPolicy::trimmedSingleUploadDoneList(ids(0, 20)), ids(5, 20));
  EXPECT_EQ(WFAttachmentPolicy::trimmedSingleUploadDoneList(ids(0, 40)), ids(25, 40));
}

// The server orders a file: outside the allowed set nothing goes and the
// chance stays; an allowed file goes once and is remembered.
TEST_F(AttachmentPolicyTest, SingleUpload_RefusedPathThenAllowedFileOnce) {
  auto strategy = [](const std::string& path) {
    WFPBMvtStrategy s;
    auto& m = *s.mutable_valuemap();
    m["IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_APP_ID"] = kAppId;
    // The object path expected below is built from this version and not from the bundle's.
    m["IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_APP_VERSION"] = "2.0.0";
    m["IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_EXP_UID"] = kReportId;
    m["IOS_KEY_SINGLE_CRASH_UPLOAD_ATTACHMENT_PATH"] = path;
    return s;
  };
  std::vector<std::string> old;
  // Twenty ids are one more than the limit, so the accepted order also has to trim the stored
  // list.
  for (int i = 0; i < 20; ++i) old.push_back("old" + std::to_string(i));
  WFValue list = WFValue::array();
  for (const auto& id : old) list.push_back(id);
  platform::UserDefaults::standard().setObject(list, WFZMOSingleExpUidArrayKey);

  std::ofstream(dir_.path() + "/secret.txt") << "private";
  WFAttachmentPolicy::processZMOSingleUploadWithStrategy(strategy("secret.txt"));
  WFAttachmentPolicy::processZMOSingleUploadWithStrategy(strategy("/etc/passwd"));
  // Work on the queue needs time to reach the store; an immediate check would pass even if a
  // refused path had been queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(store_->requests().empty());

  WFAttachmentPolicy::processZMOSingleUploadWithStrategy(strategy(attachment_));
  const std::string object = "/0a1b2c3d4e5f6071/policyapp/" + wfzmo_md5("2.0.0").substr(0, 8) + ".zip";
  ASSERT_TRUE(eventually([&] { return store_->object(object).has_value(); }));
  // The ids old0 to old4 are trimmed before the upload and the new id is appended after it, which
  // makes 16.
  std::vector<std::string> expected(old.begin() + 5, old.end());
  expected.push_back(kReportId);
  // The id is written once the upload has succeeded, so the list can lag behind the object seen
  // above.
  ASSERT_TRUE(eventually([&] {
    return platform::UserDefaults::standard().objectForKey(WFZMOSingleExpUidArrayKey) == WFValue(expected);
  }));
  // One per process.
  WFAttachmentPolicy::processZMOSingleUploadWithStrategy(strategy(attachment_));
  // Both the process flag and the done list stand against this repeated order; the pause lets a
  // wrong second upload reach the store before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(store_->count(wf_test::ObjectStore::Step::Put), 1u);
}

}  // namespace
