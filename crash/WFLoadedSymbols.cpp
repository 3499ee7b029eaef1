#include "crash/WFLoadedSymbols.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "crash/WFRadixSort.h"
#include "platform/loader.h"

namespace {

// One dynamic symbol that dladdr could name. It names a symbol only for an
// address inside it, or for the exact address of one without a size. 16
// bytes: the index of an image is kept for the process.
struct Entry {
  uint64_t value;  // in the process
  uint32_t size;   // no function or object comes near 4 GiB
  uint32_t name;
};

struct Segment {
  uint64_t start;
  uint64_t end;
};

// The dynamic symbols of one image by value; equal values keep the order in
// which dladdr meets them (it keeps the first), so an alias is named as
// dladdr names it.
struct ImageIndex {
  const char* path = nullptr;
  uintptr_t bias = 0;
  // Where its mapping starts, as dladdr reports it. Not the loader's
  // dlfo_map_start: for a program with holes that is the start of the
  // segment holding the address.
  uintptr_t mapStart = 0;
  std::vector<Segment> segments;  // its loaded segments
  // Every address of its mapping is the image's, for the loader, not only
  // those of its segments.
  bool contiguous = false;
  const char* strtab = nullptr;
  std::vector<Entry> entries;
  // reach[i]: how far the entries up to i reach; the search for a holder
  // stops where nothing before reaches the address.
  std::vector<uint64_t> reach;

  bool holds(uint64_t address, uint64_t mapStart, uint64_t mapEnd) const {
    if (address < mapStart || address >= mapEnd) return false;
    if (contiguous) return true;
    for (const Segment& s : segments) {
      if (address >= s.start && address < s.end) return true;
    }
    return false;
  }

  const Entry* find(uint64_t address) const {
    auto it = std::upper_bound(entries.begin(), entries.end(), address,
                               [](uint64_t a, const Entry& e) { return a < e.value; });
    if (it == entries.begin()) return nullptr;
    const Entry* best = nullptr;
    for (size_t i = static_cast<size_t>(it - entries.begin()); i-- > 0;) {
      if (reach[i] <= address) break;
      const Entry& e = entries[i];
      if (best != nullptr && e.value < best->value) break;
      if (e.size == 0 ? address == e.value : address - e.value < e.size) best = &e;
    }
    return best;
  }
};

uint64_t endOf(const Entry& e) {
  if (e.size == 0) return e.value + 1;
  const uint64_t end = e.value + e.size;
  return end < e.value ? UINT64_MAX : end;
}

// Reads the image's dynamic symbols in the order of the loader's own walk:
// its GNU hash table bucket by bucket, or else every entry of the older hash
// table (the loader then also skips local and hidden ones).
struct Builder {
  const link_map* map;
  std::unique_ptr<ImageIndex> index;
};

void readIndex(dl_phdr_info* info, Builder* b);

// Nothing is thrown through the loader's own frames: an image whose index
// cannot be made (memory ran out) is read again at its next lookup.
int buildIndex(dl_phdr_info* info, size_t, void* data) {
  auto* b = static_cast<Builder*>(data);
  if (info->dlpi_addr != b->map->l_addr || info->dlpi_name != b->map->l_name) return 0;
  try {
    readIndex(info, b);
  } catch (...) {
    b->index.reset();
  }
  return 1;
}

void readIndex(dl_phdr_info* info, Builder* b) {
  auto index = std::make_unique<ImageIndex>();
  index->path = info->dlpi_name;
  index->bias = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  uint64_t lowest = UINT64_MAX;
  const bool mappedByKernel = info->dlpi_phdr == reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  index->contiguous = WFLoadedImageIsContiguous(info->dlpi_phdr, info->dlpi_phnum, mappedByKernel, page);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      const uint64_t start = info->dlpi_addr + ph.p_vaddr;
      index->segments.push_back({start, start + ph.p_memsz});
      lowest = std::min(lowest, start);
    } else if (ph.p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    }
  }
  index->mapStart = lowest & ~(page - 1);
  // The loader relocates these addresses in place for most images, but not
  // for every one (the vDSO): an address below the image's start is still a
  // link-time one.
  auto addr = [&](ElfW(Addr) p) -> uintptr_t { return p < lowest ? p + info->dlpi_addr : p; };
  const ElfW(Sym)* symtab = nullptr;
  const uint32_t* gnuHash = nullptr;
  const uint32_t* sysvHash = nullptr;
  uint64_t strsz = 0;
  for (const ElfW(Dyn)* d = dyn; d != nullptr && d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(addr(d->d_un.d_ptr)); break;
      case DT_STRTAB: index->strtab = reinterpret_cast<const char*>(addr(d->d_un.d_ptr)); break;
      case DT_STRSZ: strsz = d->d_un.d_val; break;
      case DT_GNU_HASH: gnuHash = reinterpret_cast<const uint32_t*>(addr(d->d_un.d_ptr)); break;
      case DT_HASH: sysvHash = reinterpret_cast<const uint32_t*>(addr(d->d_un.d_ptr)); break;
      default: break;
    }
  }
  auto consider = [&](uint32_t n, bool checkBinding) {
    const ElfW(Sym)& s = symtab[n];
    if (s.st_shndx == SHN_UNDEF && s.st_value == 0) return;
    if (s.st_shndx == SHN_ABS || ELF64_ST_TYPE(s.st_info) == STT_TLS || s.st_name >= strsz) return;
    if (checkBinding) {
      const unsigned bind = ELF64_ST_BIND(s.st_info);
      const unsigned visibility = ELF64_ST_VISIBILITY(s.st_other);
      if ((bind != STB_GLOBAL && bind != STB_WEAK) || visibility == STV_HIDDEN || visibility == STV_INTERNAL) return;
    }
    const uint32_t size = s.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.st_size);
    index->entries.push_back({info->dlpi_addr + s.st_value, size, s.st_name});
  };
  if (symtab != nullptr && index->strtab != nullptr) {
    if (gnuHash != nullptr) {
      const uint32_t buckets = gnuHash[0];
      const uint32_t offset = gnuHash[1];
      const uint32_t bloomWords = gnuHash[2];
      const auto* bucket =
          reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4) + bloomWords);
      const uint32_t* chain = bucket + buckets;
      for (uint32_t b = 0; b < buckets; ++b) {
        uint32_t n = bucket[b];
        if (n < offset) continue;
        for (const uint32_t* hash = &chain[n - offset];; ++n) {
          consider(n, false);
          if ((*hash++ & 1u) != 0) break;
        }
      }
    } else if (sysvHash != nullptr) {
      for (uint32_t n = 0; n < sysvHash[1]; ++n) consider(n, true);
    }
  }
  wfRadixSortByValue(index->entries);
  index->reach.resize(index->entries.size());
  uint64_t reach = 0;
  for (size_t i = 0; i < index->entries.size(); ++i) {
    reach = std::max(reach, endOf(index->entries[i]));
    index->reach[i] = reach;
  }
  b->index = std::move(index);
}

}  // namespace

