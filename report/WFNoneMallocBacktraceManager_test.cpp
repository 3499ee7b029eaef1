/*
 * Checks the parsing, conversion, storage and upload of left-over backtrace files. Hand-built
 * dumps first go straight into the two static functions, text to value and bytes to record, with
 * no disk or network. The fixture tests then put such files into the real backtrace folder, let
 * the process-wide manager convert them, and look at the requests a local server received and at
 * what stays on disk. Manager, store and folder are shared by the fixture tests, so SetUp resets
 * them and TearDown drains the file queue. One test also starts this program again as a child that
 * really crashes, then plays the next launch on the file it left.
 */
#include "report/WFNoneMallocBacktraceManager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crash/WFTextBacktraceWriter.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "foundation/WFBundle.h"
#include "foundation/WFConstants.h"
#include "foundation/WFLogger.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFStorager.h"
#include "foundation/testing/fake_report_settings.h"
#include "platform/paths.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/program_data_dir.h"
#include "platform/testing/test_latch.h"
#include "platform/user_defaults.h"
#include "report/WFNetworkAPI.h"
#include "tests/support/child_process.h"
#include "tests/support/collection_server.h"

using platform::testing::LogCapture;

namespace {

namespace fs = std::filesystem;
using platform::testing::waitUntil;

// The store and the backtrace folder are process-wide: one data folder per program.
const auto* const kDataFolder = platform::testing::addProgramDataDir(
    platform::testing::ProgramDataDir::kRemoveAtEnd);

// A crash dump as the crash writer leaves it: two threads, the second one
// crashed, and two images of which only the first holds a frame.
const char kCrashDump[] =
    "ExceptionUUID:EXP-42\n"
    "AppID:app-1\n"
    "AppVersion:2.0.1\n"
    "UserId:player-9\n"
    "AppLaunchTime:1700000000123\n"
    "AppCrashTime:1700000100456\n"
    "SignalNo:11\n"
    "SignalCode:1\n"
    "SignalAddress:0x0000000000000010\n"
    "\n"
    "thread:0 name:main \n"
    "0x0000000000401010\n"
    "0x0000000000000000\n"
    "0x0\n"
    "thread:1 name:render triggered\n"
    "0x0000000000401234\n"
    "0x0000000000900000\n"
    "\n"
    "game 0123456789abcdef0123456789abcdef 0x0000000000400000 0x0000000000402fff x86_64\n"
    "libc.so.6 fedcba9876543210fedcba9876543210 0x00007f0000000000 0x00007f00001fffff x86_64\n"
    "\n"
    "EOF";

// With no SignalNo header this dump becomes a "143" record, while kCrashDump becomes a "100" one.
// Tests that use both dumps tell by the type which file a record came from.
const char kStuckDump[] =
    "ExceptionUUID:EXP-7\n"
    "AppLaunchTime:1\n"
    "AppCrashTime:2\n"
    "ExpName:Stuck\n"
    "ExpMsg:no progress\n"
    "\n"
    "thread:0 name:main triggered\n"
    "0x0000000000401010\n"
    "\n"
    "game 0123456789abcdef0123456789abcdef 0x0000000000400000 0x0000000000402fff x86_64\n"
    "\nEOF";

// The file: the writer's 40-byte header (magic, active size) and the text.
std::string fileBytes(const std::string& text, std::optional<uint32_t> activeSize = std::nullopt,
                      uint32_t magic = 0xFFEECCBB) {
  // The header stays zero apart from its first two 32-bit fields. By default the active size
  // counts header and text, so the 19 characters of "AppCrashTime:1\n\nEOF" give 59. A test passes
  // its own value to make the header disagree with the bytes that follow.
  std::string bytes(40, '\0');
  uint32_t active = activeSize.value_or(static_cast<uint32_t>(40 + text.size()));
  std::memcpy(bytes.data(), &magic, 4);
  std::memcpy(bytes.data() + 4, &active, 4);
  return bytes + text;
}

WFValue parse(std::string_view text) { return WFNoneMallocBacktraceManager::parseCrashReportFromString(text); }

// ---- parser ----------------------------------------------------------------------

TEST(TextBacktraceParser, CrashDump_HeadersThreadsAndImages) {
  WFValue r = parse(kCrashDump);
  EXPECT_EQ(r["headers"]["SignalNo"], "11");
  EXPECT_EQ(r["headers"]["SignalAddress"], "0x0000000000000010");
  EXPECT_EQ(r["headers"]["UserId"], "player-9");
  ASSERT_EQ(r["threads"].size(), 2u);
  EXPECT_EQ(r["threads"][0]["id"], "0");
  EXPECT_EQ(r["threads"][0]["name"], "main");
  // A thread that did not crash has no "triggered" key at all. A reader must test for the key and
  // not expect a false value.
  EXPECT_FALSE(r["threads"][0].contains("triggered"));
  // "0x0" is below the 10-character minimum of an address.
  EXPECT_EQ(r["threads"][0]["stack"], WFValue({"0x0000000000401010", "0x0000000000000000"}));
  EXPECT_EQ(r["threads"][1]["triggered"], true);
  ASSERT_EQ(r["binary_images"].size(), 2u);
  EXPECT_EQ(r["binary_images"][1],
            WFValue({{"image_name", "libc.so.6"},
                     {"uuid", "fedcba9876543210fedcba9876543210"},
                     {"load_address_start", "0x00007f0000000000"},
                     {"load_address_end", "0x00007f00001fffff"},
                     {"arch", "x86_64"}}));
}

TEST(TextBacktraceParser, OddTexts) {
  // Each case hands its parsed value to its own check, because the cases look at different parts
  // of the result.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const WFValue&)> check;
  };
  const std::vector<Case> cases = {
      {"empty text gives no keys", "", [](const WFValue& r) { EXPECT_TRUE(r.empty()); }},
      {"no empty line after the headers: only headers", "A:1\nB: two \nthread:0 name:x\n0x0000000000401010",
       [](const WFValue& r) {
         // The value is trimmed on both sides: "B: two " has a blank before and after the word.
         EXPECT_EQ(r["headers"]["B"], "two");
         // A header line is split at its first colon, so "thread:0 name:x" becomes key "thread"
         // with the rest as its value, later colon included. It is the empty line that switches
         // the parser from headers to threads.
         EXPECT_EQ(r["headers"]["thread"], "0 name:x");
         EXPECT_TRUE(r["threads"].empty());
       }},
      {"a later header replaces an earlier one", "K:1\nK:2\nno colon\n\n",
       [](const WFValue& r) {
         // Comparing the whole object proves two things at once: the second K won, and the line
         // without a colon added no key.
         EXPECT_EQ(r["headers"], WFValue({{"K", "2"}}));
       }},
      {"stuck dump without name and message", "AppCrashTime:2\n\nthread:0 name:m \n0x0000000000401010\n\nEOF",
       [](const WFValue& r) {
         // The empty line after the frame closes the thread section and EOF follows directly, so a
         // dump without images still gives its threads.
         ASSERT_EQ(r["threads"].size(), 1u);
         EXPECT_EQ(r["threads"][0]["stack"].size(), 1u);
       }},
      {"thread line with one word gets no frames", "A:1\n\nthread:0\n0x0000000000401010\nthread:1 name:b\n",
       [](const WFValue& r) {
         ASSERT_EQ(r["threads"].size(), 2u);
         // The short line still takes a place in the list, but as an empty entry, and the address
         // below it is dropped. The next thread line is read normally, so indexes keep matching
         // the order in the file.
         EXPECT_TRUE(r["threads"][0].empty());
         EXPECT_EQ(r["threads"][1]["name"], "b");
       }},
      {"a lone line ends the threads; later ones are no images", "A:1\n\nthread:0 name:a\ntriggered\n"
       "thread:1 name:b\n0x0000000000401010\n",
       [](const WFValue& r) {
         // "triggered" on a line of its own is neither a thread line nor an address, so the
         // section ends there. Thread 1 and its frame then fall where images are expected and fit
         // no image line either.
         EXPECT_EQ(r["threads"].size(), 1u);
         EXPECT_TRUE(r["binary_images"].empty());
       }},
      {"text after EOF is not read", "A:1\nEOF\nB:2\n",
       [](const WFValue& r) { EXPECT_FALSE(r["headers"].contains("B")); }},
      {"tabs and blanks around lines", "\tA:1 \n \n\tthread:3 name:t triggered \t\n  0x0000000000401010\t\n",
       [](const WFValue& r) {
         // The line holding a single blank counts as the empty line after the headers. Without
         // trimming, the tab before "thread:" and the blanks before the address would hide both
         // lines.
         ASSERT_EQ(r["threads"].size(), 1u);
         EXPECT_EQ(r["threads"][0]["id"], "3");
         EXPECT_EQ(r["threads"][0]["stack"].size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse(c.text));
  }
}

// ---- the record of a file ------------------------------------------------------------

TEST(TextBacktraceRecord, FilesWithoutADump_GiveNoRecord) {
  const std::string text = "AppCrashTime:1\n\nEOF";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks one condition. The size of 12 matters because it is below the header's own
  // 40 bytes: in unsigned 32-bit arithmetic 12 - 40 would wrap to 4294967268, so it must be
  // refused before it serves as a text length. The wrong magic differs from the right one in a
  // single bit.
  const Case cases[] = {
      {"nothing", ""},
      {"header only", fileBytes("")},
      {"active size 40", fileBytes(text, 40)},
      {"active size below 40", fileBytes(text, 12)},
      {"another magic", fileBytes(text, std::nullopt, 0xFFEECCBA)},
      {"shorter than a header", std::string(39, 'x')},
  };
  for (const Case& c : cases) {
    // Both modes must refuse the same files. Raw mode does not read the text, yet it still has to
    // check the header, or empty files would go out as attachments.
    for (bool localParse : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (localParse ? ", parsed" : ", raw"));
      EXPECT_EQ(WFNoneMallocBacktraceManager::recordFromBacktraceFile(c.bytes, localParse), nullptr);
    }
  }
}

TEST(TextBacktraceRecord, Raw_TheWholeFileAsOneAttachment) {
  // A dump cut short by the process's death: the unused mapped tail goes too.
  std::string bytes = fileBytes(kCrashDump) + std::string(4096, '\0');
  auto r = WFNoneMallocBacktraceManager::recordFromBacktraceFile(bytes, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type(), "144");
  ASSERT_EQ(r->attaches_size(), 1);
  EXPECT_EQ(r->attaches(0).type(), 11);
  EXPECT_EQ(r->attaches(0).filename(), "NoneMallocBacktrace.tessel");
  // The attachment equals the input byte for byte, with the 40-byte header and the 4096 zero bytes
  // past the active size. Raw mode checks the active size but does not cut the file to it.
  EXPECT_EQ(r->attaches(0).data(), bytes);
  // The text is not parsed in this mode, so name, stack and exception id stay empty although the
  // dump has an ExceptionUUID line. A generated id does not take its place either, unlike in a
  // parsed record.
  EXPECT_TRUE(r->expname().empty());
  EXPECT_TRUE(r->callstack().empty());
  EXPECT_TRUE(r->expuid().empty());
  EXPECT_EQ(r->libinfos_size(), 0);
}

TEST(TextBacktraceRecord, Parsed_CrashFramesResolvedAgainstTheListedImages) {
  auto r = WFNoneMallocBacktraceManager::recordFromBacktraceFile(fileBytes(kCrashDump), true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type(), "100");
  // The name is derived from the number in the SignalNo header: 11 is SIGSEGV on Linux.
  EXPECT_EQ(r->expname(), "SIGSEGV");
  EXPECT_EQ(r->expaddr(), "0x0000000000000010");
  EXPECT_EQ(r->expuid(), "EXP-42");
  EXPECT_EQ(r->crashtime(), 1700000100456);
  // The crashed thread: inside "game" 0x234 from its start; outside every image.
  EXPECT_EQ(r->callstack(),
            "0 game 0x0000000000401234 0x400000 + 4660\n"
            "1 unknown 0x0000000000900000 0x0 + 9437184\n");
  ASSERT_EQ(r->allstacks_size(), 2);
  // Each frame reads index, image, address, image start and decimal distance: 0x401010 - 0x400000
  // = 0x1010 = 4112. A frame outside the images counts from 0x0, so its distance is the address
  // itself. These per-thread stacks, keyed by thread id, have no line break at the end, whereas
  // callstack has one.
  EXPECT_EQ(r->allstacks().at("0"),
            "0 game 0x0000000000401010 0x400000 + 4112\n"
            "1 unknown 0x0000000000000000 0x0 + 0");
  // Only the image that holds a frame.
  ASSERT_EQ(r->libinfos_size(), 1);
  EXPECT_EQ(r->libinfos(0).name(), "game");
  EXPECT_EQ(r->libinfos(0).uuid(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r->libinfos(0).arch(), "x86_64");
  // The file pads addresses to 16 digits, but the record carries them without leading zeros, for
  // the start here and for the end under A39.
  EXPECT_EQ(r->libinfos(0).baseaddr(), "0x400000");
  EXPECT_EQ(r->libinfos(0).valuemap().at("A39"), "0x402fff");
  EXPECT_EQ(r->valuemap().at("A18"), "1700000000123");
  EXPECT_EQ(r->valuemap().at("A23"), "2.0.1");
  EXPECT_EQ(r->attaches_size(), 0);
}

// An image listed again under the name of one that holds a frame goes with
// it; the server has always had no end address from it where its end did not
// read, and both addresses unpadded.
TEST(TextBacktraceRecord, Parsed_ImageWhoseEndDoesNotRead_NoEndAddress) {
  // The frame 0x401010 lies in the first image, which ends at 0x402fff. The second starts at
  // 0x500000, above the frame, so it cannot hold the frame itself and can come along through its
  // name alone.
  const std::string dump =
      "SignalNo:11\n\nthread:0 name:main triggered\n0x0000000000401010\n\n"
      "game 0123456789abcdef0123456789abcdef 0x0000000000400000 0x0000000000402fff x86_64\n"
      "game 0123456789abcdef0123456789abcdef 0x0000000000500000 zz x86_64\nEOF";
  auto r = WFNoneMallocBacktraceManager::recordFromBacktraceFile(fileBytes(dump), true);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->libinfos_size(), 2);
  EXPECT_EQ(r->libinfos(0).valuemap().at("A39"), "0x402fff");
  EXPECT_EQ(r->libinfos(1).name(), "game");
  EXPECT_EQ(r->libinfos(1).baseaddr(), "0x500000");
  // An end address that cannot be read leaves its key out altogether, so the map is empty and does
  // not hold a blank A39.
  EXPECT_TRUE(r->libinfos(1).valuemap().empty());
}

TEST(TextBacktraceRecord, Parsed_StuckDumpAndOddThreads) {
  auto stuck = WFNoneMallocBacktraceManager::recordFromBacktraceFile(fileBytes(kStuckDump), true);
  ASSERT_NE(stuck, nullptr);
  // The type follows from the missing SignalNo header. Name and message then come from the ExpName
  // and ExpMsg lines, and the address stays empty because the dump has no SignalAddress.
  EXPECT_EQ(stuck->type(), "143");
  EXPECT_EQ(stuck->expname(), "Stuck");
  EXPECT_EQ(stuck->expmessage(), "no progress");
  EXPECT_TRUE(stuck->expaddr().empty());

  // Two threads with one id: the later one stays. No crashed mark: the first
  // thread's stack. No uuid header: a new one.
  const std::string twins =
      "AppCrashTime:5\n\nthread:4 name:a \n0x0000000000401000\nthread:4 name:b \n0x0000000000401001\n"
      "0x0000000000401002\n\nimg 0123456789abcdef0123456789abcdef zz 0x0000000000402fff x86_64\nEOF";
  auto r = WFNoneMallocBacktraceManager::recordFromBacktraceFile(fileBytes(twins), true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type(), "143");
  ASSERT_EQ(r->allstacks_size(), 1);
  // The start of "img" is "zz", so the image is ignored and both frames are unknown, counted from
  // 0x0: 0x401001 is 4198401 in decimal.
  EXPECT_EQ(r->allstacks().at("4"), "0 unknown 0x0000000000401001 0x0 + 4198401\n1 unknown 0x0000000000401002 0x0 + 4198402");
  // The fallback takes the first thread in file order, not what is left in the map by id. The
  // stack of "a" is shown here (0x401000) although "b" replaced it under id 4.
  EXPECT_EQ(r->callstack(), "0 unknown 0x0000000000401000 0x0 + 4198400\n");
  EXPECT_FALSE(r->expuid().empty());
  EXPECT_EQ(r->libinfos_size(), 0) << "an image whose start does not read takes no part";

  // Text that is no UTF-8 reads as empty: a record all the same.
  auto broken = WFNoneMallocBacktraceManager::recordFromBacktraceFile(fileBytes("SignalNo:11\n\xff\xfe\n"), true);
  ASSERT_NE(broken, nullptr);
  // The first line does say SignalNo:11, which would give "100" if it were read. The "143" shows
  // that one bad byte sequence drops the whole text, not just its own line.
  EXPECT_EQ(broken->type(), "143");
}

// ---- scan, persistence and upload against the local collection server ----------------

// The allocation logger as the conversion finds it: a class of that name
// that tells where its file is.
class WFAllocLoggerManager : public platform::objc::Object, public WFAllocLogFile {
 public:
  // The process id keeps test programs that run at the same time apart. The path depends on
  // nothing inside the object, so a fresh instance names the same file as the one the conversion
  // creates.
  std::string allocLogerPath() override { return platform::temporaryDirectory() + "/wf-tb-alloc-" + std::to_string(getpid()) + ".tessel"; }
};
WF_REGISTER_CLASS(WFAllocLoggerManager, [] { return std::make_shared<WFAllocLoggerManager>(); });

// Gives each test an empty store and folder and a server of its own, since the manager, the store
// and the folder outlive a single test.
class NoneMallocBacktraceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    // Clearing must come before the saves below, or it would wipe the app id, server address and
    // user id again.
    store().clearKeyValueCache();
    store().clearKeyValueStorage();
    store().saveValue(std::string("app-text-backtrace-test"), WFTemporaryValueAppId);
    store().saveValue(server_.url(), WFCrashRequestURL);
    store().saveValue(std::string("player-7"), WFTemporaryValueUserId);
    config_ = std::make_shared<WFSDKConfig>();
    settings_->setConfig(config_);
    std::error_code ec;
    // The overloads with an error code are used because these folders and files often do not exist
    // yet. That must not throw or fail the test.
    fs::remove_all(folder(), ec);
    // Removes a package an earlier test left behind. Otherwise it would be loaded as history and
    // the record counts would be too high.
    fs::remove_all(store().folderPathForPersistenceType(15), ec);
    fs::remove(allocLoggerPath(), ec);
    // The flag lives in the shared manager and some tests turn it off, so it is set again for each
    // test.
    manager().setLocalParse(true);
  }
  void TearDown() override {
    server_.stop();
    // Stores and deletes still waiting on the file queue must finish here, or they could run after
    // the next SetUp has cleared the folders.
    store().waitUntilFileQueueAllOperationsAreFinished();
  }
  static WFStorager& store() { return WFStorager::sharedInstance(); }
  static WFNoneMallocBacktraceManager& manager() { return WFNoneMallocBacktraceManager::sharedManager(); }
  static std::string folder() { return wf_mallocBlockBacktraceRootDir(); }
  static std::string allocLoggerPath() { return WFAllocLoggerManager().allocLogerPath(); }
  static std::string writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The bytes are on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string dumpFile(const std::string& name, const std::string& text = kCrashDump) {
    return writeFile(folder() + "/" + name, fileBytes(text));
  }
  // The package as it is on disk now, or null when none is stored. Package writes run on the
  // store's queue, so the queue is drained before the fetch.
  std::shared_ptr<WFPBExceptionUploadPackage> storedPackage() {
    store().waitUntilFileQueueAllOperationsAreFinished();
    WFStoreObject o = store().fetchObjWithKey(WFMallocBlockPersistenceKey, WFMallocBlockPersistenceType);
    // Returns a copy, so the result does not depend on the local store object, which ends with
    // this function.
    if (auto m = o.messageAs<WFPBExceptionUploadPackage>()) return std::make_shared<WFPBExceptionUploadPackage>(*m);
    return nullptr;
  }
  wftest::CollectionServer server_;
  wf_testing::ScopedReportSettings settings_;
  // Kept by the fixture as well as by the settings, so a test can reset and read the clock offset
  // that the manager changes.
  std::shared_ptr<WFSDKConfig> config_;
};

