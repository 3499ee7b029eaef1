/*
 * Checks which error code and message an upload ends with when a request step, a local file or a
 * dependency fails, and how many requests were made on the way. Tests on the first fixture go
 * through upload() to the object store, with faults switched on one step at a time. Tests on the
 * second build operations by hand and run them on a private queue, finish them directly, or
 * replace the HTTP transport with a lambda. The last test calls the upload id parser on its own.
 */
#include "attachment/WFZMONetworkOperation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "attachment/WFZMOHTTP.h"
#include "attachment/testing/object_store_fixture.h"
#include "platform/testing/test_latch.h"

namespace {

using Step = wf_test::ObjectStore::Step;
using Fault = wf_test::ObjectStore::Fault;
constexpr size_t kMiB = 1048576;

// Every request step's error code, driven by the store's fault switches, on
// a 2.5 MiB upload in three parts (store scheme, block size 1).
class RequestStepFaultsTest : public ObjectStoreFixture {};

TEST_F(RequestStepFaultsTest, ErrorCodesAndAttemptsPerStep) {
  // The 2500 ms stalls in the table must outlast this timeout. A stall that happens once is then
  // cured by the repeat, and one that lasts ends in -1001 after two attempts.
  WFZMOHTTP::setOperationTimeout(1);
  struct Case {
    const char* name;
    Step step;
    Fault fault;
    int64_t code;  // 0: the upload succeeds
    // Requests the store should record for this case, repeats included. One initiate answered with
    // 500 and then a good one gives 2, 3, 1: two initiates, three parts, one commit.
    size_t initiates, parts, completes;
  } cases[] = {
      {"initiate 500 twice", Step::Initiate, {500}, 28, 2, 0, 0},
      {"initiate 500 once, then fine", Step::Initiate, {.status = 500, .times = 1}, 0, 2, 3, 1},
      {"initiate without upload id", Step::Initiate, {.omitId = true}, 29, 1, 0, 0},
      {"part 500 twice", Step::Part, {500}, 28, 1, 2, 0},
      {"part without ETag", Step::Part, {.omitId = true}, 30, 1, 1, 0},
      {"part ETag spelled Etag", Step::Part, {.etagHeaderName = "Etag"}, 0, 1, 3, 1},
      {"complete 403 once", Step::Complete, {403}, 28, 1, 3, 1},
      {"complete stalls once", Step::Complete, {.stallMs = 2500, .times = 1}, 0, 1, 3, 2},
      {"initiate stalls", Step::Initiate, {.stallMs = 2500}, -1001, 2, 0, 0},
  };
  // The rows also show what is repeated: a 500 or a stall gets a second attempt, while a 403 or an
  // answer lacking its id does not. With "part 500 twice" both part requests are for the first
  // part, because later parts wait for it and fail without sending.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay set in the store until cleared, so one left from the previous row would also hit
    // this one.
    store_->clearFaults();
    store_->setFault(c.step, c.fault);
    // The store keeps a single request list for the whole test; counting from this index leaves
    // out the earlier rows.
    const auto before = store_->requests().size();
    auto st = std::make_shared<WFZMOStatistics>();
    st->setExpUid(kReportId);
    // 5 * kMiB / 2 is 2621440 bytes, cut into parts of 1048576, 1048576 and 524288.
    auto out = upload(credential(0), writeZip(5 * kMiB / 2), st);
    auto records = store_->requests();
    // Indexed by the numeric value of Step, so it needs a slot for each step the store can record.
    size_t counts[4] = {};
    for (size_t i = before; i < records.size(); ++i) ++counts[static_cast<int>(records[i].step)];
    EXPECT_EQ(counts[static_cast<int>(Step::Initiate)], c.initiates);
    EXPECT_EQ(counts[static_cast<int>(Step::Part)], c.parts);
    EXPECT_EQ(counts[static_cast<int>(Step::Complete)], c.completes);
    if (c.code == 0) {
      ASSERT_FALSE(out.error) << out.error->message;
      EXPECT_EQ(out.response->statusCode, 200);
      // The statistics must agree with the outcome handed to the caller: the HTTP status on
      // success, the error's code and message otherwise.
      EXPECT_EQ(st->retCode(), 200);
    } else {
      // An ASSERT, because the lines below dereference the error.
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code, c.code) << out.error->message;
      EXPECT_EQ(st->retCode(), c.code);
      EXPECT_EQ(st->retMsg(), out.error->message);
    }
    // The failure is carried to the commit before it builds its request.
    if (c.step == Step::Initiate && c.fault.omitId) {
      // The multipart path sets step 3 before it queues anything, so 4 shows that the commit ran
      // and advanced the step, although the store saw no complete request.
      EXPECT_EQ(st->step(), 4);
    }
  }
}

