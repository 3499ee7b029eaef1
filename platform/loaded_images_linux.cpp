/*
 * Walks the dynamic loader's list and turns its entries into owned LoadedImage values, so the
 * result outlives later unloads. loadedImages hands its vector through the void pointer to
 * collect, which takes bounds, build-id, machine and path from the program headers and the mapped
 * ELF header. mainExecutableImage searches that list, while archNameForMachine and uuidText turn
 * machine numbers and id bytes into text.
 */
#include "platform/loaded_images.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/loader.h"

namespace platform {
namespace {

std::string selfExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink adds no terminator and returns the length, or -1 on failure, so a failed call must
  // leave before n is cast to size_t.
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The build-id bytes of one PT_NOTE segment; empty when it has none.
std::string findBuildId(const uint8_t* p, size_t size, size_t align) {
  const uint8_t* id = nullptr;
  size_t idSize = 0;
  if (!findGnuBuildId(p, size, align, &id, &idSize)) return {};
  return std::string(reinterpret_cast<const char*>(id), idSize);
}

int collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<LoadedImage>*>(data);
  LoadedImage img;
  img.slide = static_cast<intptr_t>(info->dlpi_addr);
  // The auxiliary vector holds the address of the main program's headers, so a pointer match
  // identifies it without relying on its name, which may be empty.
  img.isMainExecutable =
      reinterpret_cast<uintptr_t>(info->dlpi_phdr) == getauxval(AT_PHDR);
  img.path = info->dlpi_name ? info->dlpi_name : "";
  if (img.isMainExecutable && img.path.empty()) img.path = selfExecutablePath();

  uintptr_t lowest = UINTPTR_MAX;
  bool headerMapped = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      // This is where file offset 0 falls under the segment's mapping: a load address of 0x10000
      // with p_vaddr 0x2000 and p_offset 0x1000 gives 0x11000.
      uintptr_t start = info->dlpi_addr + ph.p_vaddr - ph.p_offset;
      if (ph.p_offset == 0) headerMapped = true;
      lowest = std::min(lowest, start);
      img.end = std::max<uintptr_t>(img.end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && img.buildId.empty()) {
      img.buildId = findBuildId(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
                                ph.p_memsz, ph.p_align);
    }
  }
  img.base = lowest == UINTPTR_MAX ? info->dlpi_addr : lowest;

  img.machine = currentMachine();
  img.is64Bit = sizeof(void*) == 8;
  // The header may be read from memory only if a load segment covers file offset 0; otherwise the
  // values of the running build stand.
  if (headerMapped) {
    const auto* ident = reinterpret_cast<const unsigned char*>(img.base);
    if (std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
      img.is64Bit = ident[EI_CLASS] == ELFCLASS64;
      // e_machine sits at the same offset in both classes.
      std::memcpy(&img.machine, ident + offsetof(Elf64_Ehdr, e_machine), sizeof(img.machine));
    }
  }

  if (!img.buildId.empty()) {
    img.hasUUID = true;
    // A 20-byte build-id is cut to its first 16 bytes, and an 8-byte one fills just the first 8.
    std::memcpy(img.uuid.data(), img.buildId.data(), std::min<size_t>(16, img.buildId.size()));
  }
  // The loader lists the main program first; keep it there even if a loader
  // ever did otherwise.
  if (img.isMainExecutable) {
    out->insert(out->begin(), std::move(img));
  } else {
    out->push_back(std::move(img));
  }
  return 0;
}

}  // namespace

std::vector<LoadedImage> loadedImages() {
  std::vector<LoadedImage> images;
  dl_iterate_phdr(&collect, &images);
  return images;
}

std::optional<LoadedImage> mainExecutableImage() {
  for (auto& img : loadedImages()) {
    if (img.isMainExecutable) return img;
  }
  return std::nullopt;
}

std::string archNameForMachine(uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "i386";
    case EM_ARM: return "arm";
    case EM_PPC64: return "ppc64";
    case EM_PPC: return "ppc";
    default: return "";
  }
}

uint16_t currentMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#else
  return EM_NONE;
#endif
}

std::string uuidText(const std::array<uint8_t, 16>& bytes, bool upperCase, bool dashes) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping: 32 digits plus 4
    // dashes make the 36 reserved characters.
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace platform
