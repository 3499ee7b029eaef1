/*
 * Runs the zip and upload calls against a local object store and judges them by the bytes and
 * requests the store recorded as well as by what the completion handler received. The fixture
 * supplies the store, a temporary folder, the configuration and the credentials, and its `upload`
 * hands back the handler's outcome together with the number of calls. Records and counts in the
 * store build up during a test, so loops over cases compare counts before and after an upload or
 * look at the last record. The `unzip` and `curl` programs must be installed, because they serve
 * as independent readers and signers.
 */
#include "attachment/WFZMORequestAPI.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <random>

#include "attachment/WFZMOAuthentationCreator.h"
#include "attachment/WFZMONetworkOperation.h"
#include "attachment/WFZMOText.h"
#include "attachment/testing/object_store_fixture.h"
#include "foundation/WFRuntimeEnvironmentInfo.h"
#include "platform/testing/test_latch.h"
#include "wrenfall/WrenfallDelegate.h"

namespace {

using Step = wf_test::ObjectStore::Step;
// Being constexpr, this size_t can initialize the int64_t fields of the case tables in braces
// without a narrowing error.
constexpr size_t kRequestMiB = 1048576;

// The generator's output is fixed by the C++ standard, so the same size and seed give the same
// bytes on each run. Random bytes hardly compress, which keeps a zip about as large as its input
// and makes part counts predictable.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A file whose attributes read but that no one can open for reading (even
// root): a Unix socket left on disk.
std::string unopenableFile(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed struct supplies. A longer
  // path comes back with no socket made, which the caller notices when its stat of the path fails.
  if (path.size() >= sizeof addr.sun_path) return path;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind creates the entry on disk and close leaves it there. Neither result is checked here; the
  // test using the path confirms that it exists.
  if (fd >= 0) {
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }
  return path;
}

class UploadAPITest : public ObjectStoreFixture {};

// A 2.5 MiB incompressible attachment: zipped, sent as initiate + 3 parts +
// complete under the store's scheme, reassembled byte for byte.
TEST_F(UploadAPITest, IncompressibleAttachment_MultipartUnderStoreScheme) {
  const std::string src = dir_.path() + "/big.bin";
  // 5 * 1048576 / 2 is 2621440 bytes. With 1 MiB parts that gives two full parts and a third of
  // about half a MiB plus the zip's own headers.
  std::ofstream(src, std::ios::binary) << randomBytes(5 * kRequestMiB / 2, 1);
  auto st = std::make_shared<WFZMOStatistics>();
  st->setExpUid(kReportId);
  std::optional<WFError> err;
  auto zip = WFZMORequestAPI::zipUserZMOFiles(src, kReportId, "App-1", "1.0.0", st, &err);
  ASSERT_TRUE(zip) << err->message;
  // "App-1" must appear as "app1", and the digest field is the first 8 digits of the version's
  // MD5. The seconds in front vary, so the name is searched for from the underscore after them.
  EXPECT_NE(zip->find("_0a1b2c3d4e5f60718293a4b5c6d7e8f9_app1_" + wfzmo_md5("1.0.0").substr(0, 8) + ".zip"),
            std::string::npos);
  const std::string zipBytes = readFile(*zip);
  // Guards the unsigned subtraction in the part size check below, which would wrap around for a
  // zip smaller than 2 MiB.
  ASSERT_GT(zipBytes.size(), 2 * kRequestMiB);

  auto out = upload(credential(0), *zip, st);
  ASSERT_FALSE(out.error) << out.error->message;
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 200);
  // The object key takes only the first 16 characters of the report id and leaves out the seconds,
  // while the customer key checked below is the whole 32-character id.
  const std::string objectKey = "/0a1b2c3d4e5f6071/app1/" + wfzmo_md5("1.0.0").substr(0, 8) + ".zip";
  EXPECT_EQ(store_->object(objectKey), zipBytes);
  EXPECT_EQ(store_->customerKey(objectKey), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(store_->count(Step::Initiate), 1u);
  EXPECT_EQ(store_->count(Step::Part), 3u);
  EXPECT_EQ(store_->count(Step::Complete), 1u);
  std::vector<size_t> partSizes;
  for (const auto& r : store_->requests()) {
    EXPECT_EQ(r.rejection, "") << r.target;
    EXPECT_EQ(r.scheme, 0);
    // Collected in the order the store recorded the requests, so the comparison below also fixes
    // the order of the parts: the short one comes last.
    if (r.step == Step::Part) partSizes.push_back(r.bodySize);
  }
  EXPECT_EQ(partSizes, (std::vector<size_t>{kRequestMiB, kRequestMiB, zipBytes.size() - 2 * kRequestMiB}));
  EXPECT_EQ(st->step(), 5);
  EXPECT_EQ(st->retCode(), 200);
  EXPECT_EQ(st->zipAttachSize(), static_cast<int64_t>(zipBytes.size()));

  // What arrived is a zip that unzip accepts.
  const std::string copy = dir_.path() + "/stored.zip";
  // `unzip -t` checks each entry against its stored checksum, so an exit status of 0 vouches for
  // the content and not just the directory of the zip.
  std::ofstream(copy, std::ios::binary) << *store_->object(objectKey);
  EXPECT_EQ(std::system(("unzip -tq '" + copy + "' >/dev/null").c_str()), 0);
}

// One PUT up to the part size, parts above it, under both schemes.
class UploadSchemesTest : public ObjectStoreFixture, public ::testing::WithParamInterface<int> {};

// The part size itself still goes out as one PUT; one byte more switches to multipart. For the
// store's scheme that is 1048576 bytes against 1048577, the latter sent as a full part and a
// second part of one byte.
TEST_P(UploadSchemesTest, SinglePutAtThePartSizeAndPartsAboveIt) {
  const int vendor = GetParam();
  auto cred = credential(vendor);
  const int64_t j = WFZMORequestAPI::partSizeForCredential(cred);
  EXPECT_EQ(j, vendor == 1 ? 5 * kRequestMiB : kRequestMiB);
  struct Case {
    size_t size;
    // 0 stands for a single PUT with no parts at all.
    size_t parts;
  } cases[] = {{1000, 0}, {static_cast<size_t>(j), 0}, {static_cast<size_t>(j) + 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    store_->clearFaults();
    // The store's counters run on across the cases, so each case is judged by the difference.
    const size_t partsBefore = store_->count(Step::Part);
    const size_t putsBefore = store_->count(Step::Put);
    const std::string zip = writeZip(c.size);
    auto out = upload(cred, zip);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.response->statusCode, 200);
    EXPECT_EQ(store_->object(objectPath()), readFile(zip));
    EXPECT_EQ(store_->count(Step::Part) - partsBefore, c.parts);
    EXPECT_EQ(store_->count(Step::Put) - putsBefore, c.parts ? 0u : 1u);
  }
  // Checked once after the loop, over the requests of all three cases, so a rejected request fails
  // the test even if its upload ended well.
  for (const auto& r : store_->requests()) {
    EXPECT_EQ(r.rejection, "") << r.target;
    EXPECT_EQ(r.scheme, vendor);
  }
}

INSTANTIATE_TEST_SUITE_P(Vendors, UploadSchemesTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "StoreScheme" : "SigV4"; });