bool WFLoadedImageIsContiguous(const ElfW(Phdr)* phdr, size_t count, bool mappedByKernel, uint64_t pageSize) {
  // The loader maps an image itself as one reservation, its holes inside
  // it; the kernel maps the program segment by segment, and the loader then
  // counts its holes as its own only if there are none: each segment starts
  // on the page after the previous one's end in memory (its zero-filled
  // part included).
  if (!mappedByKernel) return true;
  uint64_t expected = 0;
  for (size_t i = 0; i < count; ++i) {
    if (phdr[i].p_type != PT_LOAD) continue;
    const uint64_t mapStart = phdr[i].p_vaddr & ~(pageSize - 1);
    if (expected != 0 && expected != mapStart) return false;
    expected = (phdr[i].p_vaddr + phdr[i].p_memsz + pageSize - 1) & ~(pageSize - 1);
  }
  return true;
}

namespace {

struct Cache {
  std::mutex lock;
  uint64_t unloads = 0;
  std::map<const link_map*, std::unique_ptr<ImageIndex>> images;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

}  // namespace

void WFLoadedSymbolsLookup(const uint64_t* addresses, size_t count, WFLoadedSymbol* out) {
  if (addresses == nullptr || out == nullptr) return;
  for (size_t i = 0; i < count; ++i) out[i] = WFLoadedSymbol{};
  try {
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    const uint64_t unloads = platform::loaderGeneration() >> 32;
    if (unloads != c.unloads) {
      c.images.clear();
      c.unloads = unloads;
    }
    for (size_t i = 0; i < count; ++i) {
      dl_find_object found;
      if (addresses[i] == 0 || _dl_find_object(reinterpret_cast<void*>(addresses[i]), &found) != 0) continue;
      const link_map* map = found.dlfo_link_map;
      std::unique_ptr<ImageIndex>& index = c.images[map];
      if (!index) {
        // Read under the loader's lock, which holds off an unloading.
        Builder builder{map, nullptr};
        dl_iterate_phdr(&buildIndex, &builder);
        if (!builder.index) {
          c.images.erase(map);
          continue;
        }
        index = std::move(builder.index);
      }
      if (!index->holds(addresses[i], reinterpret_cast<uintptr_t>(found.dlfo_map_start),
                        reinterpret_cast<uintptr_t>(found.dlfo_map_end))) {
        continue;
      }
      WFLoadedSymbol& r = out[i];
      r.imagePath = index->path;
      r.imageBase = index->mapStart;
      r.imageBias = index->bias;
      if (const Entry* e = index->find(addresses[i])) {
        r.name = index->strtab + e->name;
        r.address = static_cast<uintptr_t>(e->value);
        r.size = static_cast<size_t>(e->size);
      }
    }
  } catch (...) {
  }
}
