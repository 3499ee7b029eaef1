/*
 * Answers questions about the running process for the stack capturers: which images are loaded,
 * which symbol covers an address, how far a stack reaches and which queue a thread serves. The
 * image functions pass a callback and a state struct to platform::forEachLoadedImage, and the
 * callback fills records until its limit is reached. Symbol lookup asks the loader first and turns
 * to the image's own symbol table only where the loader's answer does not cover the address. Two
 * things outlive a call: a fixed table of build-id texts and the cached base of the main program,
 * both guarded by atomics instead of locks.
 */
#include "crash/WFMachHelpers.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crash/WFImageSymbolTable.h"
#include "crash/WFLoadedSymbols.h"
#include "platform/arch.h"
#include "platform/dispatch.h"
#include "platform/loader.h"

namespace {

// ---- image texts --------------------------------------------------------------

const char* lastPathComponent(const char* path) {
  if (path == nullptr) return "???";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : "???";
}

bool isSystemPath(const char* path) {
  if (path == nullptr) return false;
  return std::strstr(path, "/usr/lib/") != nullptr || std::strstr(path, "/usr/lib64/") != nullptr ||
         std::strncmp(path, "/lib/", 5) == 0 || std::strncmp(path, "/lib64/", 7) == 0;
}

// Cuts or pads a build-id to 16 bytes: a 20-byte id loses its last 4 bytes, an 8-byte one ends in
// 8 zero bytes.
void uuidBytes(const platform::ImageView& v, uint8_t out[16]) {
  std::memset(out, 0, 16);
  std::memcpy(out, v.buildId, v.buildIdSize < 16 ? v.buildIdSize : 16);
}

// Texts of build-ids handed out without a caller buffer. Entries are written
// once and never change, so a text stays valid for the life of the process;
// the table is filled lock-free because crash-time code uses it too.
struct UuidText {
  std::atomic<uint32_t> state{0};  // 0 free, 1 being written, 2 ready
  uint8_t key[16]{};
  char text[33]{};
};
constexpr uint32_t kUuidTexts = 2048;
// constinit, so that loading the library writes none of it (a page is
// resident only once a text is stored there).
constinit UuidText g_uuidTexts[kUuidTexts];
std::atomic<uint32_t> g_uuidTextsUsed{0};

// Scans the slots in use, then claims a new one for a key not found. Two threads bringing the same
// new key at once may each store it, so compare the texts, not their addresses.
const char* internUuid(const uint8_t key[16]) {
  uint32_t used = g_uuidTextsUsed.load(std::memory_order_acquire);
  // The counter goes on rising once the table is full, hence the second bound.
  for (uint32_t i = 0; i < used && i < kUuidTexts; ++i) {
    UuidText& e = g_uuidTexts[i];
    // A slot is counted before it is filled; only state 2, read with acquire, shows that key and
    // text are complete.
    if (e.state.load(std::memory_order_acquire) == 2 && std::memcmp(e.key, key, 16) == 0) return e.text;
  }
  uint32_t slot = g_uuidTextsUsed.fetch_add(1, std::memory_order_acq_rel);
  // With the table full the caller gets the same empty text as for an image without a build-id.
  if (slot >= kUuidTexts) return "";
  UuidText& e = g_uuidTexts[slot];
  e.state.store(1, std::memory_order_relaxed);
  std::memcpy(e.key, key, 16);
  wf_mach_binary_image_uuid(key, e.text);
  // Must come last: the release store publishes the key and text written above it.
  e.state.store(2, std::memory_order_release);
  return e.text;
}

int32_t cpuTypeOfMachine(uint16_t machine, int32_t* subtype) {
  *subtype = 0;
  switch (machine) {
    case EM_X86_64: return 0x1000007;
    case EM_AARCH64: return 0x100000C;
    case EM_386: return 7;
    case EM_ARM: return 12;
    case EM_PPC: return 18;
    default: return -1;
  }
}

struct LoadState {
  wf_binary_image_info* out;
  uint32_t count;
  void (*callback)(wf_binary_image_info);
  char* uuidBuffer;
  uint32_t visited;
  uint32_t stored;
};

bool loadOne(const platform::ImageView& v, void* ctx) {
  auto* s = static_cast<LoadState*>(ctx);
  if (s->visited >= s->count) return false;
  ++s->visited;
  wf_binary_image_info info;
  info.path = v.path != nullptr ? v.path : "";
  info.name = lastPathComponent(v.path);
  info.base = v.base;
  // One less than the byte length, so base + size is the last address, not the one after it:
  // 0x1000 to 0x3000 gives 0x1FFF. An empty range gives 0 instead of wrapping.
  info.size = v.end > v.base ? v.end - v.base - 1 : 0;
  if (v.buildId == nullptr || v.buildIdSize == 0) {
    info.uuid = "";
  } else {
    uint8_t key[16];
    uuidBytes(v, key);
    info.uuid = s->uuidBuffer != nullptr ? wf_mach_binary_image_uuid(key, s->uuidBuffer) : internUuid(key);
  }
  int32_t subtype;
  int32_t cpu = cpuTypeOfMachine(v.machine, &subtype);
  info.arch = wf_mach_binary_image_arch(cpu, subtype);
  info.isSystem = isSystemPath(v.path) ? 1 : 0;
  if (s->out != nullptr) {
    s->out[s->stored++] = info;
  } else if (s->callback != nullptr) {
    s->callback(info);
  }
  return s->visited < s->count;
}

struct TextState {
  wf_text_section* out;
  uint32_t capacity;
  uint32_t filled;
};

bool textOne(const platform::ImageView& v, void* ctx) {
  auto* s = static_cast<TextState*>(ctx);
  if (s->filled >= s->capacity) return false;
  s->out[s->filled++] = wf_text_section{v.textStart, v.textSize};
  return true;
}

// Looks at the first image only, since the callback returns false at once. If that is not the main
// program, the stored 0 still reads as unknown and the next call looks again.
uintptr_t mainExecutableBase() {
  static std::atomic<uintptr_t> base{0};
  uintptr_t b = base.load(std::memory_order_acquire);
  if (b != 0) return b;
  platform::forEachLoadedImage(
      [](const platform::ImageView& v, void* ctx) {
        if (v.isMainExecutable) *static_cast<uintptr_t*>(ctx) = v.base;
        return false;
      },
      &b);
  base.store(b, std::memory_order_release);
  return b;
}

}  // namespace