// Zip names are separated by "_", so an application id with underscores changes the number of
// fields: "my_app_x" with a screenshot gives seven instead of four. The whole id must still reach
// the object path, with the screenshot ending told apart from it.
TEST_F(UploadAPITest, ScreenshotAndUnderscoreAppId_GoToTheirObjectPaths) {
  struct Case {
    const char* app;
    bool screenshot;
  } cases[] = {{"app", true}, {"my_app", false}, {"my_app_x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const std::string zip = writeZip(2000, c.app, c.screenshot);
    auto out = upload(credential(0), zip);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.response->statusCode, 200);
    EXPECT_EQ(store_->object(objectPath(c.app, c.screenshot)), readFile(zip));
  }
}

// The cases also pin the order of the checks. "x.ZIP" is never created, yet it gives 20 and not
// 21, so the suffix is tested before existence, and with regard to case.
TEST_F(UploadAPITest, ZipNameAndFileErrors_CompleteOnceWithoutSending) {
  auto root = *WFZMORootFilePath(nullptr);
  const std::string empty = root + "1_0a1b2c3d4e5f6071_app_1a2b3c4d.zip";
  std::ofstream(empty).close();
  const std::string threeFields = root + "1_0a1b2c3d4e5f6071_1a2b3c4d.zip";
  std::ofstream(threeFields) << "x";
  const std::string shortId = root + "1_0a1b2c3d_app_1a2b3c4d.zip";
  std::ofstream(shortId) << "x";
  struct Case {
    std::string path;
    // A missing file gives 21 from the upload, although the message is the one written by the file
    // check, whose own code is 4.
    int64_t code;
    std::string message;
  } cases[] = {
      {root + "x.ZIP", 20, "uploadWihtWFZMOCredential zipFilePath: " + root + "x.ZIP must has .zip suffix"},
      {root + "missing.zip", 21, "WFZMOFileIsExistAndIsNotDir will return NO, path:" + root + "missing.zip is not exist!"},
      {threeFields, 20, "uploadWihtWFZMOCredential zipFilePath: " + threeFields + " format error"},
      {shortId, 3, "build zmo upload request error, expuid(0a1b2c3d) legth less than 16"},
      {empty, 23, "uploadWihtWFZMOCredential file(" + empty + ") size is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = upload(credential(0), c.path);
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, c.code);
    // Only the beginning is compared, so a message may carry further text after the expected part.
    EXPECT_EQ(out.error->message.substr(0, c.message.size()), c.message);
    EXPECT_FALSE(out.response);
  }
  EXPECT_TRUE(store_->requests().empty());
}

