// Attachment upload throughput over loopback: a 64 MiB incompressible
// attachment zipped and put into the local object store (HTTPS, signature
// checked) as one PUT and as a multipart upload of 8 MiB parts, with the
// size limits raised for it; next to `curl --aws-sigv4 --upload-file` of the
// same zip to the same store, the yardstick of what the transport alone
// costs. Bytes per second count the attachment's size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "attachment/WFZMOAuthentationCreator.h"
#include "attachment/WFZMOHTTP.h"
#include "attachment/WFZMORequestAPI.h"
#include "attachment/WFZMOText.h"
#include "core/WFWrenfallManager.h"
#include "platform/testing/temp_data_dir.h"
#include "platform/testing/test_latch.h"
#include "tests/support/object_store.h"

namespace {

// 64 << 20 is 67108864 bytes, a multiple of 8, so the fill loop in Setup leaves no zero bytes at
// the end.
constexpr int64_t kSize = 64 << 20;
constexpr const char kReportId[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
constexpr const char kHost[] = "bucket.s3.eu-test-1.objects.test";

// Everything the benchmarks share. The store must be started before its port is read, and the port
// must be known before the endpoint domain and the resolve list are set.
struct Setup {
  platform::testing::TempDataDir dir;
  std::shared_ptr<WFSDKConfig> config = std::make_shared<WFSDKConfig>();
  std::unique_ptr<wf_test::ObjectStore> store;
  std::string source;
  WFZMOCredential credential;

  Setup() {
    // Both limits need room above 64 MiB: random bytes do not deflate, so the zip comes out
    // slightly larger than its source.
    config->setZmoUploadMaxSize(128);
    config->setZmoUploadMaxOrigineSize(128);
    // The manager gets the same config object that the benchmarks keep, so a block size set later
    // reaches the client.
    WFWrenfallManager::sharedManager().setConfig(config);
    store = std::make_unique<wf_test::ObjectStore>(wf_test::ObjectStore::Options{
        {kHost}, {"AKIDBENCH", "bench-secret", std::string("token"), "eu-test-1", "s3"}, dir.path()});
    // A constructor has no benchmark state to report the error to, so the program ends here.
    if (!store->start()) std::abort();
    const std::string port = std::to_string(store->port());
    WFZMOCredential::setEndpointDomain("objects.test:" + port);
    WFZMOHTTP::setCAFile(store->caFile());
    WFZMOHTTP::setResolveList({std::string(kHost) + ":" + port + ":127.0.0.1"});
    source = dir.path() + "/attachment.bin";
    // A fixed seed gives the same attachment in every run; each draw fills 8 bytes.
    std::mt19937_64 gen(7);
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(source, std::ios::binary) << bytes;
    // The id, key, token, region and service must equal the store's options above, or the
    // signature check fails.
    std::map<std::string, std::string> map{{"vendor", "1"},          {"tmpSecretId", "AKIDBENCH"},
                                           {"tmpSecretKey", "bench-secret"}, {"sessionToken", "token"},
                                           {"region", "eu-test-1"},  {"service", "s3"},
                                           {"bucket", "bucket"}};
    credential = WFZMOCredential::initWithDic(&map);
  }
};

// Built at the first call, which the benchmarks make before their timed loop, and never deleted,
// so one store serves all runs.
Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void BM_ZipAndUpload(benchmark::State& state) {
  Setup& s = setup();
  const bool multipart = state.range(0) != 0;
  // 8 MiB parts, or one part larger than the zip.
  s.config->setZmoUploadBlockSize(multipart ? 8 : 128);
  for (auto _ : state) {
    std::optional<WFError> err;
    // Zipping is inside the timed loop, so the result covers compression and upload together.
    auto zip = WFZMORequestAPI::zipUserZMOFiles(s.source, kReportId, "app", "1.0", nullptr, &err);
    if (!zip) {
      state.SkipWithError(err->message.c_str());
      return;
    }
    platform::testing::TestLatch done;
    bool ok = false;
    WFZMORequestAPI::uploadWihtWFZMOCredential(s.credential, *zip, nullptr,
                                               [&](const std::string&, auto, auto response, auto) {
                                                 ok = response && response->statusCode == 200;
                                                 done.countDown();
                                               });
    // The wait comes first: ok is read only once the callback has set it and counted down.
    if (!done.wait(std::chrono::seconds(120)) || !ok) {
      state.SkipWithError("upload failed");
      return;
    }
    // Deleting the zip is kept out of the time, and it stops the 64 MiB files from piling up
    // across iterations.
    state.PauseTiming();
    std::remove(zip->c_str());
    state.ResumeTiming();
  }
  // With 3 iterations this is 3 * 67108864 = 201326592 bytes per repetition.
  state.SetBytesProcessed(state.iterations() * kSize);
  state.SetLabel(multipart ? "multipart 8 MiB parts" : "single PUT");
}
// Argument 0 is the single PUT, 1 the multipart upload. Minimum and maximum are taken over the
// five repetitions. Real time is used because this thread mostly waits, and its CPU time would
// leave out the transfer.
BENCHMARK(BM_ZipAndUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->UseRealTime();

// The same zip with curl's own Signature Version 4 signer and the
// customer-key headers the store asks for.
void BM_CurlUploadFile(benchmark::State& state) {
  Setup& s = setup();
  s.config->setZmoUploadBlockSize(128);
  std::optional<WFError> err;
  // Zipped once, before the loop: unlike BM_ZipAndUpload, the time here holds no compression.
  auto zip = WFZMORequestAPI::zipUserZMOFiles(s.source, kReportId, "app", "1.0", nullptr, &err);
  if (!zip) {
    state.SkipWithError(err->message.c_str());
    return;
  }
  // The report id in lower case and without dashes.
  const std::string key = WFZMOCustomerKey("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  const std::string keyB64 = WFZMOBase64(key);
  // The digest is taken over the raw key, not over its Base64 text.
  const std::string keyMD5 = *WFZMOEncrytNSDataMD5Base64(key);
  std::string zipBytes;
  {
    std::ifstream in(*zip, std::ios::binary);
    zipBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The hash of the whole zip, sent as x-amz-content-sha256; it is computed before the loop and so
  // is not timed.
  const std::string payload = *WF_SHA256_lower_string(zipBytes);
  const std::string port = std::to_string(s.store->port());
  std::string headers;
  for (const char* family : {"x-zmo", "x-amz"}) {
    // The prefix opens a single quote that each use closes after its value, as in -H
    // 'x-amz-server-side-encryption-customer-algorithm: AES256'. Two families with three headers
    // each make six.
    std::string p = std::string(" -H '") + family + "-server-side-encryption-customer-";
    headers += p + "algorithm: AES256'" + p + "key: " + keyB64 + "'" + p + "key-MD5: " + keyMD5 + "'";
  }
  // The -f switch turns an HTTP error into a nonzero exit status, which the loop checks. Each
  // iteration puts to the same object path.
  const std::string command = "curl -sf -o /dev/null --cacert '" + s.store->caFile() + "' --resolve " + kHost + ":" +
                              port + ":127.0.0.1 --aws-sigv4 aws:amz:eu-test-1:s3 --user AKIDBENCH:bench-secret" +
                              " -H 'x-amz-security-token: token' -H 'x-amz-content-sha256: " + payload + "'" + headers +
                              " --upload-file '" + *zip + "' https://" + kHost + ":" + port +
                              "/0a1b2c3d4e5f6071/app/curl.zip";
  for (auto _ : state) {
    // The time includes starting the shell and curl, small next to a 64 MiB transfer.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("curl failed: " + command).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.SetLabel("curl --aws-sigv4 --upload-file");
  std::remove(zip->c_str());
}
// Real time matters here too, since curl's work happens in a child process.
BENCHMARK(BM_CurlUploadFile)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->UseRealTime();

}  // namespace