TEST_F(NoneMallocBacktraceManagerTest, Scan_OnlyTheNewestFileIsConverted) {
  std::string older = dumpFile("backtrace_100_a.tessel");
  std::string newer = dumpFile("backtrace_200_b.tessel", kStuckDump);
  // This file is written last and its name sorts after the others, so neither age nor order would
  // rule it out. What does is the missing "backtrace_" at the start of its name.
  writeFile(folder() + "/other.tessel", fileBytes(kCrashDump));
  std::vector<std::string> paths;
  auto records = manager().loadLocalBacktraceMmapFilesToBExceptionUploadsMmapFiles(&paths);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  // The older file and other.tessel both hold the crash dump and would give "100". The "143"
  // therefore shows that the newer file was the one converted.
  EXPECT_EQ(records->front().type(), "143");
  EXPECT_EQ(paths, std::vector<std::string>{newer});
  // A pass takes one file, so the older one waits for a later pass.
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer)) << "deleted only once its package is stored";
}

TEST_F(NoneMallocBacktraceManagerTest, Scan_AFileWithoutADumpIsDeleted) {
  // Looks like a file that was opened and mapped but received no text: the header claims 40 bytes
  // and the rest is zeros.
  std::string empty = writeFile(folder() + "/backtrace_300_c.tessel", fileBytes("", 40) + std::string(4096, '\0'));
  std::vector<std::string> paths = {"untouched"};
  EXPECT_FALSE(manager().loadLocalBacktraceMmapFilesToBExceptionUploadsMmapFiles(&paths).has_value());
  // The list is emptied because the file is already gone, which leaves the caller no path to
  // delete.
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(fs::exists(empty));

  // No folder, or nothing in it: the paths stay as they were.
  paths = {"untouched"};
  // The folder still exists here, but the call above removed its only file. With nothing found,
  // the list is not touched, unlike in the case before.
  EXPECT_FALSE(manager().loadLocalBacktraceMmapFilesToBExceptionUploadsMmapFiles(&paths).has_value());
  EXPECT_EQ(paths, std::vector<std::string>{"untouched"});
}

