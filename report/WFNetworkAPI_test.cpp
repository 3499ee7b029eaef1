// Transport against the local collection server: what the server sees of a
// request, what the caller sees of each kind of answer, and the framed TCP
// exchange. The last tests post packages built by the serializer and check
// that the server decodes them to the same messages.
#include "report/WFNetworkAPI.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"
#include "platform/testing/temp_data_dir.h"
#include "report/VessaEnvelopeSources.h"
#include "report/VessaSerializer.h"
#include "report/WFGZip.h"
#include "report/schema/VessaPkgLite.pb.h"
#include "tests/support/collection_server.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using namespace std::chrono_literals;

// One completion as the test thread sees it. calls stays 0 when the wait ran out, so tests assert
// that calls is 1 before they look at the optionals.
struct HttpOutcome {
  std::optional<std::string> data;
  std::optional<WFURLResponse> response;
  std::optional<WFError> error;
  int calls = 0;
};

// Collects the one completion of a POST.
class Completion {
 public:
  // The returned function holds a bare pointer to this object, so the Completion must stay alive
  // until the request has finished. The same object would count a second call but keep only the
  // latest values.
  WFNetworkCompletion callback() {
    return [this](std::optional<std::string> data, std::optional<WFURLResponse> response,
                  std::optional<WFError> error) {
      // Needed because a completion normally runs on the request's own thread while the test
      // thread reads the outcome in wait().
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_.data = std::move(data);
      outcome_.response = std::move(response);
      outcome_.error = std::move(error);
      // Raised under the same lock as the three values, so a waiter that sees a count above 0 also
      // sees the values belonging to it.
      ++outcome_.calls;
      done_.notify_all();
    };
  }
  // Returns a copy taken under the lock. With a timeout of 0 the condition is still checked once,
  // so a completion that already ran inside the call gives calls 1, and one still pending gives
  // calls 0.
  HttpOutcome wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a completion that ran before the wait began, whose notification would
    // otherwise be missed, and it ignores spurious wake-ups.
    done_.wait_for(lock, timeout, [&] { return outcome_.calls > 0; });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  HttpOutcome outcome_;
};

// Gives each test a running server and known settings. Ports, time-outs and the stored app id are
// process-wide, so TearDown must put them back or they would carry over into later tests.
class WFNetworkAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts first because its TCP port is read on the next line.
    ASSERT_TRUE(server_.start());
    WFNetworkAPI::setTcpPort(server_.tcpPort());
    WFNetworkAPI::setTcpTimeout(5);
    WFNetworkAPI::setRequestTimeout(30);
    // The serializer takes the app id from this store; the crash package test expects to find
    // "app-net" in the envelope the server received.
    WFStorager::sharedInstance().saveValue(std::string("app-net"), WFTemporaryValueAppId);
  }
  void TearDown() override {
    server_.stop();
    // Saves an empty store object over the test's app id, so that later tests do not pick it up.
    WFStorager::sharedInstance().saveValue(WFStoreObject(), WFTemporaryValueAppId);
    WFNetworkAPI::setTcpPort(8085);
    WFNetworkAPI::setTcpTimeout(5);
    WFNetworkAPI::setRequestTimeout(30);
  }

  // Posts and blocks until the completion ran or the default 10 seconds passed. It appends its own
  // query, so path must not carry one already.
  HttpOutcome post(const std::string& path, std::string body,
                   const std::optional<WFHeaderFields>& headers = std::nullopt) {
    Completion c;
    WFNetworkAPI::postWithURL(server_.url(path) + "?aid=A-1", headers, std::move(body), c.callback());
    return c.wait();
  }

  platform::testing::TempDataDir dir_;
  wftest::CollectionServer server_;
};

