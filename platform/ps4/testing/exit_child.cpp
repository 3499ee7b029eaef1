// Sets the console HTTP library up, then sends one request from an exit
// handler registered before it: the handler runs after every one that the
// library's start registered, as a module worker's request would while the
// game exits. Prints the outcome; exits 0 when the server answered 200.
//
//   wf_ps4_exit_child <https url> <trusted CA file>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ps4/http.h"
#include "platform/ps4/net.h"
#include "platform/ps4/ssl.h"

namespace {

using namespace platform::ps4;

const char* url = nullptr;
int32_t httpTemplate = 0;

void sendWhileExiting() {
  const int32_t conn = sceHttpCreateConnectionWithURL(httpTemplate, url, 1);
  const int32_t req = conn > 0 ? sceHttpCreateRequestWithURL(conn, SCE_HTTP_METHOD_POST, url, 4) : conn;
  const int32_t sent = req > 0 ? sceHttpSendRequest(req, "exit", 4) : req;
  int status = 0;
  if (sent == 0) sceHttpGetStatusCode(req, &status);
  std::printf("sent at exit: %d, status %d\n", sent, status);
  std::fflush(stdout);
  _exit(sent == 0 && status == 200 ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <https url> <trusted CA file>\n", argv[0]);
    return 2;
  }
  url = argv[1];
  std::atexit(&sendWhileExiting);
  setTrustedCertificateFile(argv[2]);
  const int32_t ctx = sceHttpInit(sceNetPoolCreate("exit", 16384, 0), sceSslInit(311296), 49152);
  httpTemplate = ctx > 0 ? sceHttpCreateTemplate(ctx, "agent", SCE_HTTP_VERSION_1_1, 1) : ctx;
  if (httpTemplate <= 0) {
    std::printf("no HTTP library: %d\n", httpTemplate);
    _exit(4);
  }
  return 0;
}
