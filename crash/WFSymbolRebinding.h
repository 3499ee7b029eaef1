// Rebinding of imported symbols: every loaded image's relocation slots
// (GOT and PLT entries) that bind a given name are pointed at a replacement,
// in the images loaded now and in those loaded later. The system-log hooks
// use it to put their functions in place of the logging functions and to put
// the originals back.
//
//   static int (*realPuts)(const char*);
//   static int myPuts(const char* s) { record(s); return realPuts(s); }
//   WFSymbolRebinding r[] = {{"puts", reinterpret_cast<void*>(&myPuts),
//                             reinterpret_cast<void**>(&realPuts)}};
//   wf_rebind_symbols(r, 1);
//
// Images loaded after the first call are rebound when the loader's image list
// is rescanned (platform/loader.h): by every later call, by image snapshots
// and when the crash reporter is enabled. A slot in a read-only page (RELRO)
// is made writable for the write and given its protection back at once.
// Calls are serialised among themselves; not for signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wrenfall/WrenfallExport.h"

struct WFSymbolRebinding {
  const char* name;    // the symbol's name as the image imports it
  void* replacement;   // the new target
  void** replaced;     // receives the previous target; may be null
};

extern "C" {

// Adds the requests to the process-wide list (newest first) and applies the
// whole list to every loaded image. 0, or a negative value when memory is
// short (nothing is rebound then).
WF_EXPORT int wf_rebind_symbols(const WFSymbolRebinding* rebindings, size_t count);
// Applies the requests to the one image whose ELF header is at `header` and
// whose load bias is `slide`. Same results.
WF_EXPORT int wf_rebind_symbols_image(const void* header, intptr_t slide, const WFSymbolRebinding* rebindings,
                                      size_t count);

}  // extern "C"