TEST(WFNetworkAPIEncoding, PercentEncodingForFormData_Table) {
  // The order of the two steps shows in the results: a literal "+" becomes "%2B" before a blank
  // becomes "+", so the two stay distinct. A no-break space is no blank and gives "%C2%A0". Its
  // literal is split in two because "\xA0b" would be read as one longer hex escape.
  struct {
    const char* name;
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"nil", std::nullopt, ""},
      {"blank and ampersand", "a b&c", "a+b%26c"},
      {"kept punctuation", "*-._", "*-._"},
      {"other ASCII", "/:?=+%~!'\"", "%2F%3A%3F%3D%2B%25%7E%21%27%22"},
      {"line breaks cannot split a header", "x\r\nEvil: 1", "x%0D%0AEvil%3A+1"},
      {"letters of other scripts stay", "caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9+\xE4\xB8\xAD"},
      {"combining mark stays", "e\xCC\x81", "e\xCC\x81"},
      {"emoji is encoded", "\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"no-break space is encoded", "a\xC2\xA0" "b", "a%C2%A0b"},
      {"bytes that are not UTF-8", "\xff\xfe", "%FF%FE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WFNetworkAPI::stringByAddingPercentEncodingForFormData(c.in), c.out);
  }
}

TEST(WFNetworkAPIEncoding, RequestHeaders_TlsFlagForHttpsInAnyCase) {
  // "bad name" holds a blank and so is no HTTP token. "empty" must go out as "empty;" because
  // libcurl takes "empty:" with nothing behind it as an order to drop the header.
  const WFHeaderFields caller = {{"cmd", "631"}, {"model", "Mac 14"}, {"bad name", "x"}, {"empty", ""}};
  struct {
    const char* url;
    // Expected only when the whole scheme is https, in any letter case; "httpsx" merely begins
    // with the same letters and gets no flag.
    bool tls;
  } cases[] = {{"https://c.example/pb", true}, {"HTTPS://c.example/pb", true}, {"Https://c.example", true},
               {"http://c.example/pb", false}, {"httpsx", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::vector<std::string> lines = WFNetworkAPI::requestHeaderLines(c.url, caller);
    // Compares whole lines, so a header with the right name but a differently encoded value does
    // not count.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("Content-Type: application/octet-stream"));
    const std::vector<std::string> fileLines = WFNetworkAPI::requestHeaderLines(c.url, caller, false);
    // The bare name must be the first line of the file form; the caller's headers come after it.
    EXPECT_EQ(fileLines.front(), "Content-Type:");
    EXPECT_EQ(has("tls: 1"), c.tls);
    EXPECT_TRUE(has("cmd: 631"));
    EXPECT_TRUE(has("model: Mac+14"));
    EXPECT_TRUE(has("empty;"));
    // Looks for the name anywhere in each line, so the header may not slip through in another form
    // either.
    for (const auto& l : lines) EXPECT_EQ(l.find("bad name"), std::string::npos);
  }
}

TEST_F(WFNetworkAPITest, Post_ServerSeesExactBodyAndHeaders) {
  // Built once and kept: post() takes its own copy, so the bytes the server received can be
  // compared with these afterwards.
  const std::string body = VessaSerializer::dataWithPBObject(WFRawData{"record"}, WFMmapRequestCMD).value();
  const HttpOutcome out = post("/crash", body, WFHeaderFields{{"cmd", "651"}, {"model", "Mac 14,2 & co"}});
  ASSERT_EQ(out.calls, 1);
  ASSERT_FALSE(out.error) << out.error->message;
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 200);
  ASSERT_TRUE(out.data);
  EXPECT_EQ(out.response->expectedContentLength, static_cast<int64_t>(out.data->size()));
  std::optional<WFPBResponsePkg> answer = VessaSerializer::responsePkgWithData(out.data);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result(), 0);
  EXPECT_EQ(answer->gatewayip(), "127.0.0.1");
  // The text is the numeric time divided by 1000 with the remainder dropped: 1700000000123 would
  // give "1700000000".
  EXPECT_EQ(answer->valuemap().at("serverTime"), std::to_string(answer->servertime() / 1000));

  const wftest::ReceivedRequest r = server_.requests().at(0);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.params.at("aid"), "A-1");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  // These three absences show that the body was not sent chunked, that a plain http address gets
  // no tls flag, and that no compressed answer was asked for.
  EXPECT_FALSE(r.header("Transfer-Encoding"));
  EXPECT_FALSE(r.header("tls"));
  EXPECT_FALSE(r.header("Accept-Encoding"));
  // The HTTP layer of the local server undoes %XX in header values (not "+"):
  // the exact text on the wire is checked in RequestHeaders_TlsFlagForHttpsInAnyCase.
  EXPECT_EQ(r.header("model"), "Mac+14,2+&+co");
  EXPECT_EQ(r.cmd, 651);
  EXPECT_EQ(r.inner, "record");
  EXPECT_TRUE(r.error.empty()) << r.error;
}

