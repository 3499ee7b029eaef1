// WFZMORequestAPI: the object-storage side of attachment upload. It zips a
// report's attachment files (or a screenshot held in memory) into one zip in
// the object-storage folder, under a name that carries what the upload needs
// later, and uploads such a zip with a temporary credential: one signed PUT
// when it fits in one part, else a multipart upload of chained request
// operations on one process-wide queue that runs at most 10 at once.
//
//   auto st = std::make_shared<WFZMOStatistics>();
//   std::optional<WFError> err;
//   auto zip = WFZMORequestAPI::zipUserZMOFiles("/a.log|/b.txt", reportId, appId, version, st, &err);
//   if (zip) WFZMORequestAPI::uploadWihtWFZMOCredential(credential, *zip, st,
//       [](const std::string& path, auto body, auto response, auto error) { ... });
//
// Zip names: "<seconds>_<report id>_<app id>_<digest8>.zip" (screenshots end
// "_screenshot.zip"); report and application ids without "-", lower case.
// The folder doubles as the upload backlog: a zip stays until an upload of it
// answers HTTP 200 and its uploader removes it.
//
// Zipping and the preparation of an upload run synchronously on the caller's
// thread; every upload ends in exactly one call of its completion handler, on
// whatever thread the outcome arises. Error codes: 2-5 and 14 zipping, 20-25
// the upload's zip and queue, 50 and 63 the single PUT, besides the
// credential's, the signer's, the request operations' and the transport's.
// Nothing here throws; nothing is async-signal-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "attachment/WFZMOCredential.h"
#include "attachment/WFZMOHTTP.h"
#include "attachment/WFZMOStatistics.h"
#include "foundation/WFError.h"
#include "platform/operation_queue.h"

// Called once per upload: the zip path given, the body and the response
// (absent on failure before a response) and the error (absent on success at
// transport level). After a single PUT a status other than 200 arrives
// without an error; after a multipart upload with the step's error.
using WFZMOUploadCompletion = std::function<void(const std::string& zipFilePath, std::optional<std::string> body,
                                                 std::optional<WFZMOURLResponse> response,
                                                 std::optional<WFError> error)>;

class WFZMORequestAPI {
 public:
  WFZMORequestAPI() = delete;

  // Zips the "|"-separated paths; returns the zip's full path.
  static std::optional<std::string> zipUserZMOFiles(const std::string& paths, const std::string& expuid,
                                                    const std::string& appId,
                                                    const std::optional<std::string>& version,
                                                    const std::shared_ptr<WFZMOStatistics>& statistics,
                                                    std::optional<WFError>* error,
                                                    const std::optional<std::string>& screenshot = std::nullopt);
  static std::optional<std::string> zipScreenshot(const std::optional<std::string>& bytes, const std::string& expuid,
                                                  const std::string& appId, const std::optional<std::string>& version,
                                                  const std::shared_ptr<WFZMOStatistics>& statistics,
                                                  std::optional<WFError>* error);

  // Uploads a zip named as above: one PUT up to the part size, else parts.
  static void uploadWihtWFZMOCredential(const WFZMOCredential& credential, const std::string& zipFilePath,
                                        const std::shared_ptr<WFZMOStatistics>& statistics,
                                        WFZMOUploadCompletion completionHandler);
  // The single PUT of `data` to `baseURL`; `expuid` is the customer key text.
  // Reports success only through an HTTP 200 reaching the handler.
  static void uploadWihtWFZMOCredential(const WFZMOCredential& credential, const std::string& zipFilePath,
                                        const std::string& baseURL, std::string data, const std::string& expuid,
                                        const std::shared_ptr<WFZMOStatistics>& statistics,
                                        WFZMOUploadCompletion completionHandler);
  // Zips and uploads a path that the strategy names; `copyResullt` gets
  // true once that upload answered HTTP 200, else false.
  static void copyZipAndUploadWithSrcPath(const std::string& srcPath, const std::string& expuid,
                                          const std::string& appId, const std::optional<std::string>& version,
                                          const WFZMOCredential& credential, std::function<void(bool)> copyResullt);

  // The part size J for a credential: `zmoUploadBlockSize` MiB (0 gives 1),
  // at least 5 MiB for AWS Signature Version 4, kept within 1 MiB - 1 GiB.
  static int64_t partSizeForCredential(const WFZMOCredential& credential);
  // The zip writer's limits from the configuration: MB counts (0 gives 20)
  // times 1048576, in 64 bits.
  static int64_t maxZipBytes();
  static int64_t maxOriginBytes();
  // The multipart operation queue, created once.
  static platform::OperationQueue* multipartQueue();
};

// The object-storage folder, created when missing; none with the file
// system's error.
std::optional<std::string> WFZMORootFilePath(std::optional<WFError>* error);
// Whether the path is not empty, exists and is not a folder (error code 4).
bool WFZMOFileIsExistAndIsNotDir(const std::string& path, std::optional<WFError>* error);
// The network label uploads are judged by: the run-time environment's
// label, "unknown" when it gives none.
std::string WFZMONetworkLabel();
// The network rule: an upload may start on "wifi", on any network when the
// configuration's `zmoUploadNetworkType` is not 1.
bool WFZMONetworkAllowsUpload(const std::string& label);
// Removes an uploaded zip when it still exists and returns the milliseconds
// that took (0 when it was gone); a failed removal prints `failureLine`
// followed by the error.
int64_t WFZMORemoveUploadedZip(const std::string& path, const std::string& failureLine);
