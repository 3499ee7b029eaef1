// The console system stand-ins on their own: kernel UUID and file calls, the
// cached network and status answers, and the HTTP library's ids, refusals
// and certificate checks against the local HTTPS server, and a request that
// still goes out while the process exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ps4/http.h"
#include "platform/ps4/kernel.h"
#include "platform/ps4/net.h"
#include "platform/ps4/ssl.h"
#include "platform/ps4/system_service.h"
#include "tests/support/child_process.h"
#include "tests/support/console_server.h"

namespace platform::ps4 {
namespace {

// A fresh directory for one test, removed with its contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/wf-ps4.XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

TEST(Ps4Kernel, UuidIsVersion4AndNewEachTime) {
  SceKernelUuid a{}, b{};
  ASSERT_EQ(sceKernelUuidCreate(&a), 0);
  ASSERT_EQ(sceKernelUuidCreate(&b), 0);
  // The version sits in the top four of the field's 16 bits: 0x4B12 >> 12 is 4.
  EXPECT_EQ(a.timeHiAndVersion >> 12, 4);
  // The variant takes only the top two bits, so the mask drops the six random ones below.
  EXPECT_EQ(a.clockSeqHiAndReserved & 0xc0, 0x80);
  EXPECT_NE(std::memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_LT(sceKernelUuidCreate(nullptr), 0);
}

TEST(Ps4Kernel, FileCallsReadSeekAndRefuse) {
  TempDir dir;
  const std::string path = dir.path + "/f.txt";
  std::ofstream(path) << "0123456789";
  const int32_t fd = sceKernelOpen(path.c_str(), SCE_KERNEL_O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  SceKernelStat st{};
  ASSERT_EQ(sceKernelFstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  // Four back from the end of ten bytes is offset 6, which leaves "6789" to read.
  EXPECT_EQ(sceKernelLseek(fd, -4, SCE_KERNEL_SEEK_END), 6);
  char buffer[16] = {};
  // Asking for 16 bytes with 4 left is a short read, not an error. The buffer started zeroed, so
  // the text is terminated for the comparison below.
  EXPECT_EQ(sceKernelRead(fd, buffer, sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "6789");
  // At the end of the file a read gives 0, which callers must tell apart from a negative failure.
  EXPECT_EQ(sceKernelRead(fd, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(sceKernelClose(fd), 0);
  EXPECT_LT(sceKernelRead(fd, buffer, sizeof(buffer)), 0);
  EXPECT_LT(sceKernelOpen((dir.path + "/missing").c_str(), SCE_KERNEL_O_RDONLY, 0), 0);
  EXPECT_LT(sceKernelOpen(path.c_str(), 1, 0), 0);  // only reading is offered
  EXPECT_LT(sceKernelOpen(nullptr, SCE_KERNEL_O_RDONLY, 0), 0);
}

TEST(Ps4Kernel, TestClockOverridesTime) {
  testing::setCurrentTime(123);
  EXPECT_EQ(sceKernelTime(), 123);
  // The clock setting is global to the process, so it has to be cleared or later tests would still
  // see 123. The bound below is a moment in September 2020, which a correctly set machine clock
  // has passed.
  testing::setCurrentTime(-1);
  EXPECT_GT(sceKernelTime(), 1600000000);
}

TEST(Ps4Net, DeviceAnswersFromTheOverrideOrTheMachine) {
  SceNetCtlInfo info{};
  struct Case {
    testing::NetworkDevice device;
    int32_t ok;
    uint32_t value;
  } cases[] = {{testing::NetworkDevice::kWired, 0, SCE_NET_CTL_DEVICE_WIRED},
               {testing::NetworkDevice::kWireless, 0, SCE_NET_CTL_DEVICE_WIRELESS}};
  for (const Case& c : cases) {
    testing::setNetworkDevice(c.device);
    ASSERT_EQ(sceNetCtlGetInfo(SCE_NET_CTL_INFO_DEVICE, &info), c.ok);
    EXPECT_EQ(info.device, c.value);
  }
  // This override becomes device -1 inside the call, which is reported as a failure instead of a
  // device value.
  testing::setNetworkDevice(testing::NetworkDevice::kNone);
  EXPECT_LT(sceNetCtlGetInfo(SCE_NET_CTL_INFO_DEVICE, &info), 0);
  // What the machine itself would answer depends on where the test runs, so only refusals are
  // checked from here on; both are decided before the override or the cache is read.
  testing::setNetworkDevice(testing::NetworkDevice::kSystem);
  EXPECT_LT(sceNetCtlGetInfo(2, &info), 0);
  EXPECT_LT(sceNetCtlGetInfo(SCE_NET_CTL_INFO_DEVICE, nullptr), 0);
}

TEST(Ps4SystemService, BackgroundFlagAndFailure) {
  SceSystemServiceStatus status{};
  setInBackgroundExecution(true);
  ASSERT_EQ(sceSystemServiceGetStatus(&status), 0);
  EXPECT_TRUE(status.isInBackgroundExecution);
  // Changed before the failure is switched on, so the last query shows that the new flag is
  // reported once the failure is cleared.
  setInBackgroundExecution(false);
  testing::setStatusFailure(true);
  EXPECT_LT(sceSystemServiceGetStatus(&status), 0);
  testing::setStatusFailure(false);
  ASSERT_EQ(sceSystemServiceGetStatus(&status), 0);
  EXPECT_FALSE(status.isInBackgroundExecution);
}

// Gives each test a running HTTPS server and the chain of ids a request needs: pool and SSL
// context, then the HTTP context made from both, then a template. A zero or negative id stops the
// set-up, since each later call depends on the earlier ones.
class Ps4HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // Makes the server's own authority the trusted one; without it the handshake would fail as it
    // does for the rogue server below.
    setTrustedCertificateFile(server.caFile());
    pool = sceNetPoolCreate("test", 16384, 0);
    ssl = sceSslInit(311296);
    ASSERT_GT(pool, 0);
    ASSERT_GT(ssl, 0);
    ctx = sceHttpInit(pool, ssl, 49152);
    ASSERT_GT(ctx, 0);
    tmpl = sceHttpCreateTemplate(ctx, "agent", SCE_HTTP_VERSION_1_1, 1);
    ASSERT_GT(tmpl, 0);
  }
  // Releases in the reverse order of creation, users before what they use. The trust setting
  // belongs to the process and not to the SSL context, so it must be put back for the tests that
  // follow.
  void TearDown() override {
    sceHttpDeleteTemplate(tmpl);
    sceHttpTerm(ctx);
    sceSslTerm(ssl);
    sceNetPoolDestroy(pool);
    setTrustedCertificateFile("");
  }
  // Creates a connection and a POST request on it for the same URL, and returns the request's id;
  // `length` is the body size announced in advance. The check on the connection is an EXPECT
  // because ASSERT returns without a value and would not compile in a function that returns one.
  int32_t request(const std::string& url, uint64_t length) {
    const int32_t conn = sceHttpCreateConnectionWithURL(tmpl, url.c_str(), 1);
    EXPECT_GT(conn, 0);
    return sceHttpCreateRequestWithURL(conn, SCE_HTTP_METHOD_POST, url.c_str(), length);
  }
  // Declared before the server, which is given its path: members are built in this order and
  // destroyed in reverse, so the directory outlives the server.
  TempDir dir;
  wftest::ConsoleServer server{dir.path};
  int32_t pool = 0, ssl = 0, ctx = 0, tmpl = 0;
};

TEST_F(Ps4HttpTest, PostsHeadersInOrderAndReadsTheAnswer) {
  server.setAnswer(201, "created");
  const int32_t req = request(server.url("/p?x=1"), 4);
  ASSERT_GT(req, 0);
  int status = 0;
  // There is no status until the request has been sent, and asking early does not spoil the
  // request.
  EXPECT_EQ(sceHttpGetStatusCode(req, &status), kErrorBeforeSend);
  // Added against alphabetical order, so the list of names checked below can only match if the
  // order of adding is kept.
  ASSERT_EQ(sceHttpAddRequestHeader(req, "B-Second", "2", SCE_HTTP_HEADER_ADD), 0);
  ASSERT_EQ(sceHttpAddRequestHeader(req, "A-First", "1", SCE_HTTP_HEADER_ADD), 0);
  ASSERT_EQ(sceHttpAddRequestHeader(req, "Empty", "", SCE_HTTP_HEADER_ADD), 0);
  // Three bytes against the four announced. The refusal leaves the request unsent, so the correct
  // send after it still succeeds.
  EXPECT_EQ(sceHttpSendRequest(req, "abc", 3), kErrorInvalidValue);  // not the announced length
  ASSERT_EQ(sceHttpSendRequest(req, "body", 4), 0);
  EXPECT_EQ(sceHttpSendRequest(req, "body", 4), kErrorAlreadySent);
  ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 201);
  int result = -1;
  uint64_t length = 0;
  ASSERT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);
  EXPECT_EQ(result, SCE_HTTP_CONTENTLEN_EXIST);
  // "created" has 7 bytes, so reads of 4 bring 4, then 3, then 0 at the end.
  EXPECT_EQ(length, 7u);
  char buffer[4];
  EXPECT_EQ(sceHttpReadData(req, buffer, 4), 4);
  EXPECT_EQ(sceHttpReadData(req, buffer, 4), 3);
  EXPECT_EQ(sceHttpReadData(req, buffer, 4), 0);
  EXPECT_EQ(sceHttpDeleteRequest(req), 0);
  EXPECT_EQ(sceHttpDeleteRequest(req), kErrorInvalidId);

  // One arrival for three send calls: neither the wrong length nor the repeated send reached the
  // server.
  ASSERT_EQ(server.requests().size(), 1u);
  const wftest::ConsoleRequest r = server.requests()[0];
  EXPECT_EQ(r.target, "/p?x=1");
  EXPECT_EQ(r.body, "body");
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "B-Second", "A-First", "Empty", "Content-Length"}));
  EXPECT_EQ(*r.header("User-Agent"), "agent");
  EXPECT_EQ(*r.header("Empty"), "");
}

TEST_F(Ps4HttpTest, RefusesLineBreaksAndDeadIds) {
  const int32_t req = request(server.url("/"), 0);
  ASSERT_GT(req, 0);
  // Sent as it stands, this value would end its line and start a second header. A line break or a
  // colon in the name is refused as well, since either would change where the name ends.
  EXPECT_EQ(sceHttpAddRequestHeader(req, "X", "a\r\nInjected: 1", SCE_HTTP_HEADER_ADD), kErrorInvalidValue);
  EXPECT_EQ(sceHttpAddRequestHeader(req, "X\n", "a", SCE_HTTP_HEADER_ADD), kErrorInvalidValue);
  EXPECT_EQ(sceHttpAddRequestHeader(req, "X:Y", "a", SCE_HTTP_HEADER_ADD), kErrorInvalidValue);
  // Ids are handed out upwards from 1, so one that lies 1000 higher has not been given out here
  // and stands for a dead id.
  EXPECT_EQ(sceHttpAddRequestHeader(req + 1000, "X", "a", SCE_HTTP_HEADER_ADD), kErrorInvalidId);
  EXPECT_LT(sceHttpCreateConnectionWithURL(tmpl, "not a url at all", 1), 0);
  EXPECT_LT(sceHttpCreateTemplate(ctx + 1000, "a", SCE_HTTP_VERSION_1_1, 1), 0);
  EXPECT_LT(sceHttpInit(pool + 1000, ssl, 49152), 0);
  EXPECT_LT(sceHttpInit(pool, ssl + 1000, 49152), 0);
}

TEST_F(Ps4HttpTest, AnUntrustedPeerFailsBeforeAnyRequestGoesOut) {
  TempDir other;
  // The trust setting still names the fixture server's authority file, so this second server's
  // certificate cannot be verified.
  wftest::ConsoleServer rogue(other.path, "rogue");
  ASSERT_TRUE(rogue.start());
  const int32_t req = request(rogue.url("/"), 1);
  ASSERT_GT(req, 0);
  EXPECT_EQ(sceHttpSendRequest(req, "x", 1), kErrorTls);
  // The server notices the broken handshake in its own time, so the test waits for it; only then
  // does an empty request list show that nothing was sent.
  EXPECT_TRUE(rogue.waitForFailedHandshakes(1, std::chrono::seconds(10)));
  EXPECT_TRUE(rogue.requests().empty());
  int status = 0;
  // A send that failed in the handshake leaves the request without a status, just as if it had not
  // been tried.
  EXPECT_EQ(sceHttpGetStatusCode(req, &status), kErrorBeforeSend);
}

TEST_F(Ps4HttpTest, ATemplatesTimeLimitEndsAnExchangeThatTakesLonger) {
  std::signal(SIGPIPE, SIG_IGN);  // the held answer goes to a client that has given up
  EXPECT_EQ(setHttpTimeLimit(tmpl + 1000, 300), kErrorInvalidId);
  // Set before the request is made from this template, so that the limit applies to it.
  ASSERT_EQ(setHttpTimeLimit(tmpl, 300), 0);
  // With its answer held back, the server lets the exchange outlast the limit, so the send ends in
  // a timeout and not in a network error.
  server.holdAnswers(true);
  const int32_t req = request(server.url("/held"), 1);
  ASSERT_GT(req, 0);
  EXPECT_EQ(sceHttpSendRequest(req, "x", 1), kErrorTimeout);
  server.holdAnswers(false);
}

// The authorities are read at an SSL context's first TLS connection and kept:
// a bundle file broken afterwards does not matter to that context, while a
// new context reads it as it is now.
TEST_F(Ps4HttpTest, EachSslContextReadsTheAuthoritiesOnce) {
  // A copy, so that it can be spoiled later without touching the server's own file.
  const std::string trust = dir.path + "/trust.pem";
  {
    // The inner block closes both streams, so the copy is complete on disk before anything reads
    // it.
    std::ifstream in(server.caFile());
    std::ofstream(trust) << in.rdbuf();
  }
  setTrustedCertificateFile(trust);
  // Sends one request over a connection of its own and deletes both again. The template is a
  // parameter because it decides which SSL context, and so which set of authorities, is used.
  const auto send = [this](int32_t httpTemplate) {
    const std::string url = server.url("/once");
    const int32_t conn = sceHttpCreateConnectionWithURL(httpTemplate, url.c_str(), 1);
    const int32_t req = sceHttpCreateRequestWithURL(conn, SCE_HTTP_METHOD_POST, url.c_str(), 1);
    const int32_t rc = sceHttpSendRequest(req, "x", 1);
    sceHttpDeleteRequest(req);
    sceHttpDeleteConnection(conn);
    return rc;
  };
  ASSERT_EQ(send(tmpl), 0);
  // The temporary stream closes at the end of this statement, so the file is already broken when
  // the next send starts. Its path is unchanged, and sslTrustedAuthorities compares only the path,
  // so the context goes on with the store it has.
  std::ofstream(trust) << "no longer a certificate\n";
  EXPECT_EQ(send(tmpl), 0);
  EXPECT_EQ(server.requests().size(), 2u);

  // A new SSL context has no stored authorities yet, so its first connection reads the broken
  // file, finds no certificate and fails. The network pool can be shared, as it plays no part in
  // trust.
  const int32_t otherSsl = sceSslInit(311296);
  const int32_t otherCtx = sceHttpInit(pool, otherSsl, 49152);
  const int32_t otherTmpl = sceHttpCreateTemplate(otherCtx, "agent", SCE_HTTP_VERSION_1_1, 1);
  ASSERT_GT(otherTmpl, 0);
  EXPECT_EQ(send(otherTmpl), kErrorTls);
  // Still the two from before: the failed handshake let no third request through.
  EXPECT_EQ(server.requests().size(), 2u);
  sceHttpDeleteTemplate(otherTmpl);
  sceHttpTerm(otherCtx);
  sceSslTerm(otherSsl);
}

// The module's upload worker may still be sending while the game exits:
// the child program sends from an exit handler that runs after OpenSSL's own
// exit-time clean-up would have (its program loads no other user of OpenSSL,
// since the first one decides whether that clean-up runs).
TEST(Ps4HttpExit, RequestsStillGoOutWhileTheProcessExits) {
  TempDir dir;
  // The server runs on this side, so it is still there to answer while the child is shutting down.
  wftest::ConsoleServer server{dir.path};
  ASSERT_TRUE(server.start());
  wftest::Child child =
      wftest::Child::spawn(WF_PS4_EXIT_CHILD, {server.url("/exit"), server.caFile()}, dir.path + "/console.txt");
  // A send that hangs during exit would keep the child alive, so the wait is bounded.
  ASSERT_TRUE(child.wait(std::chrono::seconds(30)));
  EXPECT_TRUE(child.exitedCleanly()) << child.console();
  // The result is known only after the child's main work is over, so it is taken from the text the
  // child printed; that text is also shown when a check fails.
  EXPECT_NE(child.console().find("sent at exit: 0, status 200"), std::string::npos) << child.console();
  ASSERT_EQ(server.requests().size(), 1u);
  // The body seen by the server confirms from the other end what the child reported.
  EXPECT_EQ(server.requests()[0].body, "exit");
}

}  // namespace
}  // namespace platform::ps4