TEST_F(WFNetworkAPITest, Post_EveryAnswerFaultReachesTheCaller) {
  // One row per kind of answer. Only the transport failure yields an error: status 500 and a
  // garbage body arrive as ordinary answers, and it is left to the caller to judge the status and
  // parse the data.
  struct Case {
    const char* name;
    wftest::HttpFault fault;
    int64_t result;
    int64_t status;          // 0: a transport error is expected
    bool answerParses;
    // False stands for an expectedContentLength of -1, which covers both a missing header and a
    // chunked answer.
    bool lengthKnown;
  } cases[] = {
      {"plain answer", wftest::HttpFault::kNone, 0, 200, true, true},
      {"non-zero result", wftest::HttpFault::kNone, 7, 200, true, true},
      {"status 500", wftest::HttpFault::kStatus500, 0, 500, true, true},
      {"envelope without response", wftest::HttpFault::kNoResponse, 0, 200, false, true},
      {"garbage body", wftest::HttpFault::kGarbageBody, 0, 200, false, true},
      {"no Content-Length", wftest::HttpFault::kMissingContentLength, 0, 200, true, false},
      {"chunked", wftest::HttpFault::kChunked, 0, 200, true, false},
      {"Content-Length larger than the body", wftest::HttpFault::kWrongContentLength, 0, 0, false, false},
  };
  const std::string body = VessaSerializer::dataWithPBObject(WFRawData{"r"}, 0).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one server serves every row, so fault and answer are set anew each time; otherwise a row
    // would inherit those of the row before.
    server_.setHttpFault(c.fault);
    wftest::ServerAnswer answer;
    answer.result = c.result;
    server_.setAnswer(answer);
    const HttpOutcome out = post("/crash", body);
    ASSERT_EQ(out.calls, 1);
    // The row announcing more bytes than it sends ends here: curl counts the short transfer as
    // failed, and neither response nor partial data is handed over. The checks below would
    // dereference an empty response.
    if (c.status == 0) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->domain, "libcurl");
      EXPECT_FALSE(out.response);
      EXPECT_FALSE(out.data);
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.response->statusCode, c.status);
    EXPECT_EQ(out.response->expectedContentLength >= 0, c.lengthKnown);
    std::optional<WFPBResponsePkg> parsed = VessaSerializer::responsePkgWithData(out.data);
    EXPECT_EQ(parsed.has_value(), c.answerParses);
    if (parsed) {
      EXPECT_EQ(parsed->result(), c.result);
    }
  }
}

TEST_F(WFNetworkAPITest, Post_QuickAcceptanceHeaderWithEmptyBody) {
  server_.setHttpFault(wftest::HttpFault::kNstatEmpty);
  const HttpOutcome out = post("/crash", "x");
  ASSERT_FALSE(out.error);
  // The lookup ignores letter case, so the spelling the server uses for the name does not matter.
  EXPECT_EQ(out.response->valueForHTTPHeaderField("NSTAT"), "7");
  // The data must be present and empty. An absent value would not compare equal to "", so an empty
  // answer stays distinct from no answer.
  EXPECT_EQ(out.data, "");
  // 0 is a length the server stated, unlike the -1 for an answer that states none.
  EXPECT_EQ(out.response->expectedContentLength, 0);
}

TEST_F(WFNetworkAPITest, Post_SlowAnswerArrivesOrTimesOut) {
  // 0.3 seconds is far below the 30 second time-out set by the fixture, so this answer must still
  // arrive.
  server_.setAnswerDelay(300ms);
  HttpOutcome out = post("/crash", "x");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.response->statusCode, 200);

  // Without progress for longer than the request time-out the POST fails.
  WFNetworkAPI::setRequestTimeout(0.5);
  // The answer would come after 3 seconds. That leaves room for the 0.5 second limit to be noticed
  // even though progress is looked at only about once a second.
  server_.setAnswerDelay(3000ms);
  out = post("/crash", "x");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain, "libcurl");
}

