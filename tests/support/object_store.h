// A local S3-style object store for tests and the demo: HTTPS on 127.0.0.1
// with a certificate authority made at start (the client is handed its file;
// verification stays on), single PUT and multipart initiate / part /
// complete, objects kept for the test to read back. Every request must carry
// the customer-key headers and a valid signature under the store's HMAC-SHA1
// scheme or AWS Signature Version 4 (checked by object_store_signing, code
// of its own); a body whose hash differs from the signed one is refused with
// 403.
//
//   wf_test::ObjectStore store({.hostNames = {"b.s3.r.objects.test"}, .keys = keys, .dir = tmp});
//   ASSERT_TRUE(store.start());
//   WFZMOHTTP::setCAFile(store.caFile());
//   WFZMOHTTP::setResolveList({"b.s3.r.objects.test:" + std::to_string(store.port()) + ":127.0.0.1"});
//   ... upload ...
//   auto bytes = store.object("/0a1b2c3d4e5f6071/app/1a2b3c4d.zip");
//
// Fault switches make a step answer a status, leave out the upload id or the
// ETag, spell the ETag header "Etag", or stall; each may be limited to the
// first n requests of its step. Test-only; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/object_store_signing.h"

namespace wf_test {

class ObjectStore {
 public:
  enum class Step { Put, Initiate, Part, Complete };

  struct Options {
    // Names the certificate carries (127.0.0.1 is always included).
    std::vector<std::string> hostNames;
    StoreKeys keys;
    // Where the certificate files are written.
    std::string dir;
  };

  struct Fault {
    // Answer this status instead (0: no change).
    int status = 0;
    // Initiate: 200 without <UploadId>. Part: 200 without ETag.
    bool omitId = false;
    // Part: the ETag header's name.
    std::string etagHeaderName = "ETag";
    // Hold the request this long (milliseconds), then drop it unprocessed.
    int stallMs = 0;
    // Applies to the first `times` requests of the step; -1 every one.
    int times = -1;
  };

  struct Record {
    Step step;
    std::string method;
    std::string target;
    int status = 0;
    // Why the request was refused ("" when accepted).
    std::string rejection;
    // 0 store scheme, 1 AWS Signature Version 4.
    int scheme = -1;
    size_t bodySize = 0;
  };

  explicit ObjectStore(Options options);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  bool start();
  void stop();
  int port() const;
  // PEM of the certificate authority that signed the store's certificate.
  std::string caFile() const;

  void setFault(Step step, Fault fault);
  void clearFaults();

  // The object stored under `path` ("/<id>/<app>/<digest>.zip").
  std::optional<std::string> object(const std::string& path) const;
  // The paths of every stored object.
  std::vector<std::string> objectPaths() const;
  // The customer key the object was stored with.
  std::optional<std::string> customerKey(const std::string& path) const;
  std::vector<Record> requests() const;
  size_t count(Step step) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wf_test
