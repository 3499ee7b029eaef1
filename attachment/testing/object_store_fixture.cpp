/*
 * Runs the object-storage client against a local store and restores the process-wide client
 * settings afterwards. SetUp starts the store first, because its run-time port goes into both the
 * endpoint domain and the resolve list. A test then passes the results of credential and writeZip
 * to upload, which turns the asynchronous call into a blocking one.
 */
#include "attachment/testing/object_store_fixture.h"

#include <fstream>
#include <random>
#include <sstream>

#include "attachment/WFZMOHTTP.h"
#include "attachment/WFZMOText.h"
#include "platform/testing/test_latch.h"

void ObjectStoreFixture::SetUp() {
  config_ = std::make_shared<WFSDKConfig>();
  settings_->setConfig(config_);
  host_ = "bucket.s3.eu-test-1.objects.test";
  wf_test::StoreKeys keys{kSecretId, kSecretKey, std::string(kToken), "eu-test-1", "s3"};
  store_ = std::make_unique<wf_test::ObjectStore>(wf_test::ObjectStore::Options{{host_}, keys, dir_.path()});
  ASSERT_TRUE(store_->start());
  const std::string port = std::to_string(store_->port());
  // The signed host carries the port, as the Host header of a request to a
  // port other than 443 does.
  WFZMOCredential::setEndpointDomain("objects.test:" + port);
  WFZMOHTTP::setCAFile(store_->caFile());
  WFZMOHTTP::setResolveList({host_ + ":" + port + ":127.0.0.1"});
}

void ObjectStoreFixture::TearDown() {
  // gtest calls TearDown even after a failed assertion in SetUp.
  if (store_) store_->stop();
  WFZMOHTTP::setCAFile("");
  WFZMOHTTP::setResolveList({});
  // SetUp does not touch the transport or the timeouts, but a test may; they are static and would
  // carry over into the next test.
  WFZMOHTTP::setTransportForTesting(nullptr);
  WFZMOHTTP::setOperationTimeout(15);
  WFZMOHTTP::setPutTimeout(30);
  WFZMOCredential::setEndpointDomain("amazonaws.com");
}

WFZMOCredential ObjectStoreFixture::credential(int vendor) const {
  // Keys, token, region and service repeat what SetUp gave the store, so that both sides compute
  // the same signature.
  std::map<std::string, std::string> map{{"vendor", std::to_string(vendor)}, {"tmpSecretId", kSecretId},
                                         {"tmpSecretKey", kSecretKey},       {"sessionToken", kToken},
                                         {"region", "eu-test-1"},            {"service", "s3"},
                                         {"bucket", "bucket"},               {"serverTime", "1"}};
  return WFZMOCredential::initWithDic(&map);
}

std::string ObjectStoreFixture::writeZip(size_t size, const std::string& appId, bool screenshot) const {
  auto root = WFZMORootFilePath(nullptr);
  // The folder is joined without a slash, so it has to end in one. Time and ids are fixed: a
  // second call with the same appId and screenshot flag overwrites the first file.
  std::string path = *root + "1700000000_0a1b2c3d4e5f60718293a4b5c6d7e8f9_" + appId + "_1a2b3c4d" +
                     (screenshot ? "_screenshot.zip" : ".zip");
  // Seeded with the size, so equal sizes give equal bytes. The content is not a real zip archive.
  std::mt19937 gen(static_cast<uint32_t>(size));
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string ObjectStoreFixture::objectPath(const std::string& appId, bool screenshot) {
  // The report id is cut to its first 16 digits: 0a1b2c3d4e5f60718293a4b5c6d7e8f9 becomes
  // 0a1b2c3d4e5f6071.
  return "/0a1b2c3d4e5f6071/" + appId + "/1a2b3c4d" + (screenshot ? "_screenshot.zip" : ".zip");
}

std::string ObjectStoreFixture::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ObjectStoreFixture::Outcome ObjectStoreFixture::upload(const WFZMOCredential& credential, const std::string& zipPath,
                                                       const std::shared_ptr<WFZMOStatistics>& statistics) {
  // Shared with the callback, which may still run after the wait below has timed out and this
  // function has returned.
  auto out = std::make_shared<Outcome>();
  auto done = std::make_shared<platform::testing::TestLatch>();
  WFZMORequestAPI::uploadWihtWFZMOCredential(
      credential, zipPath, statistics,
      [out, done, zipPath](const std::string& path, std::optional<std::string> body,
                           std::optional<WFZMOURLResponse> response, std::optional<WFError> error) {
        EXPECT_EQ(path, zipPath);
        out->body = std::move(body);
        out->response = std::move(response);
        out->error = std::move(error);
        ++out->calls;
        // Counted down last, so the waiting thread finds the outcome complete.
        done->countDown();
      });
  // After a timeout the test goes on with an outcome whose calls is normally still 0.
  EXPECT_TRUE(done->wait(std::chrono::seconds(60)));
  return *out;
}
