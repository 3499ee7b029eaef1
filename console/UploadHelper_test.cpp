// The uploader and the agent end to end against the local HTTPS collection
// server: the start record and an exception record as the server decodes
// them, the headers in their order, certificate verification, the queue's
// bound, the report throttle and the answers the worker reads.
#include "console/UploadHelper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/MsgQueue.h"
#include "console/console_debug.h"
#include "console/native_kv_list.h"
#include "console/native_log.h"
#include "wrenfall/wf_console.h"
#include "platform/ps4/kernel.h"
#include "platform/ps4/net.h"
#include "platform/ps4/ssl.h"
#include "platform/ps4/system_service.h"
#include "tests/support/console_server.h"

namespace Altocum::Wrenfall {
namespace {

using std::chrono::seconds;
using wftest::ConsoleRequest;
namespace ps4 = platform::ps4;

// An upper bound, not a delay: waitUntil returns as soon as its condition holds, so the full 20
// seconds are spent only when something has failed.
constexpr auto kWait = seconds(20);

class ConsoleUploadTest : public ::testing::Test {
 protected:
  // The agent and its common info are process-wide and survive from one test to the next, so every
  // setting a test may have changed is put back here before the body runs.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a string literal.
    char pattern[] = "/tmp/wf-console-upload.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    server = std::make_unique<wftest::ConsoleServer>(dir);
    ASSERT_TRUE(server->start());
    ps4::setTrustedCertificateFile(server->caFile());
    ps4::testing::setNetworkDevice(ps4::testing::NetworkDevice::kWired);
    ps4::setInBackgroundExecution(false);
    // Enabling comes before the interval, because the agent's setErrorUploadInterval refuses any
    // change while uploading is disabled.
    WF_SetErrorUploadEnable(true);
    // With an interval of 0 the check `now - last < interval` can't hold for a clock that stands
    // still or moves on, so tests can report several times within one second.
    WF_SetErrorUploadInterval(0);
    // At level 2 the agent's printLog lets levels 1 and 2 through and drops 3 to 5. The first test
    // below depends on this.
    WF_ConfigCrashReporter(2);
    WF_SetLogPath("");
    closeNativeLog();
    freeNativeKeyValueList();
  }
  void TearDown() override {
    server->stop();
    ps4::testing::setCurrentTime(-1);
    ps4::testing::setNetworkDevice(ps4::testing::NetworkDevice::kSystem);
    ps4::setInBackgroundExecution(false);
    debugLog.store(false);
    WF_SetErrorUploadInterval(30);
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Initialises the agent against the server and returns its start record.
  ConsoleRequest init(const char* appId = "console-app") {
    // The URL has to be set before the initialisation, because InitContext reads it there and
    // hands it to the uploader. A later change alone would not redirect the uploader.
    WF_SetCrashServerUrl(server->url("/pb/async").c_str());
    // The count is taken before the call, since the worker may deliver the start record before
    // _WrenfallInit returns. Taking back() afterwards assumes that no earlier record is still
    // under way, so a test should have waited for its own records first.
    const size_t before = server->requests().size();
    EXPECT_EQ(_WrenfallInit(appId, false, 0), 1);
    EXPECT_TRUE(server->waitForRequests(before + 1, kWait));
    return server->requests().back();
  }

  // Sends a report and waits until the server has it (or `count` requests).
  ConsoleRequest report(const char* name, const char* reason = "reason", const char* stack = "stack") {
    const size_t before = server->requests().size();
    WF_ReportException(4, name, reason, stack, nullptr, false);
    EXPECT_TRUE(server->waitForRequests(before + 1, kWait)) << name;
    return server->requests().back();
  }

  std::string name(const ConsoleRequest& r) {
    return r.exceptionPackage && r.exceptionPackage->list_size() ? r.exceptionPackage->list(0).expname() : "<none>";
  }

  std::string dir;
  std::unique_ptr<wftest::ConsoleServer> server;
};

TEST_F(ConsoleUploadTest, StartRecordAndExceptionArriveAsTheServerDecodesThem) {
  // The clock is set before init because InitContext takes the launch time from it, in
  // milliseconds: 1750000000 * 1000 = 1750000000000, the start time expected below.
  ps4::testing::setCurrentTime(1750000000);
  // Version and user id are set ahead of init and survive it, because InitContext writes neither
  // field. That is how "4.5.6" gets into the very first record.
  _WrenfallDefaultConfig(nullptr, "4.5.6", "player-9");
  const ConsoleRequest start = init("console-app");
  ASSERT_EQ(start.error, "");
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.path, "/pb/async");
  EXPECT_TRUE(start.consoleVariant);
  EXPECT_FALSE(start.innerWasGzipped);
  EXPECT_EQ(start.cmd, 840);
  ASSERT_TRUE(start.userInfo);
  ASSERT_EQ(start.userInfo->list_size(), 1);
  EXPECT_EQ(start.userInfo->list(0).starttime(), 1750000000000);
  // A reference into `start`, which must stay alive because the session id is compared with that
  // of the exception record at the end.
  const ::RequestPkg& sr = start.envelope->request();
  EXPECT_EQ(sr.prodid(), "console-app");
  EXPECT_EQ(sr.version(), "4.5.6");
  EXPECT_EQ(sr.networktype(), "Cable connection");
  EXPECT_EQ(sr.uploadtime(), 1750000000);
  // 32 hexadecimal digits and 4 hyphens make 36 characters. The expression checks the length and
  // the alphabet, not where the hyphens stand.
  EXPECT_TRUE(std::regex_match(start.params.at("aid"), std::regex("[0-9a-f-]{36}")));