extern "C" {

bool wf_mach_thread_queue_name(uint32_t port, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0 || port == 0) return false;
  if (!platform::threadQueueLabel(static_cast<int>(port), buffer, length)) return false;
  // One byte outside 0x20 to 0x7E drops the whole label. Bytes from 0x80 up fail whether char is
  // signed (negative) or unsigned (above 0x7E).
  for (const char* p = buffer; *p; ++p) {
    if (*p < 0x20 || *p > 0x7E) {
      buffer[0] = '\0';
      return false;
    }
  }
  return true;
}

wf_stack_info wf_stack_from_thread_state(const wf_thread_state_t* state) {
  wf_stack_info info{0, 0};
  if (state == nullptr) return info;
  info.stackPointer = state->rsp;
  uint64_t size = wf_mach_stack_size(state->rsp);
  // With 4096 bytes left the length is 4096; with 65536 left it is cut to 16384.
  info.length = size < WF_MAX_STACK_DUMP_SIZE ? size : WF_MAX_STACK_DUMP_SIZE;
  return info;
}

uint64_t wf_mach_stack_size(uint64_t address) {
  platform::MemoryRegion region;
  if (!platform::memoryRegion(static_cast<uintptr_t>(address), &region)) return 0;
  // For an address in a gap the lookup may answer with the next region above, which must not count
  // as its stack.
  if (region.start > address) return 0;
  return region.end - address;
}

