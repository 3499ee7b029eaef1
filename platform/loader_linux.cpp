/*
 * Presents the loader's images as ImageView records that point into existing memory, and tracks
 * which images the add-image callbacks have been told about. forEachLoadedImage has fillView build
 * a view per image on the stack, with findGnuBuildId and mainExecutablePath supplying two of its
 * fields. The callback half keeps its state in one mutex-guarded registry: loaderGeneration shows
 * cheaply whether anything changed, takeNewImages compares the current list with the seen one, and
 * callbacks run after the mutex is released.
 */
#include "platform/loader.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// The mask works only when a is a power of two: alignUp(21, 4) is 24 and alignUp(24, 4) stays 24.
size_t alignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

void fillView(const struct dl_phdr_info* info, ImageView* v) {
  // Zeroing comes first because the loop relies on it: end grows from 0, textSize 0 means no
  // executable segment yet, and a null buildId means none found.
  std::memset(v, 0, sizeof(*v));
  v->slide = static_cast<intptr_t>(info->dlpi_addr);
  v->phdr = info->dlpi_phdr;
  v->phnum = info->dlpi_phnum;
  v->isMainExecutable = reinterpret_cast<uintptr_t>(info->dlpi_phdr) == getauxval(AT_PHDR);
  v->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (v->isMainExecutable && v->path[0] == '\0') v->path = mainExecutablePath();
  uintptr_t lowest = UINTPTR_MAX;
  bool headerMapped = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + ph.p_vaddr - ph.p_offset;
      if (ph.p_offset == 0) headerMapped = true;
      if (start < lowest) lowest = start;
      uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
      if (end > v->end) v->end = end;
      if ((ph.p_flags & PF_X) != 0 && v->textSize == 0) {
        v->textStart = info->dlpi_addr + ph.p_vaddr;
        v->textSize = ph.p_memsz;
      }
    } else if (ph.p_type == PT_NOTE && v->buildId == nullptr) {
      findGnuBuildId(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz, ph.p_align,
                  &v->buildId, &v->buildIdSize);
    }
  }
  v->base = lowest == UINTPTR_MAX ? info->dlpi_addr : lowest;
#if defined(__x86_64__)
  v->machine = EM_X86_64;
#elif defined(__aarch64__)
  v->machine = EM_AARCH64;
#else
  v->machine = EM_NONE;
#endif
  if (headerMapped) {
    const auto* ident = reinterpret_cast<const unsigned char*>(v->base);
    if (std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
      std::memcpy(&v->machine, ident + offsetof(Elf64_Ehdr, e_machine), sizeof(v->machine));
    }
  }
}

struct VisitState {
  ImageVisitor visit;
  void* context;
  size_t count;
  bool stopped;
};

// The loader lists the main program first; keep to that even if one did not.
int visitMainOnly(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<VisitState*>(data);
  if (reinterpret_cast<uintptr_t>(info->dlpi_phdr) != getauxval(AT_PHDR)) return 0;
  ImageView v;
  fillView(info, &v);
  ++s->count;
  if (!s->visit(v, s->context)) s->stopped = true;
  // Nonzero ends the iteration even if the visitor wants more, since the other images belong to
  // the second pass; stopped carries the visitor's answer.
  return 1;
}

int visitOthers(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<VisitState*>(data);
  if (reinterpret_cast<uintptr_t>(info->dlpi_phdr) == getauxval(AT_PHDR)) return 0;
  ImageView v;
  fillView(info, &v);
  ++s->count;
  if (!s->visit(v, s->context)) {
    s->stopped = true;
    return 1;
  }
  return 0;
}

int countImages(struct dl_phdr_info*, size_t, void* data) {
  ++*static_cast<size_t*>(data);
  return 0;
}

int readGeneration(struct dl_phdr_info* info, size_t size, void* data) {
  // The loader passes the size of its own structure, which may lack the counters; the caller's 0
  // then stays. With 12 loads and 1 unload the value is 12 + 2^32, so a load followed by an unload
  // still changes it.
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    *static_cast<uint64_t*>(data) = info->dlpi_adds + (info->dlpi_subs << 32);
  }
  // The counters are process-wide, so the first entry is enough.
  return 1;
}

char g_exePath[PATH_MAX];
std::atomic<int> g_exePathState{0};  // 0 not read, 1 being read, 2 ready

// ---- add-image callbacks --------------------------------------------------------

struct ImageKey {
  const void* phdr;
  uintptr_t base;
  bool operator==(const ImageKey& o) const { return phdr == o.phdr && base == o.base; }
};

struct CallbackRegistry {
  std::mutex mutex;
  std::vector<AddImageCallback> callbacks;
  std::vector<ImageKey> seen;
  uint64_t generation = UINT64_MAX;
};

CallbackRegistry& registry() {
  // The registry is not deleted, so a rescan during static destruction still finds a live mutex.
  static CallbackRegistry* r = new CallbackRegistry;
  return *r;
}