  // Network and background state change only after the start record has arrived, so the exception
  // record shows that they are read again and not kept from the initialisation.
  ps4::testing::setNetworkDevice(ps4::testing::NetworkDevice::kWireless);
  ps4::setInBackgroundExecution(true);
  WF_SetUserValue("stage", "boss");
  // Level 1 is written with the letter E, which is why the attachment is searched for " E render
  // device lost".
  WF_PrintLog(1, "render", "device lost");
  WF_PrintLog(3, "render", "dropped: above the level");
  const std::string logFile = dir + "/game.log";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the report is made.
  std::ofstream(logFile) << "game's own log\n";
  WF_SetLogPath(logFile.c_str());
  // Moving the clock on by 42 seconds separates the two times in the record: the crash time
  // becomes 1750000042000 while A18 keeps the launch time, 1750000000000.
  ps4::testing::setCurrentTime(1750000042);
  const ConsoleRequest ex = report("NullReferenceException", "Object reference not set", "at Game.Update()");
  ASSERT_EQ(ex.error, "");
  EXPECT_EQ(ex.cmd, 830);
  EXPECT_TRUE(ex.consoleVariant);
  EXPECT_FALSE(ex.innerWasGzipped);
  ASSERT_TRUE(ex.exceptionPackage);
  ASSERT_EQ(ex.exceptionPackage->list_size(), 1);
  const ::ExceptionUpload& e = ex.exceptionPackage->list(0);
  EXPECT_EQ(e.type(), "104");
  EXPECT_EQ(e.expname(), "NullReferenceException");
  EXPECT_EQ(e.expmessage(), "Object reference not set");
  EXPECT_EQ(e.callstack(), "at Game.Update()");
  EXPECT_EQ(e.crashtime(), 1750000042000);
  EXPECT_EQ(e.userid(), "player-9");
  EXPECT_EQ(e.expuid(), ex.params.at("aid"));
  EXPECT_EQ(e.valuemap().at("A36"), "true");
  EXPECT_EQ(e.valuemap().at("A18"), "1750000000000");
  EXPECT_EQ(e.valuemap().at("C03_stage"), "boss");
  // Both logs are attached and their order is part of the check: first the agent's own log, then
  // the file named by WF_SetLogPath.
  ASSERT_EQ(e.attaches_size(), 2);
  EXPECT_EQ(e.attaches(0).filename(), "wrenfalllog.txt");
  EXPECT_NE(e.attaches(0).data().find(" E render device lost\n"), std::string::npos);
  EXPECT_EQ(e.attaches(0).data().find("dropped"), std::string::npos);
  EXPECT_EQ(e.attaches(1).filename(), "custom_attachment.bin");
  EXPECT_EQ(e.attaches(1).data(), "game's own log\n");
  const ::RequestPkg& er = ex.envelope->request();
  EXPECT_EQ(er.networktype(), "WiFi");
  // The session id is drawn in InitContext alone, so every record between two initialisations must
  // carry the same one.
  EXPECT_EQ(er.sessionid(), sr.sessionid());
  EXPECT_EQ(er.deviceid(), e.deviceid());
}

TEST_F(ConsoleUploadTest, ThirteenHeadersGoOutInTheirOrder) {
  _WrenfallDefaultConfig(nullptr, "7.0", "u");
  const ConsoleRequest start = init("header-app");
  const ConsoleRequest ex = report("E");
  // Both kinds of record are checked against one list, in which only the cmd value differs.
  for (const ConsoleRequest* r : {&start, &ex}) {
    SCOPED_TRACE(r->cmd);
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [k, v] : r->headers) {
      // These two depend on the server's address and on the size of the body, so they are left out
      // of the fixed list.
      if (k == "Host" || k == "Content-Length") continue;
      // User-Agent is checked for its value only. Being left out of `ours`, its place among the
      // headers is not tested.
      if (k == "User-Agent") {
        EXPECT_EQ(v, "wrenfall");
        continue;
      }
      ours.emplace_back(k, v);
    }
    // One snapshot serves both records, because the device id changes only with a new
    // initialisation or an explicit WF_SetDeviceId, and neither happens between them.
    const common_info info = snapshotCommonInfo();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "application/octet-stream"},
        {"tls", "1"},
        {"qvo_version", "3.0"},
        {"prodId", "header-app"},
        {"bundleId", "NA"},
        {"appVer", "7.0"},
        {"sdkName", "Wrenfall"},
        {"cmd", std::to_string(r->cmd)},
        {"platformId", "11"},
        {"sdkVer", "1.0.2"},
        {"model", "PS4"},
        {"strategylastUpdateTime", "0"},
        {"A22", info.deviceId},
    };
    // Comparing whole vectors checks names, values, order and number at once, so an additional or
    // repeated header fails here too.
    EXPECT_EQ(ours, expected);
    // The packet and the header carry different bundle ids on purpose of this check: InitContext
    // sets bundleId to "PS5" and leaves headerBundleId at its initial "NA".
    EXPECT_EQ(r->envelope->request().bundleid(), "PS5");
  }
  EXPECT_NE(start.params.at("aid"), init().params.at("aid"));
}

