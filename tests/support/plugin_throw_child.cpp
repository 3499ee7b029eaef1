// wf_plugin_throw_child: opens the plug-in with dlopen as an engine does
// (local symbols), installs its C++ exception capture with a callback of its
// own, and lets an exception reach terminate: thrown inside the plug-in
// (wf_unityForceCrash) or by this program. The callback prints what it got
// and ends the process with status 7:
//   name=<type> reason=<text or (null)> frame0=<symbol> image0=<file name>
//
//   wf_plugin_throw_child <plug-in path> plugin|program
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "crash/WFMachHelpers.h"
#include "crash/WFCrashCPPHandler.h"

namespace {

const char* baseName(const char* path) {
  if (path == nullptr) return "?";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The plug-in's own symbolication, which names code the loader cannot
// (an optimized build's ".cold" fragments, where a throw usually lands).
using Symbolicate = void (*)(const uint64_t*, wf_address_symbol_info*, uint32_t);
Symbolicate g_symbolicate = nullptr;

void callback(const WFCPPExceptionInfo* info) {
  const char* symbol = "?";
  const char* image = "?";
  wf_address_symbol_info where{};
  if (info->frameCount > 0 && g_symbolicate != nullptr) {
    g_symbolicate(info->frames, &where, 1);
    if (where.found != 0) {
      if (where.symbolName != nullptr) symbol = where.symbolName;
      image = baseName(where.imagePath);
    }
  }
  std::printf("name=%s reason=%s frame0=%s image0=%s\n", info->name, info->reason != nullptr ? info->reason : "(null)",
              symbol, image);
  std::fflush(stdout);
  _exit(7);
}

}  // namespace

// Exported, so that a recorded throw site would be named in frame0.
extern "C" __attribute__((visibility("default"), noinline)) void wf_test_throw_from_program() {
  throw std::runtime_error("thrown by the program");
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  auto install = reinterpret_cast<bool (*)(WFCXXExceptionCallback)>(dlsym(plugin, "wf_installCPPExceptionHandler"));
  auto force = reinterpret_cast<void (*)()>(dlsym(plugin, "wf_unityForceCrash"));
  g_symbolicate = reinterpret_cast<Symbolicate>(dlsym(plugin, "wf_mach_backtrace_symbolicate"));
  if (install == nullptr || force == nullptr) return 4;
  install(&callback);
  if (std::strcmp(argv[2], "plugin") == 0) {
    force();
  } else {
    wf_test_throw_from_program();
  }
  return 5;
}