std::vector<ImageView> currentImages() {
  std::vector<ImageView> images;
  forEachLoadedImage(
      [](const ImageView& v, void* ctx) {
        static_cast<std::vector<ImageView>*>(ctx)->push_back(v);
        return true;
      },
      &images);
  return images;
}

// Under the registry's mutex: the images not seen before, and the seen list
// brought up to date.
std::vector<ImageView> takeNewImages(CallbackRegistry& r) {
  std::vector<ImageView> now = currentImages();
  std::vector<ImageView> added;
  std::vector<ImageKey> keys;
  keys.reserve(now.size());
  for (const ImageView& v : now) {
    ImageKey k{v.phdr, v.base};
    keys.push_back(k);
    bool known = false;
    for (const ImageKey& s : r.seen) {
      if (s == k) {
        known = true;
        break;
      }
    }
    if (!known) added.push_back(v);
  }
  // Replacing the list instead of adding to it drops unloaded images, so one that comes back after
  // a scan noticed its absence counts as new.
  r.seen = std::move(keys);
  return added;
}

}  // namespace

// Walks the notes in order. With align 4, a 12-byte header, 4-byte name and 20-byte id at offset 0
// put the id at offset 16 and the next note at 36; with align 8 the next note starts at 40.
bool findGnuBuildId(const uint8_t* p, size_t size, size_t align, const uint8_t** id, size_t* idSize) {
  if (align != 8) align = 4;
  size_t off = 0;
  while (off + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) nh;
    std::memcpy(&nh, p + off, sizeof(nh));
    // Oversized lengths are turned away before they enter the offset sums below.
    if (nh.n_namesz > size || nh.n_descsz > size) return false;
    size_t nameOff = off + sizeof(nh);
    size_t descOff = alignUp(nameOff + nh.n_namesz, align);
    if (descOff > size || descOff + nh.n_descsz > size) return false;
    // The name length of 4 counts the terminating zero after GNU.
    if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(p + nameOff, "GNU", 4) == 0) {
      *id = p + descOff;
      *idSize = nh.n_descsz;
      return true;
    }
    size_t next = alignUp(descOff + nh.n_descsz, align);
    if (next <= off) return false;
    off = next;
  }
  return false;
}

size_t forEachLoadedImage(ImageVisitor visit, void* context) {
  if (visit == nullptr) return 0;
  VisitState s{visit, context, 0, false};
  dl_iterate_phdr(&visitMainOnly, &s);
  // Two passes put the main program first whatever the loader's order; a visitor that stopped on
  // it must not be called again.
  if (!s.stopped) dl_iterate_phdr(&visitOthers, &s);
  return s.count;
}

size_t loadedImageCount() {
  size_t n = 0;
  dl_iterate_phdr(&countImages, &n);
  return n;
}

uint64_t loaderGeneration() {
  uint64_t g = 0;
  dl_iterate_phdr(&readGeneration, &g);
  return g;
}

const char* mainExecutablePath() {
  if (g_exePathState.load(std::memory_order_acquire) == 2) return g_exePath;
  int expected = 0;
  // The thread that moves the state from 0 to 1 is the sole writer of g_exePath. Its release store
  // of 2 publishes the bytes to readers whose acquire load sees 2; a failed readlink leaves the
  // path empty from then on.
  if (g_exePathState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    ssize_t n = readlink("/proc/self/exe", g_exePath, sizeof(g_exePath) - 1);
    g_exePath[n > 0 ? n : 0] = '\0';
    g_exePathState.store(2, std::memory_order_release);
    return g_exePath;
  }
  // Another thread (perhaps one we interrupted) is reading it: never wait.
  return g_exePathState.load(std::memory_order_acquire) == 2 ? g_exePath : "";
}

void registerAddImageCallback(AddImageCallback callback) {
  if (callback == nullptr) return;
  CallbackRegistry& r = registry();
  std::vector<ImageView> added;
  std::vector<AddImageCallback> earlier;
  std::vector<ImageView> present;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // The generation is read before the list, so an image loaded in between costs at worst one
    // needless rescan. The other order could record its generation without having seen it.
    r.generation = loaderGeneration();
    added = takeNewImages(r);
    // Copied before the new callback joins, since that one gets the full present list below and
    // would otherwise hear of the added images twice.
    earlier = r.callbacks;
    r.callbacks.push_back(callback);
  }
  // Images that arrived since the last rescan are news to the earlier
  // callbacks; every present image is news to the new one.
  for (const ImageView& v : added) {
    for (AddImageCallback cb : earlier) cb(v);
  }
  present = currentImages();
  for (const ImageView& v : present) callback(v);
}

void rescanLoadedImages() {
  CallbackRegistry& r = registry();
  std::vector<ImageView> added;
  std::vector<AddImageCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    uint64_t g = loaderGeneration();
    if (g == r.generation) return;
    r.generation = g;
    added = takeNewImages(r);
    callbacks = r.callbacks;
  }
  // The mutex must be free by now: it is not recursive, and a callback that itself registers or
  // rescans locks it again.
  for (const ImageView& v : added) {
    for (AddImageCallback cb : callbacks) cb(v);
  }
}

}  // namespace platform