TEST_F(UploadAPITest, SigningFailure_NothingSent) {
  auto cred = credential(0);
  cred.setSecretKey("");
  // 100 bytes takes the single PUT and 2 MiB the multipart way, so both must report the signer's
  // code 61 before a request leaves.
  for (size_t size : {size_t{100}, 2 * kRequestMiB}) {
    SCOPED_TRACE(size);
    auto out = upload(cred, writeZip(size));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, 61);
  }
  EXPECT_TRUE(store_->requests().empty());
}

TEST_F(UploadAPITest, ZipErrors_CodesAndMessages) {
  const std::string src = dir_.path() + "/a.log";
  std::ofstream(src) << "log";
  const std::string sock = unopenableFile(dir_.path() + "/s.sock");
  struct stat sb {};
  // The socket has to be visible to stat; otherwise its case would only repeat the one for a
  // missing path instead of failing at the open.
  ASSERT_EQ(::stat(sock.c_str(), &sb), 0);
  // Ids are measured after "-" is removed: "ABCD-EF01-2345-678" has 18 characters but counts as 15
  // and fails, while one more digit makes 16 and passes. In the same way the application id "--"
  // ends up with nothing left and gives code 4.
  struct Case {
    const char* name;
    std::string paths;
    std::string expuid;
    std::string app;
    std::optional<std::string> version;
    // 0 marks the case that must succeed; its message is not looked at.
    int64_t code;
    std::string message;
  } cases[] = {
      {"short id", src, "ABCD-EF01-2345-678", "app", "1", 3,
       "zipUserZMOFiles error, expuid(abcdef012345678) legth less than 16"},
      {"16 chars", src, "ABCD-EF01-2345-6789", "app", "1", 0, ""},
      {"no app", src, kReportId, "--", "1", 4, "zipUserZMOFiles error, appid is nil"},
      {"no version", src, kReportId, "app", std::nullopt, 5,
       "zipUserZMOFiles error, version((null)) md5() legth less than 8"},
      {"no valid path", dir_.path() + "|" + dir_.path() + "/none", kReportId, "app", "1", 14,
       "zip compress: " + dir_.path() + "|" + dir_.path() + "/none failed"},
      {"only path unopenable", sock, kReportId, "app", "1", 14, "zip compress: " + sock + " failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WFError> err;
    // No statistics object is passed, so this also shows that zipping works without one.
    auto zip = WFZMORequestAPI::zipUserZMOFiles(c.paths, c.expuid, c.app, c.version, nullptr, &err);
    if (c.code == 0) {
      EXPECT_TRUE(zip);
      continue;
    }
    EXPECT_FALSE(zip);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.message);
  }
  std::optional<WFError> err;
  EXPECT_FALSE(WFZMORequestAPI::zipScreenshot(std::string(), kReportId, "app", "1", nullptr, &err));
  EXPECT_EQ(err->code, 14);
  // `err` was filled by the call before, so success is read from the returned path and not from
  // `err`.
  auto shot = WFZMORequestAPI::zipScreenshot(randomBytes(3000, 2), kReportId, "app", "1", nullptr, &err);
  ASSERT_TRUE(shot);
  EXPECT_NE(shot->find("_screenshot.zip"), std::string::npos);
}