// The single PUT leaves the status to its caller: no error.
TEST_F(RequestStepFaultsTest, SinglePutStatusAndTransportFailures) {
  store_->setFault(Step::Put, {503});
  // 100 bytes fit into one part, so this upload takes the single PUT path and not the multipart
  // chain.
  auto out = upload(credential(1), writeZip(100));
  EXPECT_FALSE(out.error);
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 503);

  // A signature the store does not accept.
  store_->clearFaults();
  auto wrong = credential(1);
  wrong.setSecretKey("not-the-key");
  out = upload(wrong, writeZip(100));
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 403);
  // The rejection text pins the 403 to the signature; the status alone would not tell which check
  // refused the request.
  EXPECT_EQ(store_->requests().back().rejection, "signature does not match");

  // A credential value that would split the request is never sent.
  auto forged = credential(0);
  forged.setToken(std::string("token\r\nX-Injected: 1"));
  // Comparing the count before and after shows that the line break in the token was refused before
  // sending, not by the store.
  const size_t sent = store_->requests().size();
  out = upload(forged, writeZip(100));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, -1000) << out.error->message;
  EXPECT_EQ(store_->requests().size(), sent);

  // An untrusted certificate and a closed port: the platform's codes.
  WFZMOHTTP::setCAFile("/etc/ssl/certs/ca-certificates.crt");
  out = upload(credential(0), writeZip(100));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, -1202) << out.error->message;
  // Stopped last, since nothing after this can reach the store. The connection now fails before
  // any certificate is looked at, so the CA file changed above no longer matters.
  store_->stop();
  out = upload(credential(0), writeZip(100));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, -1004) << out.error->message;
}

// ---- codes that need local fault injection ---------------------------------

class LocalFaultsTest : public ObjectStoreFixture {
 protected:
  // The id is set in advance, so a test can finish or cancel this step and have its dependents see
  // an id without any request being made.
  static std::shared_ptr<WFZMOGetUploadIdOperation> initiate(const std::string& id) {
    auto op = std::make_shared<WFZMOGetUploadIdOperation>("zmo_uploadIdOper", "https://h/x.zip", WFZMOCredential(), 1);
    op->setUploadId(id);
    return op;
  }
  // The returned handle stays owned by the fixture: it is kept in opened_ and closed in TearDown,
  // so a test must not close it. The counter gives each file a name of its own.
  FILE* fileWith(const std::string& bytes) {
    const std::string path = dir_.path() + "/f" + std::to_string(files_++);
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    opened_.push_back(f);
    return f;
  }
  void TearDown() override {
    for (FILE* f : opened_) std::fclose(f);
    ObjectStoreFixture::TearDown();
  }
  // Runs the operations on a queue of their own and waits for them.
  static void run(const std::vector<platform::OperationPtr>& ops) {
    platform::OperationQueue queue;
    // The true argument makes the call block until the operations are done, so tests can read
    // their results, and lambdas can refer to test locals, without further waiting.
    queue.addOperations(ops, true);
  }
  int files_ = 0;
  std::vector<FILE*> opened_;
};