// A server that takes the request and never answers: each POST, body or
// file, ends with a time-out error once the request time-out has passed
// without progress, not seconds later, so that the report queue behind it
// is held no longer than that.
TEST_F(WFNetworkAPITest, Post_HungServerEndsWithinTheRequestTimeout) {
  server_.setHttpFault(wftest::HttpFault::kHung);
  WFNetworkAPI::setRequestTimeout(1);
  const std::string file = dir_.path() + "/record";
  {
    // The inner block closes the stream before the upload starts, so all 20000 bytes are in the
    // file when it is read.
    std::ofstream out(file, std::ios::binary);
    out << std::string(20000, 'r');
  }
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "body");
    Completion c;
    // Taken before the request starts, so the measured time covers the whole request; a steady
    // clock is not moved by changes to the system time.
    const auto begin = std::chrono::steady_clock::now();
    if (fromFile) {
      WFNetworkAPI::safelyUploadWithURL(server_.url("/error") + "?aid=A-1", std::nullopt, file, c.callback());
    } else {
      WFNetworkAPI::postWithURL(server_.url("/crash") + "?aid=A-1", std::nullopt, std::string(20000, 'b'), c.callback());
    }
    // Much longer than the limit being tested, so a late time-out still arrives here and fails on
    // the measured duration, with its error at hand.
    const HttpOutcome out = c.wait(20s);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, 28);  // timed out
    // The lower bound catches a request that gives up before the full second without progress has
    // passed.
    EXPECT_GE(took, 1s);
    // Progress is looked at about once a second while nothing moves; the
    // rest is margin for a loaded machine or a sanitizer's slowdown, still
    // well short of a second time-out period.
    EXPECT_LT(took, 3500ms);
  }
}

// An answer larger than any answer is refused with an error, announced or
// not; never read whole into memory.
TEST_F(WFNetworkAPITest, Post_OversizedAnswerIsRefused) {
  // The two cases reach the limit differently: one answer states its size up front, the other can
  // only be counted as its chunks come in.
  for (const auto fault : {wftest::HttpFault::kHugeBody, wftest::HttpFault::kHugeChunkedBody}) {
    SCOPED_TRACE(fault == wftest::HttpFault::kHugeBody ? "announced" : "chunked");
    server_.setHttpFault(fault);
    const HttpOutcome out = post("/crash", "x");
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    // The word is expected in both cases, which tells a refusal for size from other transport
    // errors such as a time-out.
    EXPECT_NE(out.error->message.find("exceeds"), std::string::npos) << out.error->message;
    EXPECT_FALSE(out.data);
  }
}

TEST_F(WFNetworkAPITest, Post_OwnErrorsBeforeAnythingIsSent) {
  Completion c;
  WFNetworkAPI::postWithURL(std::nullopt, std::nullopt, "x", c.callback());
  // No waiting is allowed: without a URL no request starts, so the completion must have run before
  // postWithURL returned.
  HttpOutcome out = c.wait(0ms);  // synchronous
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.error->message, "url is nil");
  // Errors raised by the class itself repeat the message as their domain, while curl's failures
  // carry "libcurl"; callers can tell the two apart by that.
  EXPECT_EQ(out.error->domain, "url is nil");
  EXPECT_EQ(out.error->code, -1);

  Completion other;
  // A URL is given, so this passes the check for a missing one; the refusal of the file scheme
  // comes from curl and carries its domain.
  WFNetworkAPI::postWithURL("file:///etc/passwd", std::nullopt, "x", other.callback());
  out = other.wait();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain, "libcurl");
  WFNetworkAPI::postWithURL(server_.url("/crash"), std::nullopt, "x", nullptr);  // no completion: fine
  // Without a completion there is nothing else to wait on, so the arrival at the server is what
  // shows that the request was still sent.
  EXPECT_TRUE(server_.waitForRequests(1, 5s));
}

TEST_F(WFNetworkAPITest, FileUpload_SendsTheFileWithoutAContentType) {
  // Larger than the 8 KiB under which a form body would still be accepted:
  // no form type may slip in for the missing one.
  std::mt19937 rng(5);
  std::string contents(100 << 10, '\0');
  for (auto& ch : contents) ch = static_cast<char>(rng());
  const std::string path = dir_.path() + "/UserError-1";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload opens it.
  std::ofstream(path, std::ios::binary) << contents;

  Completion c;
  WFNetworkAPI::safelyUploadWithURL(server_.url("/error"), WFHeaderFields{{"cmd", "631"}}, path, c.callback());
  const HttpOutcome out = c.wait();
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.response->statusCode, 200);
  const wftest::ReceivedRequest r = server_.requests().at(0);
  EXPECT_EQ(r.body, contents);
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(contents.size()));
  EXPECT_EQ(r.header("cmd"), "631");
}