TEST_F(NoneMallocBacktraceManagerTest, CompleteRecord_ThisLaunchsEnvironmentAndLogs) {
  store().useUserKVMmapPersistValue(WFStoreObject(WFValue{{"level", "3"}}), WFTemporaryValueUserKeyValue);
  store().saveValue(std::string("scene-2"), WFTemporaryValueUserSceneTag);
  std::string path = dumpFile("backtrace_1_x.tessel");

  struct Case {
    const char* name;
    uint32_t reserve1;
    bool attached;
  };
  for (const Case& c : {Case{"allocation log with records", 3, true}, Case{"allocation log empty", 0, false}}) {
    SCOPED_TRACE(c.name);
    // The log has 140 bytes, 40 of header and 100 of text, but an active size of 60. A correct
    // attachment is thus the header and the first 20 letters.
    std::string log = fileBytes(std::string(100, 'a'), 60);
    // Overwrites the 32-bit field at byte 32 of the header. When it is 0 the log is left out, even
    // though the active size still claims 20 bytes of content.
    std::memcpy(log.data() + 32, &c.reserve1, 4);
    writeFile(allocLoggerPath(), log);
    // Building a record leaves the backtrace file in place, which is why one file serves both
    // rounds.
    auto r = manager().buildFirstUnexpectWithPath(path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type(), "100");
    // The user comes from this launch's store. The dump itself names "player-9".
    EXPECT_EQ(r->userid(), "player-7");
    EXPECT_EQ(r->session().sessionid(), "123");
    EXPECT_EQ(r->appinfo().name(), WFBundle::sharedInstance().name());
    const auto& map = r->valuemap();
    EXPECT_EQ(map.at("A29"), "true");
    EXPECT_EQ(map.at("A18"), "1700000000123") << "the start time of the run that crashed";
    EXPECT_EQ(map.at("A23"), WFBundle::sharedInstance().fullVersion()) << "this launch's version";
    EXPECT_EQ(map.count("G05"), 1u);
    EXPECT_EQ(map.at("C06"), "scene-2");
    EXPECT_EQ(map.at("level"), "3");
    EXPECT_EQ(map.count("engine_version"), 0u);
    // Other attachments may be present as well, so the log is looked up by its file name and not
    // by position or count.
    bool found = false;
    for (const auto& a : r->attaches()) {
      if (a.filename() == "AllocLogger.tessel") {
        found = true;
        EXPECT_EQ(a.data().size(), 60u) << "cut to its active size";
      }
    }
    EXPECT_EQ(found, c.attached);
  }
}

