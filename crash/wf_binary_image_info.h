// The plain record of one loaded image that the loader helpers fill and the
// crash-time code reads: no methods, no ownership, safe to copy in a signal
// handler.
//
//   wf_binary_image_info info;
//   if (wf_mach_load_binary_image(i, &info)) use(info.name, info.base, info.base + info.size);
//
// The texts point into loader-owned memory or a caller's buffer; a reader that
// keeps them copies them.
#pragma once

#include <cstdint>

struct wf_binary_image_info {
  const char* name;   // last path component, "???" when unknown
  const char* path;   // full path, "" when unknown
  uint64_t base;      // load address of the image's header
  uint64_t size;      // text segment size minus one; end address = base + size
  const char* uuid;   // 32 lower-case hexadecimal digits
  const char* arch;   // "x86_64", "arm64", ...
  uint8_t isSystem;   // 1 for a system library
};
