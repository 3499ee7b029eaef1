#include "crash/WFSymbolRebinding.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "crash/WFMachHelpers.h"
#include "platform/loader.h"
#include "platform/threads.h"

namespace {

struct RebindingsEntry {
  WFSymbolRebinding* rebindings;
  size_t count;
  RebindingsEntry* next;
};

// Nodes are never removed, so a node once read stays valid.
RebindingsEntry* _rebindings_head = nullptr;

// Serialises list changes and slot writes: two rebinders changing the
// protection of one page at once could leave it read-only under a write.
std::mutex& rebindMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

RebindingsEntry* newEntry(const WFSymbolRebinding* rebindings, size_t count, RebindingsEntry* next) {
  auto* entry = new (std::nothrow) RebindingsEntry;
  if (entry == nullptr) return nullptr;
  entry->rebindings = new (std::nothrow) WFSymbolRebinding[count == 0 ? 1 : count];
  if (entry->rebindings == nullptr) {
    delete entry;
    return nullptr;
  }
  if (count > 0) std::memcpy(entry->rebindings, rebindings, sizeof(WFSymbolRebinding) * count);
  entry->count = count;
  entry->next = next;
  return entry;
}

void freeEntry(RebindingsEntry* entry) {
  delete[] entry->rebindings;
  delete entry;
}

// The pages' protections during one call: the process's map is read once, at
// the first slot written, instead of once per slot (a call writes a slot in
// each of several images, and every read of the map cost tens of
// microseconds of the calling thread, the game's during the start). Within a
// call only the writes below change a protection, and they give it back.
class CallRegions {
 public:
  bool find(uintptr_t address, platform::MemoryRegion* out) {
    if (!loaded_) {
      regions_ = platform::memoryRegions();
      loaded_ = true;
    }
    auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                               [](uintptr_t a, const platform::MemoryRegion& r) { return a < r.end; });
    if (it != regions_.end() && it->start <= address) {
      *out = *it;
      return true;
    }
    // Mapped since the read (an image loaded meanwhile by another thread).
    return platform::memoryRegion(address, out) && out->start <= address;
  }

 private:
  bool loaded_ = false;
  std::vector<platform::MemoryRegion> regions_;
};

// Set for the duration of one wf_rebind_symbols call on its thread, which
// runs the image callbacks of that call itself.
thread_local CallRegions* t_callRegions = nullptr;

