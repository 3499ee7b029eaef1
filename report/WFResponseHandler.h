// WFResponseHandler: what the SDK takes from the collection server's answers.
// The upload operation judges each HTTP answer here, then lets an answer
// package update the clock values, the object-storage credentials, the
// gateway and the last status, and, in the answer to a session report, takes
// in the new strategy: stored, announced with WFUpdateStrategyNotification
// (object: the WFPBMvtStrategy as a `const google::protobuf::Message*`, valid
// for the synchronous delivery; user info {"local": false}) and handed to the
// attachment policy.
//
//   switch (WFResponseHandler::judgeHTTPAnswer(data, response)) {
//     case WFHTTPAnswerVerdict::QuickAccept: ...   // accepted, nothing to read
//     case WFHTTPAnswerVerdict::Parse: ...         // read the body
//     case WFHTTPAnswerVerdict::Invalid: ...       // "Response Data is invalid"
//   }
//   if (auto answer = VessaSerializer::responsePkgWithData(body)) {
//     WFResponseHandler::takeInAnswer(*answer);
//     if (isSessionReport) WFResponseHandler::takeInStrategy(*answer);
//   }
//
// Writes go to the manager's configuration (skipped while there is none) and
// to the process-wide store. Debug lines never show the credential's secret
// key or session token, nor the strategy's keys. Thread-safe; nothing throws;
// nothing is async-signal-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report/WFNetworkAPI.h"
#include "report/schema/WFPBVessaPkg.h"

enum class WFHTTPAnswerVerdict {
  // Header "nstat: 7" with an empty body: accepted without reading anything.
  QuickAccept,
  // Status 200 and a whole body of more than 3 bytes: read it.
  Parse,
  // Anything else.
  Invalid,
};

class WFResponseHandler {
 public:
  WFResponseHandler() = delete;

  static WFHTTPAnswerVerdict judgeHTTPAnswer(const std::optional<std::string>& data,
                                             const std::optional<WFURLResponse>& response);

  // Everything an answer carries except a strategy, in this order: the clock
  // offset `delta` from the value map's "serverTime" (seconds, when above 0);
  // `zmoConfig` from a value map that holds "tmpSecretId"; the gateway; the
  // server and local times with the stored time delta (only when the answer's
  // server time is above 0: without one every later time would be pushed
  // back to 1970); the status text. A gateway, status or credential map over
  // its bound (WFAnswerBounds) is refused with one error line and the
  // previous value stays.
  static void takeInAnswer(const WFPBResponsePkg& answer);

  // The strategy of a command-510 answer. An empty buffer is a strategy with
  // every field at its default (everything off, update time 0), taken in like
  // any other; one with a text over its bound (WFAnswerBounds) is refused
  // whole, the stored one staying. Returns the strategy taken in, its
  // `enable` already combined with "KEY_WRENFALL_DISABLE".
  static std::optional<WFPBMvtStrategy> takeInStrategy(const WFPBResponsePkg& answer);

  // The left-over attachment count of a strategy ("absent" and 0 give 1, a
  // negative value 0).
  static int32_t reuploadFileCount(const WFPBMvtStrategy& strategy);

  // Text forms for debug lines, secrets replaced by "<redacted>".
  static std::string redactedDescription(const WFPBResponsePkg& answer);
  static std::string redactedDescription(const WFPBMvtStrategy& strategy);

  // The re-upload of left-over attachments starts at most once per process;
  // tests start over.
  static void resetReuploadStartedForTesting();
};
