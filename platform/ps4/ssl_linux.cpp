#include "platform/ps4/ssl.h"

#include <cstdlib>
#include <mutex>

#include "platform/ps4/live_ids.h"

namespace platform::ps4 {
namespace {

struct SslState {
  LiveIds contexts;
  std::mutex mutex;  // guards the trust setting
  bool trustSet = false;
  std::string trustFile;
};

SslState& state() {
  static SslState* s = new SslState;
  return *s;
}

}  // namespace

int32_t sceSslInit(size_t poolSize) {
  if (poolSize == 0) return kErrorInvalidValue;
  return state().contexts.add();
}

int32_t sceSslTerm(int32_t sslContextId) { return state().contexts.remove(sslContextId) ? 0 : kErrorInvalidId; }

bool sslContextIsLive(int32_t sslContextId) { return state().contexts.contains(sslContextId); }

void setTrustedCertificateFile(const std::string& pemPath) {
  SslState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.trustSet = !pemPath.empty();
  s.trustFile = pemPath;
}

std::string trustedCertificateFile() {
  SslState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.trustSet) return s.trustFile;
  }
  const char* env = std::getenv("WF_PS4_CA_FILE");
  return env ? env : "";
}

namespace testing {
size_t liveSslContextCount() { return state().contexts.size(); }
}  // namespace testing

}  // namespace platform::ps4