bool wf_mach_is_signal_return(uint64_t address) {
#if WF_ARCH_X86_64
  // mov $15, %rax (rt_sigreturn); syscall
  static constexpr unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
#elif WF_ARCH_ARM64
  // mov x8, #139 (rt_sigreturn); svc #0
  static constexpr unsigned char kCode[] = {0x68, 0x11, 0x80, 0xd2, 0x01, 0x00, 0x00, 0xd4};
#else
  static constexpr unsigned char kCode[] = {0};
  return false;
#endif
  if (address == 0) return false;
  unsigned char code[sizeof kCode];
  if (wf_mach_memcpy(address, code, sizeof code) != 0) return false;
  return std::memcmp(code, kCode, sizeof code) == 0;
}

void wf_mach_backtrace_symbolicate(const uint64_t* addresses, wf_address_symbol_info* out, uint32_t count) {
  if (addresses == nullptr || out == nullptr) return;
  std::vector<WFLoadedSymbol> loaded;
  try {
    loaded.resize(count);
  } catch (...) {
    // Even without memory for the lookups each record is written, so the caller can rely on found
    // being 0.
    for (uint32_t i = 0; i < count; ++i) out[i] = wf_address_symbol_info{nullptr, 0, nullptr, 0, 0};
    return;
  }
  WFLoadedSymbolsLookup(addresses, count, loaded.data());
  uintptr_t exeBase = mainExecutableBase();
  for (uint32_t i = 0; i < count; ++i) {
    const WFLoadedSymbol& found = loaded[i];
    wf_address_symbol_info& r = out[i];
    if (found.imagePath == nullptr) {
      r = wf_address_symbol_info{nullptr, 0, nullptr, 0, 0};
      continue;
    }
    r.imageBase = found.imageBase;
    // The loader names the main program by argv[0], which may carry no
    // directory; its real path tells the module apart reliably.
    r.imagePath = r.imageBase == exeBase ? platform::mainExecutablePath() : found.imagePath;
    r.symbolName = found.name;
    r.symbolAddress = found.address;
    r.found = 1;
    // The loader knows only exported symbols: code moved out of its function
    // (an optimized build's ".cold" fragment) or a function that is not
    // exported lies outside every one it knows. The file's full table knows.
    const bool inside = found.name != nullptr && found.size != 0 && addresses[i] < found.address + found.size;
    // A symbol at 0x1000 of size 0x40 covers up to 0x103F, so 0x1050 takes this path. If the
    // second lookup fails too, the loader's symbol stays in the record.
    if (!inside) {
      WFImageSymbol symbol;
      if (WFImageSymbolLookup(r.imagePath, found.imageBias, addresses[i], &symbol)) {
        r.symbolName = symbol.name;
        r.symbolAddress = symbol.address;
      }
    }
  }
}

int wf_mach_load_binary_image(wf_binary_image_info* out, uint32_t count, void (*callback)(wf_binary_image_info),
                              char* uuidBuffer) {
  if (count == 0) return platform::loadedImageCount() == 0 ? 5 : 0;
  LoadState s{out, count, callback, uuidBuffer, 0, 0};
  if (platform::forEachLoadedImage(&loadOne, &s) == 0) return 5;
  return 0;
}

wf_text_section* wf_textSections(uint32_t* count) {
  if (count == nullptr) return nullptr;
  size_t n = platform::loadedImageCount();
  // Asks for at least one element because calloc may return null for zero, and null here means
  // that memory is short.
  auto* sections = static_cast<wf_text_section*>(std::calloc(n == 0 ? 1 : n, sizeof(wf_text_section)));
  if (sections == nullptr) {
    *count = 0;
    return nullptr;
  }
  // The capacity is the count taken earlier, so an image loaded in between is left out instead of
  // written past the array.
  TextState s{sections, static_cast<uint32_t>(n), 0};
  platform::forEachLoadedImage(&textOne, &s);
  *count = s.filled;
  return sections;
}

}  // extern "C"