TEST_F(WFNetworkAPITest, FileUpload_RefusesWhatIsNoFile) {
  // The first row also passes a folder as its path, yet expects the message about the URL: the URL
  // is checked before the path.
  struct {
    const char* name;
    std::optional<std::string> url;
    std::string path;
    std::string message;
  } cases[] = {
      {"no url", std::nullopt, dir_.path(), "requestUrlString is nil"},
      {"missing file", server_.url("/error"), dir_.path() + "/missing",
       "WFNetworkAPI report userError failed, path is not exist or is dir"},
      {"folder", server_.url("/error"), dir_.path(), "WFNetworkAPI report userError failed, path is not exist or is dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Completion done;
    WFNetworkAPI::safelyUploadWithURL(c.url, std::nullopt, c.path, done.callback());
    // A refused upload never starts a request, so its completion must already have run when the
    // call returns.
    const HttpOutcome out = done.wait(0ms);  // synchronous
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.error->message, c.message);
    EXPECT_EQ(out.error->code, -1);
  }
  // Checked once after all rows, with a short wait so that a request sent in error has time to
  // show up.
  EXPECT_FALSE(server_.waitForRequests(1, 100ms));
}

// ---- TCP ---------------------------------------------------------------------

struct TcpOutcome {
  // Kept apart from calls because the two must agree: true goes with exactly one completion, false
  // with none.
  bool returned = false;
  int calls = 0;
  std::optional<std::string> data;
};

// The lambda may capture the local outcome by reference because postWithTcp blocks and runs the
// completion before it returns.
TcpOutcome tcpExchange(const std::string& url, const std::string& body) {
  TcpOutcome out;
  out.returned = WFNetworkAPI::postWithTcp(url, body, [&](std::optional<std::string> data, std::optional<WFError> e) {
    ++out.calls;
    out.data = std::move(data);
    // A completion runs only for a whole reply, so it must never bring an error; failures show in
    // the return value alone.
    EXPECT_FALSE(e);
  });
  return out;
}

TEST_F(WFNetworkAPITest, Tcp_ReplyIsAGzippedAnswerEnvelope) {
  WFPBUserInfoPackage session;
  session.set_procename("game");
  // This channel has no HTTP headers, so the serializer packs these into the body itself, and the
  // values travel without percent-encoding.
  const std::map<std::string, std::string> headers = {{"cmd", "641"}, {"model", "Mac 14,2"}};
  const std::string body = VessaSerializer::dataWithPBObjectForTcp(&session, 0, &headers).value();
  // All three replies must give the same payload: the reader has to join pieces until the frame is
  // whole and leave out bytes that follow it.
  for (auto fault : {wftest::TcpFault::kNone, wftest::TcpFault::kInPieces, wftest::TcpFault::kTrailingBytes}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server_.setTcpFault(fault);
    // Keeps at(0) below pointing at the request of this round.
    server_.clearRequests();
    const TcpOutcome out = tcpExchange(server_.url("/crash"), body);
    ASSERT_TRUE(out.returned);
    ASSERT_EQ(out.calls, 1);
    std::optional<std::string> envelope = wf_dataByGZipDecompressingDataWithError(*out.data);
    ASSERT_TRUE(envelope) << "exactly the frame's payload, nothing behind it";
    ASSERT_TRUE(VessaSerializer::responsePkgWithData(envelope));

    const wftest::ReceivedRequest r = server_.requests().at(0);
    EXPECT_EQ(r.transport, "tcp");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("model"), "Mac 14,2");  // unencoded
    ASSERT_TRUE(r.userInfo);
    EXPECT_EQ(r.userInfo->procename(), "game");
  }
}

