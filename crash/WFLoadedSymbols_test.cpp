#include "crash/WFLoadedSymbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Addresses that tell a symbol lookup apart: every dynamic symbol's first
// byte, its second, its last and the one after it, a spread of addresses
// over every loaded segment (most inside no exported symbol) and every page
// of the gaps between segments, of every image of this program (the C and
// C++ runtimes, the unwinder, this program, the vDSO, a library with holes
// between its segments).
int collectAddresses(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<uint64_t>*>(data);
  const ElfW(Dyn)* dyn = nullptr;
  uint64_t lowest = UINT64_MAX;
  uint64_t previousEnd = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + ph.p_vaddr;
    lowest = std::min(lowest, start);
    if (previousEnd != 0) {
      for (uint64_t a = previousEnd; a < start; a = (a | 4095) + 1) out->push_back(a);
      if (previousEnd < start) out->push_back(start - 1);
    }
    for (uint64_t a = start; a < start + ph.p_memsz; a += 997) out->push_back(a);
    out->push_back(start + ph.p_memsz - 1);
    out->push_back(start + ph.p_memsz);
    previousEnd = start + ph.p_memsz;
  }
  const ElfW(Sym)* symtab = nullptr;
  const uint32_t* gnuHash = nullptr;
  for (const ElfW(Dyn)* d = dyn; d != nullptr && d->d_tag != DT_NULL; ++d) {
    const uintptr_t p = d->d_un.d_ptr < lowest ? d->d_un.d_ptr + info->dlpi_addr : d->d_un.d_ptr;
    if (d->d_tag == DT_SYMTAB) symtab = reinterpret_cast<const ElfW(Sym)*>(p);
    if (d->d_tag == DT_GNU_HASH) gnuHash = reinterpret_cast<const uint32_t*>(p);
  }
  if (symtab == nullptr || gnuHash == nullptr) return 0;
  // The symbols the hash table holds: those past its offset, up to the last
  // chain's end.
  const uint32_t buckets = gnuHash[0];
  const uint32_t offset = gnuHash[1];
  const auto* bucket = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4) + gnuHash[2]);
  const uint32_t* chain = bucket + buckets;
  uint32_t last = 0;
  for (uint32_t b = 0; b < buckets; ++b) last = std::max(last, bucket[b]);
  if (last >= offset) {
    while ((chain[last - offset] & 1u) == 0) ++last;
  }
  for (uint32_t n = offset; n <= last; ++n) {
    const ElfW(Sym)& s = symtab[n];
    if (s.st_value == 0) continue;
    const uint64_t a = info->dlpi_addr + s.st_value;
    out->insert(out->end(), {a, a + 1, a + (s.st_size > 0 ? s.st_size - 1 : 0), a + s.st_size});
  }
  return 0;
}

TEST(LoadedSymbols, AnswersAsTheLoaderDoesForEveryImage) {
  ASSERT_NE(dlopen(WF_HOLES_TEST_LIB, RTLD_NOW), nullptr) << dlerror();
  std::vector<uint64_t> addresses;
  dl_iterate_phdr(&collectAddresses, &addresses);
  ASSERT_GT(addresses.size(), 10000u);
  std::vector<WFLoadedSymbol> found(addresses.size());
  WFLoadedSymbolsLookup(addresses.data(), addresses.size(), found.data());

  size_t named = 0;
  size_t mismatches = 0;
  for (size_t i = 0; i < addresses.size() && mismatches < 20; ++i) {
    Dl_info info{};
    void* entry = nullptr;
    const bool known = dladdr1(reinterpret_cast<void*>(addresses[i]), &info, &entry, RTLD_DL_SYMENT) != 0;
    const WFLoadedSymbol& f = found[i];
    const char* sname = known ? info.dli_sname : nullptr;
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    const bool same = known == (f.imagePath != nullptr) &&
                      (!known || (reinterpret_cast<uintptr_t>(info.dli_fbase) == f.imageBase &&
                                  (sname == nullptr) == (f.name == nullptr) &&
                                  (sname == nullptr || (std::strcmp(sname, f.name) == 0 &&
                                                        reinterpret_cast<uintptr_t>(info.dli_saddr) == f.address &&
                                                        sym != nullptr && sym->st_size == f.size))));
    if (sname != nullptr) ++named;
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << std::hex << "0x" << addresses[i] << ": loader " << (known ? info.dli_fname : "(none)") << " "
                    << (sname ? sname : "(no symbol)") << ", lookup " << (f.imagePath ? f.imagePath : "(none)") << " "
                    << (f.name ? f.name : "(no symbol)");
    }
  }
  EXPECT_GT(named, 5000u);
}

// Whether an address between two segments is the image's depends on who
// mapped the image; which case a test program meets depends on its build
// (the size of its sections), so each is set out here.
TEST(LoadedSymbols, GapsBetweenSegmentsAreTheImagesAsTheLoaderCountsThem) {
  auto load = [](uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
    ElfW(Phdr) ph{};
    ph.p_type = PT_LOAD;
    ph.p_vaddr = vaddr;
    ph.p_filesz = filesz;
    ph.p_memsz = memsz;
    return ph;
  };
  ElfW(Phdr) note{};
  note.p_type = PT_NOTE;
  note.p_vaddr = 0x900000;
  struct Case {
    const char* what;
    std::vector<ElfW(Phdr)> phdrs;
    bool mappedByKernel;
    bool contiguous;
  };
  const Case cases[] = {
      {"program, each segment on the page after the last",
       {load(0, 0x1ba1dc, 0x1ba1dc), load(0x1bb1e0, 0x2614b0, 0x2614b0), note},
       true,
       true},
      // The zero-filled part ends on a page past the file part's: the next
      // segment starts after it, no hole in memory.
      {"program, zero-filled end reaching a page further",
       {load(0x41d6d0, 0x98c8, 0x9938), load(0x428020, 0x20c0, 0x117090)},
       true,
       true},
      {"program with a hole", {load(0, 0x458, 0x458), load(0x10000, 0x115, 0x115)}, true, false},
      {"program, next segment at an offset into the following page",
       {load(0, 0x1234, 0x1234), load(0x2e10, 0x200, 0x300)},
       true,
       true},
      {"program, zero-filled end past the next segment's page",
       {load(0, 0x1234, 0x2100), load(0x2e10, 0x200, 0x300)},
       true,
       false},
      {"library with a hole", {load(0, 0x458, 0x458), load(0x10000, 0x115, 0x115)}, false, true},
      {"program of one segment", {load(0x1000, 0x10, 0x10)}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WFLoadedImageIsContiguous(c.phdrs.data(), c.phdrs.size(), c.mappedByKernel, 4096), c.contiguous)
        << c.what;
  }
}

TEST(LoadedSymbols, NothingOutsideEveryImage) {
  const uint64_t addresses[] = {0, 1, 0x1000, UINT64_MAX - 7};
  WFLoadedSymbol found[4];
  WFLoadedSymbolsLookup(addresses, 4, found);
  for (const WFLoadedSymbol& f : found) {
    EXPECT_EQ(f.imagePath, nullptr);
    EXPECT_EQ(f.name, nullptr);
  }
}

}  // namespace
