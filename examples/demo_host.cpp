// A host program that loads the plug-in the way a game engine does: dlopen the
// shared library and look up its exported names.
//
// Usage: wf_demo_host <path to libWrenfallMac.so>
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libWrenfallMac.so";
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "demo: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  std::printf("demo: loaded %s\n", path);
  auto* version = static_cast<const unsigned char*>(dlsym(plugin, "WrenfallVersionString"));
  auto* number = static_cast<const double*>(dlsym(plugin, "WrenfallVersionNumber"));
  if (version != nullptr) std::printf("demo: version string: %s", reinterpret_cast<const char*>(version));
  if (number != nullptr) std::printf("demo: version number: %.1f\n", *number);
  std::printf("demo: the plug-in does not start, report or crash yet; see README.\n");
  return 0;
}
