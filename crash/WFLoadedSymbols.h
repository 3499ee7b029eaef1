// The loaded image and exported symbol that hold an address: what dladdr1
// answers (with RTLD_DL_SYMENT), the same symbol among aliases, from an
// index of each image's dynamic symbol table kept for the process. dladdr
// walks every dynamic symbol of the image for each address it is asked
// (some 6,000 in the C++ runtime, 3,000 in the C library: 5-30 us an
// address), and a crash report names a hundred-odd addresses on the crashed
// thread.
//
//   std::vector<WFLoadedSymbol> found(count);
//   WFLoadedSymbolsLookup(addresses, count, found.data());
//   if (found[i].imagePath != nullptr && found[i].name != nullptr) use(found[i].name, found[i].address);
//
// An image's index is made the first time an address in it is asked and
// kept until an image is unloaded (its range may then hold another one).
// Names point into the images' own string tables. Thread-safe; not for
// signal handlers (allocates, locks).
#pragma once

#include <link.h>

#include <cstddef>
#include <cstdint>

struct WFLoadedSymbol {
  const char* imagePath = nullptr;  // the loader's name ("" for the main program); null: no image
  uintptr_t imageBase = 0;          // where the image's mapping starts
  uintptr_t imageBias = 0;          // its load bias (added to its link-time addresses)
  const char* name = nullptr;       // null when no exported symbol holds the address
  uintptr_t address = 0;            // the symbol's, in the process
  size_t size = 0;
};

// out[i] for addresses[i].
void WFLoadedSymbolsLookup(const uint64_t* addresses, size_t count, WFLoadedSymbol* out);

// Whether the loader counts every address between the image's first and
// last byte as the image's (dladdr names the image there), or only those in
// its loaded segments. mappedByKernel: the main program, mapped before the
// loader ran.
bool WFLoadedImageIsContiguous(const ElfW(Phdr)* phdr, size_t count, bool mappedByKernel, uint64_t pageSize);