struct CallScope {
  CallRegions regions;
  CallRegions* outer = t_callRegions;
  CallScope() { t_callRegions = &regions; }
  ~CallScope() { t_callRegions = outer; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Writes one slot, lifting the page's write protection for the moment of the
// write when it has one (RELRO), and giving the page back exactly the
// protection it had.
void writeSlot(void** slot, void* value) {
  uintptr_t address = reinterpret_cast<uintptr_t>(slot);
  platform::MemoryRegion region;
  const bool mapped = t_callRegions != nullptr
                          ? t_callRegions->find(address, &region)
                          : platform::memoryRegion(address, &region) && region.start <= address;
  if (!mapped) return;
  if (region.writable) {
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    return;
  }
  long pageSize = sysconf(_SC_PAGESIZE);
  uintptr_t page = address & ~static_cast<uintptr_t>(pageSize - 1);
  int original = (region.readable ? PROT_READ : 0) | (region.executable ? PROT_EXEC : 0);
  if (mprotect(reinterpret_cast<void*>(page), static_cast<size_t>(pageSize), original | PROT_READ | PROT_WRITE) != 0) {
    return;  // the slot keeps its old target
  }
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
  mprotect(reinterpret_cast<void*>(page), static_cast<size_t>(pageSize), original);
}

const WFSymbolRebinding* findRequest(const RebindingsEntry* list, const char* name) {
  for (const RebindingsEntry* e = list; e != nullptr; e = e->next) {
    for (size_t i = 0; i < e->count; ++i) {
      const char* wanted = e->rebindings[i].name;
      if (wanted != nullptr && std::strcmp(wanted, name) == 0) return &e->rebindings[i];
    }
  }
  return nullptr;
}

// The first two bytes of every indexed name. An image binds thousands of
// names (tens of thousands for the C++ libraries, nearly all beginning "_Z")
// and a handful are asked for: two table reads turn almost every name away
// before the string comparisons.
class NameFilter {
 public:
  void add(const char* name) {
    const auto* n = reinterpret_cast<const unsigned char*>(name);
    mark(first_, n[0]);
    mark(second_, n[0] == 0 ? 0 : n[1]);
  }
  bool mayMatch(const char* name) const {
    const auto* n = reinterpret_cast<const unsigned char*>(name);
    return marked(first_, n[0]) && marked(second_, n[1]);
  }

 private:
  static void mark(uint64_t* set, unsigned char c) { set[c >> 6] |= uint64_t{1} << (c & 63); }
  static bool marked(const uint64_t* set, unsigned char c) { return (set[c >> 6] >> (c & 63)) & 1; }
  uint64_t first_[4] = {};
  uint64_t second_[4] = {};
};

// Where each image binds the names asked for so far. Finding the slots means
// reading the name of every symbol relocation of the image, scattered over
// its symbol and string tables: about a millisecond for all the images of a
// game, which every call paid again (the crash report's unhooking of the
// system log among them). The slots of a name do not move while its image
// stays loaded, so an image is read once for the names known by then, and
// again only when a call brings a new name. An unloaded image may leave its
// address to another: any unloading drops what is known of all images.
struct IndexedImage {
  const void* phdr;
  uintptr_t base;
  std::vector<std::pair<uint32_t, void**>> slots;  // index into RebindIndex::names, slot
};

struct RebindIndex {
  std::vector<std::string> names;
  NameFilter filter;
  uint64_t unloads = 0;
  std::vector<IndexedImage> images;
};

// The names the SDK's own hooks ask for (thread start, system-log capture,
// allocation logger), indexed from the first call: the start asks for them
// in separate calls, and every name not yet known means reading every image
// again, on the game's thread.
constexpr const char* kSdkNames[] = {"pthread_create", "syslog", "vsyslog", "__syslog_chk", "__vsyslog_chk",
                                     "malloc",         "calloc", "realloc", "free"};

RebindIndex& rebindIndex() {
  static RebindIndex* index = [] {
    auto* made = new RebindIndex;
    for (const char* name : kSdkNames) {
      made->names.emplace_back(name);
      made->filter.add(name);
    }
    return made;
  }();
  return *index;
}

uint64_t loaderUnloads() { return platform::loaderGeneration() >> 32; }

// Makes sure every name of `list` is indexed; an image read before a name
// was known is read again. The caller holds the rebind mutex.
void indexNames(RebindIndex& index, const RebindingsEntry* list) {
  const uint64_t unloads = loaderUnloads();
  if (unloads != index.unloads) {
    index.images.clear();
    index.unloads = unloads;
  }
  for (const RebindingsEntry* e = list; e != nullptr; e = e->next) {
    for (size_t i = 0; i < e->count; ++i) {
      const char* wanted = e->rebindings[i].name;
      if (wanted == nullptr || wanted[0] == '\0') continue;
      bool known = false;
      for (const std::string& n : index.names) known = known || n == wanted;
      if (known) continue;
      index.names.emplace_back(wanted);
      index.filter.add(wanted);
      index.images.clear();
    }
  }
}

struct DynamicTables {
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  size_t strsz = 0;
  const ElfW(Rela)* jmprel = nullptr;
  size_t pltrelsz = 0;
  bool pltIsRela = true;
  const ElfW(Rela)* rela = nullptr;
  size_t relasz = 0;
  // The relative relocations at the head of the table (the linker puts them
  // there and counts them): they name no symbol.
  size_t relacount = 0;
};

void collectSlots(const ElfW(Rela)* relocs, size_t bytes, size_t skip, intptr_t slide, const DynamicTables& t,
                  const RebindIndex& index, IndexedImage* image) {
  if (relocs == nullptr) return;
  size_t n = bytes / sizeof(ElfW(Rela));
  for (size_t i = skip < n ? skip : n; i < n; ++i) {
    const ElfW(Rela)& r = relocs[i];
    uint32_t type = ELF64_R_TYPE(r.r_info);
    if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
    uint32_t symIndex = ELF64_R_SYM(r.r_info);
    if (symIndex == 0) continue;
    const ElfW(Sym)& sym = t.symtab[symIndex];
    if (sym.st_name == 0 || sym.st_name >= t.strsz) continue;
    const char* name = t.strtab + sym.st_name;
    if (name[0] == '\0' || !index.filter.mayMatch(name)) continue;
    for (uint32_t k = 0; k < index.names.size(); ++k) {
      if (index.names[k] == name) {
        image->slots.emplace_back(k, reinterpret_cast<void**>(slide + r.r_offset));
        break;
      }
    }
  }
}

// Reads where one image binds the indexed names and keeps it in the index;
// null for an image that cannot be read.
const IndexedImage* readImage(const ElfW(Phdr)* phdr, size_t phnum, uintptr_t base, intptr_t slide,
                              RebindIndex& index) {
  // Only an image the loader knows is read. Not dladdr: it searches the
  // image's symbol table for the nearest name, a linear walk that cost more
  // than the rebinding itself for the large C++ libraries.
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(base), &found) != 0) return nullptr;
  const ElfW(Dyn)* dyn = nullptr;
  for (size_t i = 0; i < phnum; ++i) {
    if (phdr[i].p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(slide + phdr[i].p_vaddr);
  }
  if (dyn == nullptr) return nullptr;
  // The loader relocates these addresses in place for most images, but not
  // for every one (the vDSO): an address below the image's start is still a
  // link-time one.
  auto addr = [&](ElfW(Addr) p) -> uintptr_t { return p < base ? p + static_cast<uintptr_t>(slide) : p; };
  DynamicTables t;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: t.symtab = reinterpret_cast<const ElfW(Sym)*>(addr(d->d_un.d_ptr)); break;
      case DT_STRTAB: t.strtab = reinterpret_cast<const char*>(addr(d->d_un.d_ptr)); break;
      case DT_STRSZ: t.strsz = d->d_un.d_val; break;
      case DT_JMPREL: t.jmprel = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: t.pltrelsz = d->d_un.d_val; break;
      case DT_PLTREL: t.pltIsRela = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: t.rela = reinterpret_cast<const ElfW(Rela)*>(addr(d->d_un.d_ptr)); break;
      case DT_RELASZ: t.relasz = d->d_un.d_val; break;
      case DT_RELACOUNT: t.relacount = d->d_un.d_val; break;
      default: break;
    }
  }
  if (t.symtab == nullptr || t.strtab == nullptr || t.strsz == 0) return nullptr;
  IndexedImage read{phdr, base, {}};
  if (t.pltIsRela) collectSlots(t.jmprel, t.pltrelsz, 0, slide, t, index, &read);
  collectSlots(t.rela, t.relasz, t.relacount, slide, t, index, &read);
  index.images.push_back(std::move(read));
  return &index.images.back();
}