TEST_F(ConsoleUploadTest, LongTextsAreCutInThePacketButTheHeaderHasTheWholeAppId) {
  const std::string appId(100, 'a');
  // 64 characters are the longest text the setter accepts. It is stored cut to 63, so the final X
  // is the one character that must not arrive.
  const std::string userId = std::string(63, 'u') + "X";
  ASSERT_TRUE(WrenfallAgent::getInstance()->setUserId(userId.c_str()));
  // InitContext cuts the app id for the common info but passes the uncut pointer to the uploader.
  // Hence 100 characters in the header and 63 in the packet.
  const ConsoleRequest start = init(appId.c_str());
  EXPECT_EQ(*start.header("prodId"), appId);
  EXPECT_EQ(start.envelope->request().prodid(), appId.substr(0, 63));
  const ConsoleRequest ex = report("E");
  ASSERT_TRUE(ex.exceptionPackage);
  EXPECT_EQ(ex.exceptionPackage->list(0).userid(), userId.substr(0, 63));
  WrenfallAgent::getInstance()->setUserId("");
}

TEST_F(ConsoleUploadTest, AnUntrustedServerReceivesNothing) {
  wftest::ConsoleServer rogue(dir, "rogue");
  ASSERT_TRUE(rogue.start());
  // We trust the first server's authority only.
  WF_SetCrashServerUrl(rogue.url("/pb/async").c_str());
  // The fixture's init is not used here, because it would set the URL of the trusted server and
  // wait for a record that this server must never get. The result is still 1, as InitContext does
  // not wait for the upload.
  ASSERT_EQ(_WrenfallInit("app", false, 0), 1);
  // Waiting for the failed handshake shows that the uploader did try. Without it, the empty
  // request list at the end could merely mean that the check came too early.
  ASSERT_TRUE(rogue.waitForFailedHandshakes(1, kWait));
  // The same uploader still reaches a server it trusts.
  init();
  EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(ConsoleUploadTest, ReportThrottleFollowsTheInterval) {
  init();
  WF_SetErrorUploadInterval(30);
  // Reports of earlier tests leave their time in the shared agent. Zero puts the last report far
  // enough back for the first one here to pass.
  WrenfallAgent::getInstance()->lastReportTime.store(0);
  ps4::testing::setCurrentTime(2000000000);
  EXPECT_EQ(name(report("first")), "first");
  ps4::testing::setCurrentTime(2000000010);
  // This calls the interface directly because report() would wait for an arrival that must not
  // happen. 10 seconds have passed and 10 < 30, so it is refused and the stored time stays at
  // 2000000000.
  WF_ReportException(4, "within the interval", "r", "s", nullptr, false);
  // 40 seconds after the first accepted report. The refused one did not move the stored time, so
  // the difference is 40, not 30, and the report passes.
  ps4::testing::setCurrentTime(2000000040);
  EXPECT_EQ(name(report("after the interval")), "after the interval");
  WF_SetErrorUploadInterval(0);
  EXPECT_EQ(name(report("no interval")), "no interval");
  EXPECT_EQ(name(report("no interval again")), "no interval again");
  // The clock set back an hour: the next report is not held back by the last.
  WF_SetErrorUploadInterval(30);
  // Now the time is 1999996440, below the stored 2000000040. The agent applies the interval only
  // when now is not before the last report, so this one passes.
  ps4::testing::setCurrentTime(2000000040 - 3600);
  EXPECT_EQ(name(report("clock set back")), "clock set back");
  // Later reports have already arrived, and the worker sends in queue order, so a wrongly queued
  // report would be in this list by now.
  for (const ConsoleRequest& r : server->requests()) EXPECT_NE(name(r), "within the interval");
}

TEST_F(ConsoleUploadTest, DisabledAgentSendsNoReportButStillStarts) {
  WF_SetErrorUploadEnable(false);
  // InitContext does not look at the enabled flag, so the start record goes out even while reports
  // are refused.
  const ConsoleRequest start = init();
  EXPECT_EQ(start.cmd, 840);
  WF_ReportException(4, "refused", "r", "s", nullptr, false);
  WF_SetErrorUploadEnable(true);
  // The accepted report doubles as a marker: once it is here, a "refused" one queued before it
  // would have been delivered already.
  EXPECT_EQ(name(report("accepted")), "accepted");
  for (const ConsoleRequest& r : server->requests()) EXPECT_NE(name(r), "refused");
}

TEST_F(ConsoleUploadTest, SettingAVersionSendsAStartRecordAndInitContextDoesNot) {
  init();
  // The baseline for the whole test: the version adds one record, WF_InitContext one more and the
  // marker a third.
  const size_t before = server->requests().size();
  WF_SetAppVersion("8.1");
  ASSERT_TRUE(server->waitForRequests(before + 1, kWait));
  EXPECT_EQ(server->requests().back().cmd, 840);
  EXPECT_EQ(server->requests().back().envelope->request().version(), "8.1");
  WF_InitContext("ctx-app", "8.2");
  ASSERT_TRUE(server->waitForRequests(before + 2, kWait));
  // One start record from the initialisation; the version set after it.
  EXPECT_EQ(report("marker").cmd, 830);
  // A further start record caused by WF_InitContext's version would have been queued ahead of the
  // marker and would make this before + 4.
  EXPECT_EQ(server->requests().size(), before + 3);
  EXPECT_STREQ(snapshotCommonInfo().appVersion, "8.2");
}

TEST_F(ConsoleUploadTest, EachInitialisationSendsAStartRecordWithNewIdentifiers) {
  // The same app id is used twice, so the differences below can only come from the initialisation
  // itself, which draws new ids each time.
  const ConsoleRequest first = init("again");
  const ConsoleRequest second = init("again");
  ASSERT_TRUE(first.envelope && second.envelope);
  EXPECT_EQ(second.cmd, 840);
  EXPECT_NE(first.envelope->request().sessionid(), second.envelope->request().sessionid());
  EXPECT_NE(first.envelope->request().deviceid(), second.envelope->request().deviceid());
  EXPECT_NE(first.params.at("aid"), second.params.at("aid"));
}

TEST_F(ConsoleUploadTest, ADeviceIdSetAfterInitialisationIsSent) {
  WF_SetDeviceId("set-before");
  const ConsoleRequest start = init();
  // InitContext overwrites the device id with a generated one, so a value set beforehand is lost.
  // Only one set afterwards lasts, until the next initialisation.
  EXPECT_NE(start.envelope->request().deviceid(), "set-before");
  WF_SetDeviceId("set-after");
  EXPECT_EQ(report("E").envelope->request().deviceid(), "set-after");
}

// Polls `done` until it holds or kWait has passed.
bool waitUntil(const std::function<bool()>& done) {
  // The steady clock is used because the tests move the platform's clock back and forth, and a
  // deadline must not move with it.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The condition is tested before the deadline, so one that already holds succeeds without any
  // sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A plain HTTP server that, while it trickles, answers a request with a
// large body of which it sends one byte every 50 ms for as long as the client
// stays; otherwise it answers at once. It counts the requests it has read.
class TricklingServer {
 public:
  // The order matters. The flag ends the trickling loops, and the shutdown makes the blocked
  // accept return so that its thread can be joined. Only then does nobody else touch connections_,
  // so its threads can be joined in turn. The descriptor is closed last, so its number cannot be
  // reused while the accept thread still holds it.
  ~TricklingServer() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    for (std::thread& t : connections_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the system for any free one. getsockname below reads back the
    // port chosen, for url() to use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The calls run from left to right and stop at the first failure. The accept thread is not
    // started then, and the destructor copes with that by testing joinable().
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] {
      // Each connection gets a thread of its own, so one that is still trickling does not keep the
      // next request from being accepted.
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) connections_.emplace_back(&TricklingServer::serve, this, fd);
    });
    return true;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void trickle(bool on) { trickle_ = on; }
  size_t requests() const { return requests_; }

 private:
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    size_t end;
    // A read may end anywhere, so pieces are collected until the blank line that closes the
    // headers is found.
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      // A client that leaves before its request is complete is not counted.
      if (n <= 0) return (void)::close(fd);
      request.append(buffer, static_cast<size_t>(n));
    }
    // The match holds iterators into `request`, so it must be used before the string grows again.
    // The next statement turns it into a number, and the appending loop comes after that.
    const std::smatch length = [&] {
      std::smatch m;
      std::regex_search(request, m, std::regex("Content-Length: (\\d+)", std::regex::icase));
      return m;
    }();
    // The full size of the request: with the blank line found at 100 and a body of 20 bytes it is
    // 100 + 4 + 20 = 124. Without a Content-Length the body counts as empty.
    const size_t want = end + 4 + (length.empty() ? 0 : std::stoul(length[1]));
    while (request.size() < want) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return (void)::close(fd);
      request.append(buffer, static_cast<size_t>(n));
    }
    // Counted before the answer starts, so a test can see that the request was read while the
    // client is still waiting.
    ++requests_;
    const auto send = [fd](const std::string& text) {
      // MSG_NOSIGNAL turns a departed client into a failed send instead of a SIGPIPE that would
      // end the process. That failure is also what stops the trickling.
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    // A million bytes at 50 ms each would take about 50000 seconds. Because data keeps arriving, a
    // limit on the silence between two reads would never strike; only a limit on the whole
    // exchange can end it.
    if (!trickle_) {
      send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) {
      while (!stopping_ && send("a")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trickle_{false};
  std::atomic<size_t> requests_{0};
  std::thread acceptThread_;
  std::vector<std::thread> connections_;  // touched by the accept thread until it is joined
};

// The uploader's own tests use an uploader of their own, never the agent's.
class UploaderTest : public ConsoleUploadTest {
 protected:
  UploadHelper* helper = new UploadHelper;  // lives as long as its worker: to the end
  common_info info() { return snapshotCommonInfo(); }
};

TEST_F(UploaderTest, ARecordQueuedBeforeInitialisationIsDropped) {
  // Posting succeeds before Initialize, since the record only has to enter the queue. What becomes
  // of it is decided when the worker takes it out.
  EXPECT_TRUE(helper->PostError("before", "r", "s"));
  // The worker builds it and finds the uploader not yet initialised.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (helper->handledCount() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // handledCount also rises for a dropped record. Waiting for it matters: otherwise Initialize
  // could run first and "before" would be sent.
  ASSERT_EQ(helper->handledCount(), 1u);
  ASSERT_TRUE(helper->Initialize("app", server->url("/pb/async").c_str()));
  EXPECT_TRUE(helper->PostNetWork());
  ASSERT_TRUE(server->waitForRequests(1, kWait));
  EXPECT_EQ(server->requests()[0].cmd, 840);
  EXPECT_TRUE(helper->PostError("after", "r", "s"));
  ASSERT_TRUE(server->waitForRequests(2, kWait));
  // Exactly two requests, the start record and "after", show that the early record was dropped and
  // not kept for later.
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(name(server->requests()[1]), "after");
}

TEST_F(UploaderTest, SixtyOneRecordsWaitWhileTheWorkerSendsTheRestAreDropped) {
  ASSERT_TRUE(helper->Initialize("app", server->url("/pb/async").c_str()));
  // With its answer held, the worker stays in the first exchange and takes nothing more out, so
  // the number of posts accepted is the capacity itself.
  server->holdAnswers(true);
  ASSERT_TRUE(helper->PostNetWork());
  ASSERT_TRUE(server->waitForRequests(1, kWait));  // the worker is busy with it
  // Of 70 posts the first 61 are accepted and the last 9 refused.
  int queued = 0;
  for (int i = 0; i < 70; ++i) queued += helper->PostError(std::to_string(i).c_str(), "r", "s") ? 1 : 0;
  EXPECT_EQ(queued, 61);
  server->holdAnswers(false);
  ASSERT_TRUE(server->waitForRequests(62, kWait));
  // 1 start record and 61 queued ones make 62 requests. The marker must be number 63, which shows
  // that none of the 9 refused records follows late.
  ASSERT_TRUE(helper->PostError("marker", "r", "s"));
  ASSERT_TRUE(server->waitForRequests(63, kWait));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 63u);
  // Index 0 is the start record, so record i is found at 1 + i.
  for (int i = 0; i < 61; ++i) EXPECT_EQ(name(requests[1 + i]), std::to_string(i));
  EXPECT_EQ(name(requests[62]), "marker");
}

TEST_F(UploaderTest, PoolAndSslContextAreMadeOnceAndKept) {
  // The counts cover the whole process, where the agent's uploader may hold its own pool and
  // context. Only the growth is compared.
  const size_t pools = ps4::testing::livePoolCount();
  const size_t ssl = ps4::testing::liveSslContextCount();
  ASSERT_TRUE(helper->Initialize("a", server->url("/first").c_str()));
  // The second call replaces URL and app id, as the request to /second with prodId "b" shows, but
  // must reuse the pool and the context.
  ASSERT_TRUE(helper->Initialize("b", server->url("/second").c_str()));
  EXPECT_EQ(ps4::testing::livePoolCount(), pools + 1);
  EXPECT_EQ(ps4::testing::liveSslContextCount(), ssl + 1);
  ASSERT_TRUE(helper->PostNetWork());
  ASSERT_TRUE(server->waitForRequests(1, kWait));
  EXPECT_EQ(server->requests()[0].path, "/second");
  EXPECT_EQ(*server->requests()[0].header("prodId"), "b");
}

// The one worker sends every record in turn: an answer that never comes, or
// never ends, holds it only for the time limit, and the next record goes out.
TEST_F(UploaderTest, AnAnswerThatNeverEndsHoldsTheWorkerOnlyForTheTimeLimit) {
  // The local server's held answer goes to a client that has given up.
  std::signal(SIGPIPE, SIG_IGN);
  // Two seconds keep the test short and lie well below the 20 that waitUntil allows, so a worker
  // that ignores its limit fails the test.
  helper->setRequestTimeLimit(seconds(2));
  TricklingServer trickling;
  ASSERT_TRUE(trickling.start());
  struct Case {
    const char* name;
    std::string url;
    std::function<size_t()> requests;
    std::function<void(bool)> misbehave;
  } cases[] = {
      {"no answer", server->url("/pb/async"), [this] { return server->requests().size(); },
       [this](bool on) { server->holdAnswers(on); }},
      {"an answer trickled", trickling.url("/pb/async"), [&] { return trickling.requests(); },
       [&](bool on) { trickling.trickle(on); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(helper->Initialize("app", c.url.c_str()));
    // Both counters are read anew for each case, because the helper carries its count from one
    // case to the next.
    const size_t seen = c.requests();
    const uint64_t handled = helper->handledCount();
    c.misbehave(true);
    ASSERT_TRUE(helper->PostError("held", "r", "s"));
    // The request must have been read before the worker is seen to finish. This rules out that it
    // gave up without ever reaching the server.
    ASSERT_TRUE(waitUntil([&] { return c.requests() == seen + 1; }));
    ASSERT_TRUE(waitUntil([&] { return helper->handledCount() == handled + 1; }));
    // The server behaves again before "next" is posted, so that record tests whether the worker
    // recovered from the one it abandoned.
    c.misbehave(false);
    ASSERT_TRUE(helper->PostError("next", "r", "s"));
    ASSERT_TRUE(waitUntil([&] { return c.requests() == seen + 2; }));
  }
}

TEST_F(UploaderTest, AnErrorStatusEndsTheExchangeAndIsNotRetried) {
  ASSERT_TRUE(helper->Initialize("app", server->url("/pb/async").c_str()));
  server->setAnswer(404, "not here");
  ASSERT_TRUE(helper->PostError("lost", "r", "s"));
  ASSERT_TRUE(server->waitForRequests(1, kWait));
  server->setAnswer(200, "ok");
  ASSERT_TRUE(helper->PostError("next", "r", "s"));
  ASSERT_TRUE(server->waitForRequests(2, kWait));
  const auto requests = server->requests();
  // One worker sends in order, so a retry of "lost" would have come before "next" and shown up as
  // a third request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(name(requests[1]), "next");
}

TEST_F(UploaderTest, TheAnswerIsReadInPiecesOf1500Bytes) {
  const common_info snapshot = info();
  ASSERT_TRUE(helper->Initialize("app", server->url("/pb/async").c_str()));
  server->setAnswer(200, std::string(3000, 'a'));
  // The record is built and sent by hand on the test's own thread. This helper's queue stays
  // empty, so its worker adds nothing to the captured output.
  UploadInfo record;
  record.kind = 1;
  record.time = 1;
  record.MakeUniPacket(snapshot);
  testing::internal::CaptureStdout();
  // Debug output is on only around the sending. It is the means by which the test learns the size
  // of each read.
  debugLog.store(true);
  const bool sent = helper->ReportUniPacket(record, snapshot);
  debugLog.store(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sent);
  std::vector<int> reads;
  const std::regex read(R"(sceHttpReadData\(\) read (\d+) bytes)");
  for (std::sregex_iterator it(out.begin(), out.end(), read), end; it != end; ++it) reads.push_back(std::stoi((*it)[1]));
  // 3000 bytes make two full pieces of 1500, and the final read of 0 marks the end of the body.
  EXPECT_EQ(reads, (std::vector<int>{1500, 1500, 0}));
  EXPECT_NE(out.find("response code = 200\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Length = 3000\n"), std::string::npos);
}

TEST_F(UploaderTest, ALongBaseUrlIsCutTo255Characters) {
  std::string base = server->url("/");
  // The length of the origin varies with the port, so the padding is computed to bring the base to
  // exactly 250 characters.
  base += std::string(250 - base.size(), 'p');
  ASSERT_EQ(base.size(), 250u);
  ASSERT_TRUE(helper->Initialize("app", base.c_str()));
  ASSERT_TRUE(helper->PostNetWork());
  ASSERT_TRUE(server->waitForRequests(1, kWait));
  const std::string origin = server->url();
  // 250 characters and the 5 of "?aid=" fill the 255 completely, so nothing of the identifier
  // itself is left in the URL.
  EXPECT_EQ(origin + server->requests()[0].target, (base + "?aid=").substr(0, 255));
}

TEST_F(UploaderTest, GameTextsCannotBreakTheHeaders) {
  ASSERT_TRUE(helper->Initialize("app\r\nX-Injected: 1", server->url("/pb/async").c_str()));
  ASSERT_TRUE(helper->PostNetWork());
  ASSERT_TRUE(server->waitForRequests(1, kWait));
  const ConsoleRequest r = server->requests()[0];
  EXPECT_FALSE(r.header("X-Injected"));
  // Carriage return and line feed each become one space, hence the two spaces. The rest stays
  // inside the prodId value instead of starting a header line.
  EXPECT_EQ(*r.header("prodId"), "app  X-Injected: 1");
}

TEST(MsgQueue, HoldsSixtyOneRecordsInOrder) {
  MsgQueue<UploadInfo> queue;
  EXPECT_TRUE(queue.isEmpty());
  for (int round = 0; round < 3; ++round) {  // the indices pass the mask more than once
    SCOPED_TRACE(round);
    for (int i = 0; i < 64; ++i) {
      UploadInfo r;
      r.kind = 2;
      r.name = std::to_string(i);
      // Posts 61 to 63 find the queue full and return false. The reads below show that they
      // overwrote nothing.
      EXPECT_EQ(queue.postMsg(r), i < 61) << i;
    }
    UploadInfo out;
    for (int i = 0; i < 61; ++i) {
      ASSERT_TRUE(queue.consumeMsgOnce(out));
      EXPECT_EQ(out.name, std::to_string(i));
    }
    // Reading an empty queue returns false at once and leaves it usable for the next round.
    EXPECT_FALSE(queue.consumeMsgOnce(out));
    EXPECT_TRUE(queue.isEmpty());
  }
}

TEST(Gzip, TheWholePacketRoundTrips) {
  const std::string packet(10000, 'p');
  const std::vector<uint8_t> gz =
      UploadHelper::compreeByGZip(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  ASSERT_GE(gz.size(), 2u);
  // 0x1f 0x8b are the two bytes that begin every gzip stream.
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(wftest::serverGunzip(std::string(gz.begin(), gz.end())), packet);
  // Empty input gives an empty vector, not a gzip stream with an empty body.
  EXPECT_TRUE(UploadHelper::compreeByGZip(nullptr, 0).empty());
}

}  // namespace
}  // namespace Altocum::Wrenfall
