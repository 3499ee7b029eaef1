/*
 * Serves a small in-memory object store over HTTPS on the loopback address. start() makes a
 * certificate authority and a server certificate, binds a free port and runs the server on its own
 * thread. Its one route picks a step from the method and query, and Impl::handle checks the
 * customer key and signature, applies a fault if one is set, and lets Impl::answer change the
 * stored objects. Server threads and the test's accessors share that state under one mutex. stop()
 * must wake stalled requests before it joins the server thread.
 */
#include "tests/support/object_store.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

namespace wf_test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// With a null issuer the certificate names itself as issuer, and the caller passes the
// certificate's own key as issuerKey, which makes it self-signed.
Cert makeCert(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const std::string& cn,
              const std::vector<std::string>& dnsNames, bool isCA) {
  Cert cert(X509_new(), X509_free);
  // Version numbers are zero-based here: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (isCA) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    std::string san = "IP:127.0.0.1";
    for (const auto& n : dnsNames) san += ",DNS:" + n;
    add(NID_subject_alt_name, san);
    add(NID_ext_key_usage, "serverAuth");
  }
  // The signature covers all fields and extensions, so it has to come after the last change to the
  // certificate.
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

std::string queryOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

std::string pathOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

// Writes the high half of each byte first, so the byte 0x3f becomes "3f".
std::string md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

}  // namespace

struct ObjectStore::Impl {
  Options options;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::string caFile;

  // Guards the members below it. Those above are set before the server thread starts and need no
  // lock for the handlers.
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::map<Step, Fault> faults;
  // Requests per step since setFault or clearFaults last reset the count, refused ones included.
  std::map<Step, int> seen;
  std::map<std::string, std::string> objects;
  // The customer key each object was stored with, by object path; the signing keys are in
  // options.keys.
  std::map<std::string, std::string> keys;
  struct Upload {
    std::string path;
    std::map<int, std::string> parts;
  };
  std::map<std::string, Upload> uploads;
  int nextUpload = 1;
  std::vector<Record> records;

  void handle(Step step, const httplib::Request& req, httplib::Response& res);
  void answer(Step step, const StoreRequest& r, const std::string& key, httplib::Response& res, Record& rec);
};

// Precedence is stall, then a failed check, then an injected status, then the real answer. Only
// the last touches objects or uploads, and each outcome leaves one record.
void ObjectStore::Impl::handle(Step step, const httplib::Request& req, httplib::Response& res) {
  StoreRequest r;
  r.method = req.method;
  r.path = pathOf(req.target);
  r.params = parseQuery(queryOf(req.target));
  for (const auto& [n, v] : req.headers) r.headers[n] = v;
  r.body = req.body;

  Record rec{step, req.method, req.target, 0, "", -1, req.body.size()};
  auto auth = r.headers.find("Authorization");
  // A prefix test: rfind from position 0 can match only at the start. A request without
  // Authorization goes to the store scheme's check.
  bool aws = auth != r.headers.end() && auth->second.rfind("AWS4-HMAC-SHA256", 0) == 0;
  rec.scheme = aws ? 1 : 0;
  std::string key;
  std::string why = verifyCustomerKey(r, &key);
  // The signature is checked only if the customer key passed, so the first failure is the one
  // reported.
  if (why.empty()) why = aws ? verifySigV4(r, options.keys) : verifyStoreScheme(r, options.keys);

  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // n counts from zero: with times = 2, requests 0 and 1 get the fault and request 2 does not.
    // The fault is copied, so later changes to the map don't affect this request.
    int n = seen[step]++;
    auto it = faults.find(step);
    if (it != faults.end() && (it->second.times < 0 || n < it->second.times)) fault = it->second;
  }
  if (fault.stallMs > 0) {
    // A stalled request is held unanswered and then dropped unprocessed, as
    // by a store that hung: the client has given up on it by then.
    std::unique_lock<std::mutex> lock(mutex);
    rec.rejection = "stalled";
    records.push_back(rec);
    // The wait releases the mutex, so other requests proceed meanwhile, and stop() ends it early.
    // The record was added before the wait and keeps status 0, not the 503.
    stopping.wait_for(lock, std::chrono::milliseconds(fault.stallMs), [this] { return stopped; });
    res.status = 503;
    return;
  }
  if (!why.empty()) {
    res.status = 403;
    res.set_content("<Error><Code>SignatureDoesNotMatch</Code><Message>" + why + "</Message></Error>",
                    "application/xml");
    rec.rejection = why;
  } else if (fault.status) {
    res.status = fault.status;
    res.set_content("<Error><Code>Injected</Code></Error>", "application/xml");
  } else {
    // This lock must end with the block: the mutex is not recursive and is taken again below to
    // add the record.
    std::lock_guard<std::mutex> lock(mutex);
    answer(step, r, key, res, rec);
    // Only the reply is replaced; the upload that answer() opened stays in the map.
    if (step == Step::Initiate && fault.omitId) res.set_content("<InitiateMultipartUploadResult/>", "application/xml");
    if (step == Step::Part && res.status == 200) {
      std::string etag = res.get_header_value("ETag");
      // answer() always sets "ETag", so it is removed and then set again under the fault's
      // spelling, or left out for omitId.
      res.headers.erase("ETag");
      if (!fault.omitId) res.set_header(fault.etagHeaderName.c_str(), etag);
    }
  }
  rec.status = res.status;
  std::lock_guard<std::mutex> lock(mutex);
  records.push_back(rec);
}

