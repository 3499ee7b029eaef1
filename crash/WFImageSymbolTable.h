// The full symbol table (.symtab) of an image file, for return addresses the
// loader's dynamic table cannot name: code that the compiler moved out of
// its function (GCC's "foo.cold" fragments in optimized builds, where a
// throw usually lands) and functions that are not exported. A fragment is
// named after its function ("foo", not "foo.cold"). Stripped files have no
// such table; their addresses keep what the loader says.
//
//   WFImageSymbol s;
//   if (WFImageSymbolLookup("/path/libgame.so", loadBias, returnAddress, &s)) use(s.name);
//
// Each file's symbol entries are read once and kept for the process; a name
// is read from the file (kept open) the first time a lookup returns it, so
// a crash that names a few dozen functions does not read every name of a
// large program. Returned names stay valid for the process. A file that is
// no ELF64 image, or whose tables point outside it, gives no symbols. Not
// for signal handlers (reads files, allocates, locks).
#pragma once

#include <cstddef>
#include <cstdint>

struct WFImageSymbol {
  const char* name = nullptr;
  uintptr_t address = 0;  // in the process, the load bias added
  size_t size = 0;
};

// The function symbol of the file at `path` whose range holds `address`;
// `bias` is the image's load bias. False when there is none.
bool WFImageSymbolLookup(const char* path, uintptr_t bias, uintptr_t address, WFImageSymbol* out);