// The country, the other SDKs and a stored scene tag are sent even when
// empty; only a tag never stored is left out.
TEST_F(NoneMallocBacktraceManagerTest, CompleteRecord_EmptyRowsAreSentEmpty) {
  const char* oldLocale = std::getenv("LC_ALL");
  // The value is copied into a string because the setenv calls below may invalidate the pointer
  // that getenv returned.
  const std::optional<std::string> savedLocale = oldLocale ? std::optional<std::string>(oldLocale) : std::nullopt;
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  std::string path = dumpFile("backtrace_1_y.tessel");

  struct Case {
    const char* name;
    const char* locale;
    WFValue sdkInfos;  // null: none stored
    std::optional<std::string> tag;  // nullopt: none stored
    std::string country, sdkInfo;
  };
  // "eo" names a language without a territory, so the country is empty, while "sv_SE.UTF-8" gives
  // "SE". Each SDK is written as "[name,version] " with a blank after it, including the last one.
  const Case cases[] = {
      {"all empty", "eo", WFValue(), std::string(), "", ""},
      {"all given", "sv_SE.UTF-8", WFValue{{"AcmeSDK", "1.0"}}, std::string("scene-3"), "SE", "[AcmeSDK,1.0] "},
      {"no tag stored", "eo", WFValue(), std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("LC_ALL", c.locale, 1);
    if (c.sdkInfos.is_null()) {
      defaults.removeObjectForKey("WrenfallSdkInfos");
    } else {
      defaults.setObject(c.sdkInfos, "WrenfallSdkInfos");
    }
    if (c.tag) {
      store().saveValue(*c.tag, WFTemporaryValueUserSceneTag);
    } else {
      // Saving null removes the tag. Without this the last case would still see "scene-3" from the
      // case before it.
      store().saveValue(nullptr, WFTemporaryValueUserSceneTag);
    }
    auto r = manager().buildFirstUnexpectWithPath(path);
    ASSERT_NE(r, nullptr);
    // Keeps a missing row apart from an empty one: nullopt means the key is not in the map. The
    // comparisons with "" below therefore fail when a row is left out.
    auto row = [&r](const char* key) -> std::optional<std::string> {
      auto it = r->valuemap().find(key);
      return it == r->valuemap().end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(row("A17"), c.country);
    EXPECT_EQ(row("WF_SDK_INFO"), c.sdkInfo);
    EXPECT_EQ(row("C06"), c.tag);
  }
  defaults.removeObjectForKey("WrenfallSdkInfos");
  // The locale belongs to the whole process, so later tests must find it as it was, including the
  // case where it was not set at all.
  if (savedLocale) setenv("LC_ALL", savedLocale->c_str(), 1); else unsetenv("LC_ALL");
}

TEST_F(NoneMallocBacktraceManagerTest, Upload_ConvertedFileGoesOutAndIsRemovedAfterAcceptance) {
  // Nothing stored, nothing found: nothing sent.
  manager().reportMallocBlockBacktrace();
  // The persist completion runs on the file queue. Draining it first means that an upload started
  // from there would fall inside the short wait below.
  store().waitUntilFileQueueAllOperationsAreFinished();
  EXPECT_FALSE(server_.waitForRequests(1, std::chrono::milliseconds(300)));

  std::string path = dumpFile("backtrace_5_e.tessel");
  manager().reportMallocBlockBacktrace();
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  wftest::ReceivedRequest req = server_.requests().front();
  EXPECT_EQ(req.cmd, 631);
  EXPECT_EQ(req.path, "/");
  EXPECT_EQ(req.params.count("aid"), 1u);
  EXPECT_EQ(req.header("cmd").value_or(""), "631");
  EXPECT_FALSE(req.header("crash").has_value());
  ASSERT_TRUE(req.exceptionPackage.has_value());
  ASSERT_EQ(req.exceptionPackage->list_size(), 1);
  EXPECT_EQ(req.exceptionPackage->list(0).expuid(), "EXP-42");
  // No wait is needed: the file is deleted once the package is stored, and the package is sent
  // after that, so a received request implies the file is gone.
  EXPECT_FALSE(fs::exists(path));
  // This needs polling, because the package is deleted after the answer has reached the client,
  // which is later than the moment the server saw the request.
  ASSERT_TRUE(waitUntil([&] { return storedPackage() == nullptr; })) << "deleted once accepted";
}

TEST_F(NoneMallocBacktraceManagerTest, Upload_RefusedPackageStaysAndGrowsUntilAccepted) {
  server_.setHttpFault(wftest::HttpFault::kStatus500);
  dumpFile("backtrace_6_f.tessel");
  manager().reportMallocBlockBacktrace();
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  // The server counts a request before the client has handled the answer. The pause gives the
  // client time to do so, so a package deleted in spite of the 500 would show up below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stored = storedPackage();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->list_size(), 1);

  // A later launch with one more file: the package carries both.
  dumpFile("backtrace_7_g.tessel", kStuckDump);
  manager().reportMallocBlockBacktrace();
  ASSERT_TRUE(server_.waitForRequests(2, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stored = storedPackage();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->list_size(), 2);

  // No new file, the server answers: the stored package unchanged, then gone.
  server_.setHttpFault(wftest::HttpFault::kNone);
  // There is no new file this time, so the request is caused by the stored package alone.
  manager().reportMallocBlockBacktrace();
  ASSERT_TRUE(server_.waitForRequests(3, std::chrono::seconds(10)));
  ASSERT_EQ(server_.requests()[2].exceptionPackage->list_size(), 2);
  // The stuck dump was converted second and sits at index 1: new records go behind the stored
  // ones.
  EXPECT_EQ(server_.requests()[2].exceptionPackage->list(1).type(), "143");
  ASSERT_TRUE(waitUntil([&] { return storedPackage() == nullptr; }));
}

TEST_F(NoneMallocBacktraceManagerTest, Verification_WhatCountsAsAccepted) {
  wftest::ServerAnswer answer;
  // 2000000000 seconds lies in the year 2033. The factor is widened to 64 bits first, since the
  // product in milliseconds does not fit a 32-bit int.
  answer.serverTimeMs = int64_t{2000000000} * 1000;
  server_.setAnswer(answer);
  const std::string envelope = server_.answerEnvelopeFor(wftest::ReceivedRequest{});
  auto response = [](int64_t status, int64_t length) {
    WFURLResponse r;
    r.statusCode = status;
    r.expectedContentLength = length;
    return r;
  };
  const int64_t n = static_cast<int64_t>(envelope.size());
  struct Case {
    const char* name;
    std::optional<std::string> data;
    std::optional<WFURLResponse> response;
    std::optional<WFError> error;
    bool accepted;
  };
  // Each refused case differs from the accepted one in one respect where it can. "abc" and
  // "garbage!" announce their true lengths, 3 and 8, so the first fails on the minimum size and
  // the second on its content, not on a length mismatch.
  const Case cases[] = {
      {"answer with its length", envelope, response(200, n), std::nullopt, true},
      {"no Content-Length", envelope, response(200, -1), std::nullopt, false},
      {"wrong Content-Length", envelope, response(200, n + 1), std::nullopt, false},
      {"status 500", envelope, response(500, n), std::nullopt, false},
      {"three bytes", std::string("abc"), response(200, 3), std::nullopt, false},
      {"no envelope", std::string("garbage!"), response(200, 8), std::nullopt, false},
      {"no data", std::nullopt, response(200, 0), std::nullopt, false},
      {"no response", envelope, std::nullopt, std::nullopt, false},
      {"transport error", envelope, response(200, n), WFError{"libcurl", 7, "refused"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted answer changes the offset, so it is reset for each case. The value read
    // afterwards then comes from this answer.
    config_->setDelta(0);
    EXPECT_EQ(manager().verificateHttpResultWithResponseData(c.data, c.response, c.error), c.accepted);
    if (c.accepted) {
      EXPECT_GT(config_->delta(), 1000000.0) << "the server's clock is ahead";
    }
  }
}

// A replacement allocator whose lock a thread holds while the process
// crashes: anything in the crash path that allocates would wait for ever.
std::mutex gAllocatorLock;
// Set while the lock is held, and the holder does not let go of it. Once the crashing thread sees
// true, the lock is certainly taken.
std::atomic<bool> gAllocatorParked{false};

// One crashed run, in a child: the dump switch on, this run's file open, a
// thread parked inside the allocator, then a real SIGSEGV whose handler runs
// the crash path's first stage (which writes the file) and ends the child.
// The null write is the point: the undefined-behaviour sanitizer must not
// stop it before the handler sees it.
__attribute__((no_sanitize("undefined"))) void crashedRun() {
  // Ends the process on all its paths, and the exit status tells them apart: 2 when the file could
  // not be created, 0 from the handler, 3 when the null write raised no signal that ended the run.
  g_wf_malloc_block_mmap_dump_enable.store(true);
  if (!WFNoneMallocBacktraceManager::sharedManager().createCrashBacktraceMmap()) _exit(2);
  std::thread([] {
    std::lock_guard<std::mutex> lock(gAllocatorLock);
    // Named before the flag is set, so the name is in place when the crash happens. The parent
    // test searches the dump for it.
    pthread_setname_np(pthread_self(), "wf-allocator");
    gAllocatorParked.store(true);
    // pause returns after a handled signal, hence the loop. Leaving this function would release
    // the lock.
    for (;;) pause();
  }).detach();
  while (!gAllocatorParked.load()) sched_yield();
  struct sigaction sa {};
  // With this flag the system passes the signal information and the register context, both of
  // which the first stage takes.
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = [](int signo, siginfo_t* info, void* context) {
    WFCrashStageOneEnter(signo, info, context);
    // _exit may be called from a signal handler and runs no exit handlers or destructors.
    // Returning instead would repeat the faulting write and raise the signal again.
    _exit(0);
  };
  sigaction(SIGSEGV, &sa, nullptr);
  // The volatile target keeps the compiler from removing the write as having no effect.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  _exit(3);
}

// These two variables both mark a run as the child and carry the parent's data folder. The child
// copies them into HOME and XDG_DATA_HOME, so the file it writes lies where the parent looks.
constexpr const char kCrashedRunHome[] = "WF_CRASHED_RUN_HOME";
constexpr const char kCrashedRunXdg[] = "WF_CRASHED_RUN_XDG_DATA_HOME";

WFMallocBlockBaseInfo crashedRunInfo() {
  WFMallocBlockBaseInfo info;
  info.expuid = "CRASHED-RUN";
  info.appId = "app-1";
  info.appVersion = "3.1";
  info.launchTime = 1700000000000;
  return info;
}

// The crashed run as a program of its own, started (this program again) by
// the test below with its data folder. A child forked from this threaded
// program could start with a lock of the sanitizers' runtime held by a thread
// that did not follow it into the child, and hang before it crashed.
TEST(NoneMallocBacktraceCrashedRun, Child) {
  const char* home = std::getenv(kCrashedRunHome);
  const char* xdg = std::getenv(kCrashedRunXdg);
  // In a normal run of the program neither variable is set, and the test is skipped. Otherwise it
  // would crash the whole test program.
  if (home == nullptr || xdg == nullptr) GTEST_SKIP() << "run by CrashedRun_NextLaunchSendsItsFileAndRemovesIt";
  setenv("HOME", home, 1);
  setenv("XDG_DATA_HOME", xdg, 1);
  wf_testing::ScopedReportSettings settings;
  settings->setConfig(std::make_shared<WFSDKConfig>());
  // Must come before the crashed run, whose file takes its header texts from here. The parent
  // later expects the id "CRASHED-RUN" in the parsed record.
  WFNoneMallocBacktraceManager::sharedManager().setMallocBlockBaseInfo(crashedRunInfo());
  crashedRun();
}

TEST_F(NoneMallocBacktraceManagerTest, CrashedRun_NextLaunchSendsItsFileAndRemovesIt) {
  manager().setMallocBlockBaseInfo(crashedRunInfo());
  for (bool localParse : {true, false}) {
    SCOPED_TRACE(localParse ? "parsed" : "raw");
    // The waits below count from one request, so those of the first round must not remain for the
    // second.
    server_.clearRequests();
    std::error_code ec;
    fs::remove_all(folder(), ec);
    setenv(kCrashedRunHome, std::getenv("HOME"), 1);
    setenv(kCrashedRunXdg, std::getenv("XDG_DATA_HOME"), 1);
    wftest::Child child = wftest::Child::spawn(platform::executablePath(),
                                               {"--gtest_filter=NoneMallocBacktraceCrashedRun.Child"},
                                               std::string(std::getenv("HOME")) + "/crashed-run-console.txt");
    // The child received its own copy of the environment when it was started. Removing the
    // variables keeps the parent from looking like a child.
    unsetenv(kCrashedRunHome);
    unsetenv(kCrashedRunXdg);
    // The time limit turns a hang into a failure, for instance a handler that waits for ever on a
    // lock.
    ASSERT_TRUE(child.wait(std::chrono::seconds(60))) << child.console();
    ASSERT_TRUE(child.exitedCleanly()) << child.console();

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder(), ec)) files.push_back(e.path());
    // A clean exit is not enough, because a child that merely skipped its test would end cleanly
    // too. Exactly one file proves that the run created it.
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files.front(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 40u);
    // EOF stands at the very end of the file, so no unused mapped bytes follow the text after a
    // complete dump.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "\nEOF") << "complete: the dump needs no allocation";
    // The blank before the line break belongs to the format: the crashed thread has "triggered"
    // after it, other threads have nothing.
    EXPECT_NE(bytes.find("name:wf-allocator \n"), std::string::npos);

    // The next launch.
    manager().setLocalParse(localParse);
    // Called directly because enable() does its work once per manager, while this loop needs it
    // twice.
    manager().reportMallocBlockBacktrace();
    ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
    const wftest::ReceivedRequest request = server_.requests().front();
    ASSERT_TRUE(request.exceptionPackage.has_value());
    const ::ExceptionUploadPackage& package = *request.exceptionPackage;
    ASSERT_EQ(package.list_size(), 1);
    const ::ExceptionUpload& r = package.list(0);
    if (localParse) {
      EXPECT_EQ(r.type(), "100");
      EXPECT_EQ(r.expname(), "SIGSEGV");
      // The address of the null write, in the padded form of the file.
      EXPECT_EQ(r.expaddr(), "0x0000000000000000");
      EXPECT_EQ(r.expuid(), "CRASHED-RUN");
      // The crashing frame lies in this program, an image the file lists.
      EXPECT_EQ(r.callstack().rfind("0 " + fs::path(platform::executablePath()).filename().string() + " 0x", 0), 0u)
          << r.callstack();
      // The child has two threads, the crashing one and the parked one.
      EXPECT_EQ(r.allstacks_size(), 2);
    } else {
      EXPECT_EQ(r.type(), "144");
      // At least one, because the completed record may carry logs as well. The dump itself comes
      // first.
      ASSERT_GE(r.attaches_size(), 1);
      EXPECT_EQ(r.attaches(0).data(), bytes);
    }
    EXPECT_EQ(r.session().sessionid(), "123");
    EXPECT_FALSE(fs::exists(files.front()));
    // The next round expects a package with one record, so this one must be gone before the loop
    // goes on.
    ASSERT_TRUE(waitUntil([&] { return storedPackage() == nullptr; }));
  }
}

// A file that cannot be removed (here a folder that is not empty) is one
// console line in its own form; it stays out of the SDK's log, which later
// reports attach.
TEST_F(NoneMallocBacktraceManagerTest, Removal_AFailureIsOneConsoleLine) {
  const std::string stuck = folder() + "/backtrace_1_stuck.tessel";
  // Removing a single path fails for a folder that is not empty, and this holds whatever rights
  // the test runs with.
  fs::create_directories(stuck + "/inside");
  // The SDK's log has to be recording, or the check below that the path is not in it would prove
  // nothing.
  WFLogger::setUserLogActivied(true);
  struct Case {
    const char* name;
    std::function<void()> remove;
    std::string line;
  };
  const Case cases[] = {
      {"removeFile", [&] { manager().removeFile(stuck); },
       "[Wrenfall][Error] [NoneMallocBacktrace] removeFile file:" + stuck + " error:"},
      {"batchRemoveFile", [&] { manager().batchRemoveFile({stuck}); },
       "[Wrenfall][Error] [NoneMallocBacktrace] batchRemoveFile file:" + stuck + " error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the line of the first call is not counted with the second.
    LogCapture log;
    c.remove();
    // Log lines are delivered later than the call that writes them, so they must have arrived
    // before the capture is read.
    WFLogger::waitForDeliveriesForTesting();
    EXPECT_TRUE(fs::exists(stuck));
    const std::vector<std::string> lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), c.line.size()) << "the error's text follows";
    EXPECT_EQ(WFLogger::logs().value_or("").find(stuck), std::string::npos);
  }
}

TEST_F(NoneMallocBacktraceManagerTest, Enable_RunsTheWorkOnce) {
  std::string first = dumpFile("backtrace_8_h.tessel");
  // The manager is shared by the whole program. Clearing the flag makes the next enable() count as
  // the first, whatever ran before.
  manager().setEnabled(false);
  manager().enable(false);
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  // SetUp had turned parsing on. The whole-file type "144" shows that enable(false) stored its
  // argument before it ran the conversion.
  EXPECT_EQ(server_.requests().front().exceptionPackage->list(0).type(), "144");
  dumpFile("backtrace_9_i.tessel");
  manager().enable(true);
  EXPECT_TRUE(manager().enabled());
  EXPECT_FALSE(manager().localParse()) << "the second call changes nothing";
  store().waitUntilFileQueueAllOperationsAreFinished();
  // The second file is still in the folder, so a second run of the work would have sent a request.
  // Its absence shows that the repeated call returned early.
  EXPECT_FALSE(server_.waitForRequests(2, std::chrono::milliseconds(300)));
  EXPECT_FALSE(fs::exists(first));
}

}  // namespace