// Called with the mutex held, for a request whose signature holds.
void ObjectStore::Impl::answer(Step step, const StoreRequest& r, const std::string& key, httplib::Response& res,
                               Record& rec) {
  auto param = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [n, v] : r.params) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  auto refuse = [&](int status, const std::string& why) {
    res.status = status;
    res.set_content("<Error><Message>" + why + "</Message></Error>", "application/xml");
    rec.rejection = why;
  };
  switch (step) {
    case Step::Put:
      objects[r.path] = r.body;
      keys[r.path] = key;
      res.status = 200;
      res.set_header("ETag", "\"" + md5Hex(r.body) + "\"");
      return;
    case Step::Initiate: {
      std::string id = "upload-" + std::to_string(nextUpload++);
      uploads[id] = Upload{r.path, {}};
      res.status = 200;
      res.set_content("<InitiateMultipartUploadResult><Key>" + r.path + "</Key><UploadId>" + id +
                          "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
      return;
    }
    case Step::Part: {
      auto id = param("uploadId");
      auto number = param("partNumber");
      // count() comes before the indexing, which would otherwise insert an empty upload for an
      // unknown id. An id is valid only with the path it was opened for.
      if (!id || !number || !uploads.count(*id) || uploads[*id].path != r.path) return refuse(404, "NoSuchUpload");
      // Sending a part number again replaces the earlier bytes.
      uploads[*id].parts[std::stoi(*number)] = r.body;
      res.status = 200;
      res.set_header("ETag", "\"" + md5Hex(r.body) + "\"");
      return;
    }
    case Step::Complete: {
      auto id = param("uploadId");
      if (!id || !uploads.count(*id) || uploads[*id].path != r.path) return refuse(404, "NoSuchUpload");
      Upload& up = uploads[*id];
      // Matches only this element order with no whitespace between tags. The captured ETag must
      // include its plain double quotes to pass the comparison below.
      static const std::regex partRe("<Part><PartNumber>(\\d+)</PartNumber><ETag>([^<]*)</ETag></Part>");
      std::string assembled;
      int expected = 1;
      for (std::sregex_iterator it(r.body.begin(), r.body.end(), partRe), end; it != end; ++it, ++expected) {
        int number = std::stoi((*it)[1]);
        // Parts must be listed as 1, 2, 3 and so on: a list of 1, 3 fails at the second entry,
        // where 2 is expected.
        if (number != expected || !up.parts.count(number)) return refuse(400, "InvalidPartOrder");
        if ((*it)[2] != "\"" + md5Hex(up.parts[number]) + "\"") return refuse(400, "InvalidPart");
        assembled += up.parts[number];
      }
      // expected ends one past the number of listed parts, so 1 means none matched. With three
      // parts uploaded and two listed, expected - 1 is 2, not 3, and the request is refused.
      if (expected == 1 || static_cast<size_t>(expected - 1) != up.parts.size()) return refuse(400, "InvalidPart");
      // Refusals return before this point and leave the upload open, so the client can send
      // Complete again.
      objects[up.path] = std::move(assembled);
      // The key recorded is the one sent with Complete, not those of Initiate or the parts.
      keys[up.path] = key;
      uploads.erase(*id);
      res.status = 200;
      res.set_content("<CompleteMultipartUploadResult><Key>" + r.path + "</Key></CompleteMultipartUploadResult>",
                      "application/xml");
      return;
    }
  }
}