TEST_F(LocalFaultsTest, PartPreparationErrors) {
  FILE* bad = std::fopen((dir_.path() + "/w").c_str(), "w");
  opened_.push_back(bad);
  std::fgetc(bad);  // reading a write-only stream sets its error indicator
  ASSERT_TRUE(std::ferror(bad));
  // Each row breaks one thing the part needs before it can build its request. "short read" claims
  // 10 bytes where the file holds 3; reaching the end is not a stream error, hence "file error:
  // 0". "part too large" asks for 3 GiB of a 4 GiB file, written as int64_t because the shifts
  // would overflow a 32-bit int.
  struct Case {
    const char* name;
    std::string uploadId;
    FILE* file;
    int64_t maxBytes, fileSize, beginPos;
    int64_t code;
    const char* message;
  } cases[] = {
      {"no upload id", "", fileWith("abc"), 10, 0, 0, 31,
       "ZMO operation(p) get dependent operation(zmo_uploadIdOper) upload Id error"},
      {"no file", "U", nullptr, 10, 0, 0, 34, "ZMO operation(p) file is nil"},
      {"file error", "U", bad, 10, 0, 0, 35, "ZMO operation(p) file error: 1"},
      {"short read", "U", fileWith("abc"), 10, 10, 0, 35, "ZMO operation(p) file error: 0"},
      {"empty file", "U", fileWith(""), 10, 0, 0, 36, "ZMO operation(p) file size is 0"},
      {"part too large", "U", fileWith("abc"), int64_t{3} << 30, int64_t{4} << 30, 0, 37,
       "ZMO operation(p) alloc body data exception: (null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished step that hands its upload id down the chain.
    auto ready = std::make_shared<WFZMONetworkOperation>("zmo_uploadIdOper", "https://h/x.zip", WFZMOCredential(), 1);
    ready->setUploadId(c.uploadId);
    auto part = std::make_shared<WFZMOPartUploadOperation>("p", "https://h/x.zip", WFZMOCredential(), 1, c.file,
                                                           c.maxBytes, 1);
    part->setFileSzie(c.fileSize);
    part->setBeginPos(c.beginPos);
    part->addDependency(ready);
    run({ready, part});
    ASSERT_TRUE(part->error());
    EXPECT_EQ(part->error()->code, c.code);
    EXPECT_EQ(part->error()->message, c.message);
    // The failure comes before a request exists, so there was nothing to send.
    EXPECT_FALSE(part->request());
  }
  EXPECT_TRUE(store_->requests().empty());
}

TEST_F(LocalFaultsTest, CancelledDependencyAndMissingIds) {
  // A cancelled initiate finishes without an error; its part gets 33.
  auto init = initiate("U");
  auto part = std::make_shared<WFZMOPartUploadOperation>("zmo_partUploadOper_index:1", "https://h/x.zip",
                                                         WFZMOCredential(), 1, fileWith("abc"), 10, 1);
  part->addDependency(init);
  // Cancelled before it is queued, so it never does its work. The part reports 33 although the id
  // "U" is there: cancellation counts before the id.
  init->cancel();
  run({init, part});
  EXPECT_FALSE(init->error());
  ASSERT_TRUE(part->error());
  EXPECT_EQ(part->error()->code, 33);
  EXPECT_EQ(part->error()->message, "zmo opertion(zmo_partUploadOper_index:1) depend opertion(zmo_uploadIdOper) is canceled");

  // The commit needs the initiate step's id and every part's ETag (steps
  // finished by hand: on a queue they would have failed with 29 / 30 first).
  struct Case {
    const char* name;
    std::string uploadId;
    std::string partName;
    int64_t code;
    const char* message;
  } cases[] = {
      {"no upload id", "", "", 31,
       "ZMO operation(zmo_commitOper) get dependent operation(zmo_uploadIdOper) upload  error"},
      {"no ETag", "U", "zmo_partUploadOper_index:1", 32,
       "ZMO operation(zmo_commitOper) get dependent operation(zmo_partUploadOper_index:1) etag error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = initiate(c.uploadId);
    done->finish();
    auto commit = std::make_shared<WFZMOCommitOperation>("zmo_commitOper", "https://h/x.zip", WFZMOCredential(), 1);
    commit->addDependency(done);
    // The first row has no part name because the missing upload id already ends the commit. In the
    // second the part is finished without ever running, so it has no ETag to give.
    if (!c.partName.empty()) {
      auto part = std::make_shared<WFZMOPartUploadOperation>(c.partName, "https://h/x.zip", WFZMOCredential(), 1,
                                                             nullptr, 10, 1);
      part->finish();
      commit->addDependency(part);
    }
    // Only the commit is queued; its dependencies are already finished, so it can start at once.
    run({commit});
    ASSERT_TRUE(commit->error());
    EXPECT_EQ(commit->error()->code, c.code);
    EXPECT_EQ(commit->error()->message, c.message);
  }

  // Sending without a request.
  auto bare = std::make_shared<WFZMOCommitOperation>("zmo_commitOper", "https://h/x.zip", WFZMOCredential(), 1);
  // Called directly, not through a queue, so no request has been prepared.
  bare->sendRequest();
  ASSERT_TRUE(bare->error());
  EXPECT_EQ(bare->error()->code, 62);
  EXPECT_EQ(bare->error()->message, "operation (zmo_commitOper) request is nil");
  // Even this early failure must finish the operation, or whatever depends on it or waits for it
  // would hang.
  EXPECT_TRUE(bare->isFinished());
}

// A reply that is not an HTTP response is repeated once, then gives 27.
TEST_F(LocalFaultsTest, ReplyThatIsNotHTTP) {
  // Atomic because the transport is called from the queue's thread while the test reads the count
  // from its own.
  std::atomic<int> attempts{0};
  WFZMOHTTP::setTransportForTesting([&](const WFZMOURLRequest&, double, WFZMOHTTPCompletion complete) {
    ++attempts;
    WFZMOURLResponse response;
    response.isHTTP = false;
    response.className = "WFZMOFileURLResponse";
    complete(std::string("x"), response, std::nullopt);
  });
  auto init = std::make_shared<WFZMOGetUploadIdOperation>("zmo_uploadIdOper", "https://h/x.zip", credential(0), 1);
  run({init});
  EXPECT_EQ(attempts.load(), 2);
  ASSERT_TRUE(init->error());
  EXPECT_EQ(init->error()->code, 27);
  EXPECT_EQ(init->error()->message, "ZMO operation(zmo_uploadIdOper) error response class:WFZMOFileURLResponse");
  EXPECT_FALSE(init->response());
}

// The store's answer text goes into error messages and statistics only when
// it is well-formed UTF-8: overlong forms, surrogates and code points above
// U+10FFFF are refused as any other bad byte is.
TEST_F(LocalFaultsTest, AnswerTextQuotedOnlyWhenWellFormedUTF8) {
  struct Case {
    const char* name;
    std::string body;
    bool quoted;
  } cases[] = {
      {"ascii", "no id here", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte", "\xE4\xB8\xAD", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"overlong two-byte slash", "a\xC0\xAF", false},
      {"overlong two-byte NUL", "\xC1\x80", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"cut off", "ok\xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WFZMOHTTP::setTransportForTesting([&](const WFZMOURLRequest&, double, WFZMOHTTPCompletion complete) {
      WFZMOURLResponse response;
      // A 200 status takes the step past its status check to the search for an id. No body here
      // holds one, so each row ends in 29 with the body quoted at the end of the message.
      response.statusCode = 200;
      complete(c.body, response, std::nullopt);
    });
    auto init = std::make_shared<WFZMOGetUploadIdOperation>("zmo_uploadIdOper", "https://h/x.zip", credential(0), 1);
    run({init});
    ASSERT_TRUE(init->error());
    EXPECT_EQ(init->error()->code, 29);
    // Only the end of the message is compared. A refused body shows up as "(null)", and
    // responseBody() must then be empty as well.
    const std::string tail = " body: " + (c.quoted ? c.body : std::string("(null)"));
    const std::string& message = init->error()->message;
    EXPECT_TRUE(message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << ::testing::PrintToString(message);
    EXPECT_EQ(init->responseBody().has_value(), c.quoted);
  }
}

// Tag case is ignored, and a match runs to the last closing tag on the same line, so the second
// row yields everything between the first opening and the last closing tag. A line break stops a
// match: "a\nb" is passed over and "c" is found. An empty id counts as none. The last body is 4
// MiB with no closing tag and must still return without a match.
TEST(ZMOUploadIdParser, FirstMatchGreedyWithinALine) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  } cases[] = {
      {"<InitiateMultipartUploadResult><UploadId>abc</UploadId></InitiateMultipartUploadResult>", "abc"},
      {"<uploadid>A</uploadid><UploadId>B</UploadId>", "A</uploadid><UploadId>B"},
      {"<UploadId></UploadId>", std::nullopt},
      {"<UploadId>a\nb</UploadId>\n<UploadId>c</UploadId>", "c"},
      {"", std::nullopt},
      {"<UploadId>" + std::string(4 << 20, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters to keep the 4 MiB body out of the failure output.
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(WFZMOGetUploadIdOperation::parseUploadIdWithContent(c.body), c.id);
  }
}

}  // namespace
