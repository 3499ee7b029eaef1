// What the libraries that the plug-in opens on first use rather than at load
// (curl_library.h, crypto_library.h) have in common: a table of the library's
// functions, filled once for the process by the first caller.
//
//   OpenedLibrary<CurlLibrary>* load() {
//     auto* l = new OpenedLibrary<CurlLibrary>;
//     if (void* h = openLibrary("libcurl.so.4", l->error)) {
//       l->ok = resolveSymbol(h, "libcurl", "curl_easy_init", l->table.easy_init, l->error);
//     }
//     return l;
//   }
//   const auto& curl = openedOnce<CurlLibrary, &load>();
//
// Not for signal handlers: opening a library takes the loader's lock.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace platform {

template <typename Table>
struct OpenedLibrary {
  Table table{};
  bool ok = false;
  std::string error;  // why not ok
};

// Opens `soname` with RTLD_LOCAL (the game may bring the same library itself;
// ours stays out of its symbol lookups). Null, with `error` set, on failure.
// The handle is never closed, even when a function is missing: what the
// library registered (atexit handlers, a TLS library's state) must not unload.
inline void* openLibrary(const char* soname, std::string& error) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = std::string("cannot open ") + soname + ": " + (why ? why : "unknown error");
  }
  return handle;
}

// `slot` gets the function `name` of `handle`; the first one missing is named
// in `error`.
template <typename F>
bool resolveSymbol(void* handle, const char* library, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (slot == nullptr && error.empty()) error = std::string(library) + " lacks " + name;
  return slot != nullptr;
}

// What `Load` made, made once for the process (the first caller runs it, the
// others wait for it) and never freed.
template <typename Table, OpenedLibrary<Table>* (*Load)()>
const OpenedLibrary<Table>& openedOnce() {
  static std::once_flag once;
  static OpenedLibrary<Table>* library = nullptr;
  std::call_once(once, [] { library = Load(); });
  return *library;
}

}  // namespace platform