ObjectStore::ObjectStore(Options options) : impl_(new Impl) { impl_->options = std::move(options); }

ObjectStore::~ObjectStore() { stop(); }

// Returns false if a key, the CA file, the server or the port cannot be set up. options.dir must
// already exist, since fopen creates no directories.
bool ObjectStore::start() {
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key leafKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!caKey || !leafKey) return false;
  Cert ca = makeCert(caKey.get(), caKey.get(), nullptr, "Wrenfall test object store CA", {}, true);
  Cert leaf = makeCert(leafKey.get(), caKey.get(), ca.get(), "127.0.0.1", impl_->options.hostNames, false);
  impl_->caFile = impl_->options.dir + "/object-store-ca.pem";
  FILE* f = std::fopen(impl_->caFile.c_str(), "w");
  if (!f) return false;
  PEM_write_X509(f, ca.get());
  std::fclose(f);

  // OpenSSL's context holds its own references to the certificate and key, so the local ones may
  // be freed when start() returns.
  impl_->server = std::make_unique<httplib::SSLServer>(leaf.get(), leafKey.get());
  if (!impl_->server->is_valid()) return false;
  // The route and the thread keep this raw pointer; it stays valid because stop() joins the thread
  // before Impl is destroyed.
  Impl* impl = impl_.get();
  auto route = [impl](const httplib::Request& req, httplib::Response& res) {
    auto params = parseQuery(queryOf(req.target));
    auto has = [&](const char* name) {
      for (const auto& p : params) {
        if (p.first == name) return true;
      }
      return false;
    };
    // A PUT with partNumber is a part, otherwise a single put; a POST with uploads opens an
    // upload, otherwise it completes one.
    Step step = req.method == "PUT" ? (has("partNumber") ? Step::Part : Step::Put)
                                    : (has("uploads") ? Step::Initiate : Step::Complete);
    impl->handle(step, req, res);
  };
  impl_->server->Put(".*", route);
  impl_->server->Post(".*", route);
  // Binding happens before the thread starts, so port() is known once start() returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // stop() is a no-op on a server that is not running yet.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// A second call returns at once because the server is gone, so the destructor may follow an
// explicit stop(). Objects and records remain readable.
void ObjectStore::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Set under the mutex so that a stalled request cannot miss the wake-up between testing the
    // flag and going to sleep. Without it, the join below would last until the stall ran out.
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

int ObjectStore::port() const { return impl_->port; }
std::string ObjectStore::caFile() const { return impl_->caFile; }

void ObjectStore::setFault(Step step, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[step] = std::move(fault);
  // Restarting the count makes `times` apply to requests from now on, not to those already seen.
  impl_->seen[step] = 0;
}

void ObjectStore::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
  impl_->seen.clear();
}

// Returns a copy made under the lock, as a handler may replace the object at any moment.
std::optional<std::string> ObjectStore::object(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->objects.find(path);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ObjectStore::objectPaths() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [path, bytes] : impl_->objects) out.push_back(path);
  return out;
}

std::optional<std::string> ObjectStore::customerKey(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->keys.find(path);
  if (it == impl_->keys.end()) return std::nullopt;
  return it->second;
}

std::vector<ObjectStore::Record> ObjectStore::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

// Counts records, so refused and stalled requests are included. A normal request appears only once
// its answer is prepared, a stalled one as soon as it is held.
size_t ObjectStore::count(Step step) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  size_t n = 0;
  for (const auto& r : impl_->records) n += r.step == step;
  return n;
}

}  // namespace wf_test