// One image, given by its program headers and load bias. The caller holds
// the rebind mutex.
void rebindImage(const ElfW(Phdr)* phdr, size_t phnum, uintptr_t base, intptr_t slide,
                 const RebindingsEntry* list) {
  if (phdr == nullptr || list == nullptr) return;
  RebindIndex& index = rebindIndex();
  indexNames(index, list);
  const IndexedImage* image = nullptr;
  for (const IndexedImage& known : index.images) {
    if (known.phdr == phdr && known.base == base) image = &known;
  }
  if (image == nullptr) image = readImage(phdr, phnum, base, slide, index);
  if (image == nullptr) return;
  for (const auto& [name, slot] : image->slots) {
    const WFSymbolRebinding* request = findRequest(list, index.names[name].c_str());
    if (request == nullptr) continue;
    void* current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (request->replaced != nullptr && current != request->replacement) *request->replaced = current;
    if (current != request->replacement) writeSlot(slot, request->replacement);
  }
}

void rebindLoadedImage(const platform::ImageView& image) {
  std::lock_guard<std::mutex> lock(rebindMutex());
  rebindImage(static_cast<const ElfW(Phdr)*>(image.phdr), image.phnum, image.base, image.slide, _rebindings_head);
}

}  // namespace

extern "C" {

int wf_rebind_symbols(const WFSymbolRebinding* rebindings, size_t count) {
  if (rebindings == nullptr && count > 0) return -1;
  CallScope call;
  bool first;
  RebindingsEntry* entry;
  {
    std::lock_guard<std::mutex> lock(rebindMutex());
    entry = newEntry(rebindings, count, _rebindings_head);
    if (entry == nullptr) return -1;
    first = _rebindings_head == nullptr;
    _rebindings_head = entry;
  }
  if (first) {
    // Runs the callback for every image loaded now, and later for every image
    // that a rescan finds.
    platform::registerAddImageCallback(&rebindLoadedImage);
    return 0;
  }
  // Images loaded since the last rescan get the whole list through the
  // callback; then every image gets this call's requests here. The earlier
  // requests are in place already, and matching every relocation of every
  // image against all of them again made each call (an unhooking during a
  // crash report among them) cost milliseconds.
  platform::rescanLoadedImages();
  // Collected first: the work below must not run under the loader's lock.
  std::vector<platform::ImageView> images;
  platform::forEachLoadedImage(
      [](const platform::ImageView& image, void* ctx) {
        static_cast<std::vector<platform::ImageView>*>(ctx)->push_back(image);
        return true;
      },
      &images);
  const RebindingsEntry onlyThese{entry->rebindings, entry->count, nullptr};
  for (const platform::ImageView& image : images) {
    std::lock_guard<std::mutex> lock(rebindMutex());
    rebindImage(static_cast<const ElfW(Phdr)*>(image.phdr), image.phnum, image.base, image.slide, &onlyThese);
  }
  return 0;
}

int wf_rebind_symbols_image(const void* header, intptr_t slide, const WFSymbolRebinding* rebindings,
                            size_t count) {
  if (header == nullptr || (rebindings == nullptr && count > 0)) return 0;
  RebindingsEntry* entry = newEntry(rebindings, count, nullptr);
  if (entry == nullptr) return -1;
  const auto* phdr = static_cast<const ElfW(Phdr)*>(wf_mach_load_command_pointer(header));
  if (phdr != nullptr) {
    const auto* eh = static_cast<const ElfW(Ehdr)*>(header);
    std::lock_guard<std::mutex> lock(rebindMutex());
    rebindImage(phdr, eh->e_phnum, reinterpret_cast<uintptr_t>(header), slide, entry);
  }
  freeEntry(entry);
  return 0;
}

}  // extern "C"