TEST_F(WFNetworkAPITest, Tcp_NoWholeReplyReturnsFalseWithoutCompletion) {
  // The silent case uses up the whole time-out, so it is cut from 5 seconds to 0.3.
  WFNetworkAPI::setTcpTimeout(0.3);
  const std::string body = VessaSerializer::dataWithPBObject(WFRawData{"r"}, 0).value();
  for (auto fault : {wftest::TcpFault::kSilent, wftest::TcpFault::kTruncated, wftest::TcpFault::kOversized}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server_.setTcpFault(fault);
    server_.clearRequests();
    const TcpOutcome out = tcpExchange(server_.url("/crash"), body);
    EXPECT_FALSE(out.returned);
    EXPECT_EQ(out.calls, 0);
    // The client may give up before the server has noted the request, hence a wait here.
    EXPECT_TRUE(server_.waitForRequests(1, 5s)) << "the request itself went out";
  }
}

TEST_F(WFNetworkAPITest, Tcp_RefusedBeforeConnecting) {
  // Compared again after the rows: a count that has not moved shows the refusals came before any
  // connection was opened.
  const size_t before = server_.tcpConnections();
  const std::string body = "x";
  struct {
    const char* name;
    std::optional<std::string> url;
  } cases[] = {
      {"no url", std::nullopt},
      {"no host", "http://"},
      {"not a url", "collector without scheme"},
      // Identifiers travel in clear on this channel: never for an https address.
      {"https address", "https://127.0.0.1:" + std::to_string(server_.httpPort()) + "/crash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tcpExchange takes a plain string, so a missing URL is tried here as "" and on the next line
    // as a real nullopt. The second call also passes no completion, which a refused exchange must
    // tolerate.
    const TcpOutcome out = tcpExchange(c.url.value_or(""), body);
    EXPECT_FALSE(WFNetworkAPI::postWithTcp(c.url, body, nullptr));
    EXPECT_FALSE(out.returned);
    EXPECT_EQ(out.calls, 0);
  }
  EXPECT_EQ(server_.tcpConnections(), before);

  // Nobody listening: refused at once.
  wftest::CollectionServer other;
  ASSERT_TRUE(other.start());
  // Read while the server still runs; once it has stopped, this is a port nobody listens on.
  const uint16_t closedPort = other.tcpPort();
  other.stop();
  WFNetworkAPI::setTcpPort(closedPort);
  EXPECT_FALSE(tcpExchange(server_.url("/crash"), body).returned);
}

// ---- packages end to end -------------------------------------------------------

TEST_F(WFNetworkAPITest, CrashPackage_DecodesAtTheServerToAnEqualMessage) {
  WFPBExceptionUploadPackage package;
  WFPBExceptionUpload* r = package.add_list();
  r->set_type("100");
  r->set_crashtime(1700000000123);
  r->set_expname("SIGSEGV");
  r->set_expuid("E-1");
  r->set_stackbeginaddress(0x7ffee000);
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty.
  r->set_stackdata(std::string("\x00\x01\xff", 3));
  (*r->mutable_allstacks())["Thread 0"] = "0 game 0x1000 main + 4";
  WFPBAttachment* a = r->add_attaches();
  a->set_type(11);
  a->set_filename("wrenfalllog.txt");
  a->set_data("log");
  // With 0 as the command the serializer settles it from the message: the bytes carry 631 in field
  // 7, although they are built before the "cmd" header is given.
  const std::string body = VessaSerializer::dataWithPBObject(&package, 0).value();
  const HttpOutcome out = post("/crash", body, WFHeaderFields{{"cmd", "631"}});
  ASSERT_FALSE(out.error);

  const wftest::ReceivedRequest got = server_.requests().at(0);
  ASSERT_TRUE(got.error.empty()) << got.error;
  EXPECT_EQ(got.cmd, 631);
  EXPECT_TRUE(got.innerWasGzipped);
  EXPECT_FALSE(got.consoleVariant);
  ASSERT_TRUE(got.exceptionPackage);
  // Compares field by field, including the map, the raw stack bytes and the attachment, so a value
  // lost on the way fails the test.
  EXPECT_TRUE(MessageDifferencer::Equals(*got.exceptionPackage, package));
  EXPECT_EQ(got.envelope->request().prodid(), "app-net");

  // protoc reads the same bytes without the schema.
  const std::string file = dir_.path() + "/body.bin";
  std::ofstream(file, std::ios::binary) << body;
  // decode_raw prints field numbers instead of names, so the checks below pin the numbers on the
  // wire independently of the generated classes.
  const std::string command = std::string(WF_PROTOC_EXECUTABLE) + " --decode_raw < " + file;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  // The loop above reads to the end of the output first; closing earlier could break the pipe
  // while protoc still writes and turn its exit status into a failure.
  EXPECT_EQ(pclose(pipe), 0) << text;
  EXPECT_NE(text.find("4: \"MvtServer\""), std::string::npos) << text;
  EXPECT_NE(text.find("7: 631"), std::string::npos) << text;
}

TEST_F(WFNetworkAPITest, SessionAnswer_StrategyEncipheredByTheServerIsReadByTheSdk) {
  wftest::ServerAnswer answer;
  ::MvtStrategy strategy;
  strategy.set_enable(true);
  strategy.set_httpsurl("https://collector.example/pb");
  (*strategy.mutable_valuemap())["B1"] = "1";
  strategy.set_eventtimeinterval(60);
  answer.strategy = strategy;
  // These come back as entries of the answer's value map, while the strategy travels in its byte
  // buffer.
  answer.credentials = {{"tmpSecretId", "ID"}, {"bucket", "b-1"}};
  server_.setAnswer(answer);

  WFPBUserInfoPackage session;
  session.set_type(1);
  const HttpOutcome out = post("/", VessaSerializer::dataWithPBObject(&session, 0).value());
  ASSERT_FALSE(out.error);
  std::optional<WFPBResponsePkg> response = VessaSerializer::responsePkgWithData(out.data);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->cmd(), WFStrategyResponseCMD);
  EXPECT_EQ(response->valuemap().at("tmpSecretId"), "ID");
  std::optional<WFPBMvtStrategy> got = VessaSerializer::strategyWithData(response->sbuffer(), true);
  ASSERT_TRUE(got);
  // Equality with the message set above shows that server and SDK agree on the cipher as well as
  // on the encoding.
  EXPECT_TRUE(MessageDifferencer::Equals(*got, strategy));

  // Crash reports get no strategy.
  const WFPBExceptionUploadPackage crash;
  const HttpOutcome crashOut = post("/crash", VessaSerializer::dataWithPBObject(&crash, 0).value());
  // The server still holds the same answer with its strategy, so the command 0 comes from the kind
  // of package posted, not from a changed setting.
  EXPECT_EQ(VessaSerializer::responsePkgWithData(crashOut.data)->cmd(), 0);
}