// Settings in MB and MiB are widened before they are multiplied.
TEST_F(UploadAPITest, Limits_64BitAndClamped) {
  // 4096 MiB is 2^32 bytes, which 32-bit arithmetic would turn into 0; here it must be cut to 1
  // GiB, as must the largest int32_t. 7 MiB lies inside the limits and stays 7340032 for both
  // vendors, 1 is raised to 5 MiB for vendor 1, and a negative setting ends at the lower limit.
  struct Case {
    int32_t block;
    int vendor;
    int64_t j;
  } cases[] = {{0, 1, 5 * kRequestMiB}, {1, 1, 5 * kRequestMiB}, {7, 0, 7340032}, {7, 1, 7340032}, {0, 0, kRequestMiB},
               {-3, 0, kRequestMiB},    {4096, 0, 1 << 30}, {2147483647, 1, 1 << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    config_->setZmoUploadBlockSize(c.block);
    EXPECT_EQ(WFZMORequestAPI::partSizeForCredential(credential(c.vendor)), c.j);
  }
  config_->setZmoUploadMaxSize(0);
  EXPECT_EQ(WFZMORequestAPI::maxZipBytes(), 20 * int64_t{kRequestMiB});
  config_->setZmoUploadMaxSize(4096);
  EXPECT_EQ(WFZMORequestAPI::maxZipBytes(), 4096 * int64_t{kRequestMiB});
  // 2048 MB is 2^31 bytes, one more than a signed 32-bit integer can hold.
  config_->setZmoUploadMaxOrigineSize(2048);
  EXPECT_EQ(WFZMORequestAPI::maxOriginBytes(), 2048 * int64_t{kRequestMiB});
}

// The size limits and the truncate switch, read from the configuration.
TEST_F(UploadAPITest, ZipLimitsFromConfiguration) {
  const std::string big = dir_.path() + "/big.log";
  const std::string bytes = randomBytes(3 * kRequestMiB / 2, 9);
  std::ofstream(big, std::ios::binary) << bytes;
  // The file has 1572864 bytes against a limit of 1048576. Without the truncate switch it is left
  // out, and as it was the only path, the zip fails with 14.
  config_->setZmoUploadMaxOrigineSize(1);
  std::optional<WFError> err;
  EXPECT_FALSE(WFZMORequestAPI::zipUserZMOFiles(big, kReportId, "app", "1", nullptr, &err));
  EXPECT_EQ(err->code, 14);
  config_->setZmoTruncateUserSrcSubData(true);
  auto zip = WFZMORequestAPI::zipUserZMOFiles(big, kReportId, "app", "1", nullptr, &err);
  ASSERT_TRUE(zip);
  const std::string out = dir_.path() + "/x";
  ASSERT_EQ(std::system(("unzip -p '" + *zip + "' > '" + out + "'").c_str()), 0);
  // Truncation keeps the end of the file: the first 524288 bytes are dropped and the last 1048576
  // remain.
  EXPECT_EQ(readFile(out), bytes.substr(bytes.size() - kRequestMiB));
}

// Records the results reported to the delegate. The mutex is there because an upload's outcome may
// arise on a thread other than the test's.
class ResultDelegate : public WrenfallDelegate {
 public:
  bool respondsToAttachmentLogUploadResultForExceptionType() const override { return true; }
  void attachmentLogUploadResultForExceptionType(int64_t type, int32_t result) override {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back({type, result});
  }
  std::mutex mutex;
  std::vector<std::pair<int64_t, int32_t>> results;
};

TEST_F(UploadAPITest, SingleUploadOfAStrategyPath) {
  ResultDelegate delegate;
  config_->setDelegate(&delegate);
  const std::string src = dir_.path() + "/single.log";
  std::ofstream(src) << "single upload";
  struct Case {
    const char* name;
    int networkType;
    int status;
    bool ok;
    // What the delegate must be told: 0 after a successful upload, the HTTP status when the store
    // refuses, and 40 when the network rule stops the upload before it is sent.
    int32_t result;
    bool zipStays;
  } cases[] = {{"uploaded", 0, 0, true, 0, false},
               {"store refuses", 0, 500, false, 500, true},
               {"network refused", 1, 0, false, 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = *WFZMORootFilePath(nullptr);
    // Clears zips left by the previous case, since the refused uploads keep theirs and would spoil
    // the check for an empty folder. The folder is created again when its path is next asked for.
    std::filesystem::remove_all(root);
    // Type 1 admits only "wifi", so the last case relies on the test run having another network
    // label.
    config_->setZmoUploadNetworkType(c.networkType);
    store_->setFault(Step::Put, {c.status});
    platform::testing::TestLatch done;
    // Starts as the opposite of the expected value, so the comparison can pass only if the
    // callback has written it.
    bool ok = !c.ok;
    WFZMORequestAPI::copyZipAndUploadWithSrcPath(src, kReportId, "app", "1", credential(0), [&](bool r) {
      ok = r;
      done.countDown();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(ok, c.ok);
    {
      std::lock_guard<std::mutex> lock(delegate.mutex);
      ASSERT_FALSE(delegate.results.empty());
      // Read as soon as the callback has fired, so the delegate has to be told before the callback
      // runs. The three expected results differ, which keeps an entry from an earlier case from
      // passing.
      EXPECT_EQ(delegate.results.back(), std::make_pair(int64_t{2}, c.result));
    }
    // The zip's removal, too, must be finished before the callback reports success.
    bool zipLeft = !std::filesystem::is_empty(*WFZMORootFilePath(nullptr));
    EXPECT_EQ(zipLeft, c.zipStays);
  }
  // The delegate is a local object, so its address must not stay in the configuration after the
  // test.
  config_->setDelegate(nullptr);
}

}  // namespace

namespace {

// curl's own Signature Version 4 signer and the store's verifier agree (the
// verifier that accepts the SDK's signatures), and a wrong key is refused.
TEST_F(UploadAPITest, StoreVerifierAgreesWithCurlSigner) {
  const std::string zip = writeZip(4000);
  // Never sent; the request only gathers the headers that are then handed to curl on its command
  // line.
  WFZMOURLRequest headers("PUT", "https://" + host_ + "/");
  WFZMOAddServerEncryptionForRequst(&headers, "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  headers.setValue("x-amz-security-token", kToken);
  // curl takes the payload hash for its signature from this header when it is given, so the
  // signature covers the digest of the file's actual bytes.
  headers.setValue("x-amz-content-sha256", *WF_SHA256_lower_string(readFile(zip)));
  std::string args;
  for (const auto& [name, value] : headers.headers) args += " -H '" + name + ": " + value + "'";
  const std::string port = std::to_string(store_->port());
  struct Case {
    const char* secret;
    bool accepted;
  } cases[] = {{kSecretKey, true}, {"wrong-secret", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    const std::string command = "curl -sf -o /dev/null --cacert '" + store_->caFile() + "' --resolve " + host_ + ":" +
                                port + ":127.0.0.1 --aws-sigv4 aws:amz:eu-test-1:s3 --user '" + kSecretId + ":" +
                                c.secret + "'" + args + " --upload-file '" + zip + "' https://" + host_ + ":" + port +
                                "/0a1b2c3d4e5f6071/app/curl.zip";
    EXPECT_EQ(std::system(command.c_str()) == 0, c.accepted) << command;
    auto records = store_->requests();
    ASSERT_FALSE(records.empty());
    // The scheme is recorded for the refused request as well, which shows that it was recognized
    // as Signature Version 4 and failed on the signature alone.
    EXPECT_EQ(records.back().scheme, 1);
    EXPECT_EQ(records.back().rejection, c.accepted ? "" : "signature does not match");
  }
  EXPECT_EQ(store_->object("/0a1b2c3d4e5f6071/app/curl.zip"), readFile(zip));
}

}  // namespace