TEST_F(WFNetworkAPITest, LiteListAndConsolePacket_DecodeAtTheServer) {
  WFPBUserInfoLiteList list;
  list.add_list()->set_sceneid("level-3");
  HttpOutcome out = post("/userInfoLite", VessaSerializer::dataWithPBObject(&list, 0).value(),
                         WFHeaderFields{{"cmd", "641"}});
  ASSERT_FALSE(out.error);

  // The console edition: inner message plain, the whole envelope gzipped.
  QRV_PB::ExceptionUploadPackage consolePackage;
  consolePackage.add_list()->set_expuid("C-1");
  QRV_PB::UniPacket envelope;
  envelope.set_encodename("utf-8");
  envelope.set_irequestid(1);
  envelope.set_sservantname("WFServer");
  envelope.set_sfuncname("sync");
  envelope.mutable_request()->set_platformid(11);
  envelope.mutable_request()->set_cmd(830);
  // Stored without compression. The crash package nests the other way round, with a gzipped
  // message inside the envelope.
  envelope.mutable_request()->set_sbuffer(consolePackage.SerializeAsString());
  // No "cmd" header goes with this one, so the server has to recognise the edition from the body
  // alone.
  out = post("/", wf_dataByGZipCompressingWithError(envelope.SerializeAsString()).value());
  ASSERT_FALSE(out.error);

  // post() waits for each answer before the next request starts, so the list comes first and the
  // console packet second.
  const std::vector<wftest::ReceivedRequest> got = server_.requests();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].liteList) << got[0].error;
  EXPECT_EQ(got[0].liteList->list(0).sceneid(), "level-3");
  EXPECT_EQ(got[0].cmd, 641);
  ASSERT_TRUE(got[1].exceptionPackage) << got[1].error;
  EXPECT_TRUE(got[1].consoleVariant);
  EXPECT_FALSE(got[1].innerWasGzipped);
  EXPECT_EQ(got[1].exceptionPackage->list(0).expuid(), "C-1");
}

}  // namespace
