#include "crash/WFImageSymbolTable.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Past this a symbol table is not read (no real image comes near it).
constexpr uint64_t kMaxTableBytes = 512ull << 20;

struct Table {
  struct Symbol {
    uint64_t value;
    uint64_t size;
    uint32_t name;
  };
  std::string names;
  std::vector<Symbol> symbols;  // functions with a size, by value
};

bool readAt(int fd, uint64_t offset, void* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The function symbols of the file; empty when it has no full table.
std::unique_ptr<Table> load(const char* path) {
  auto table = std::make_unique<Table>();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t fileSize = ::lseek(fd, 0, SEEK_END);
  Elf64_Ehdr eh;
  if (fileSize <= 0 || !readAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) {
    return table;
  }
  const uint64_t size = static_cast<uint64_t>(fileSize);
  auto inFile = [size](uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset && length <= kMaxTableBytes;
  };
  if (!inFile(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return table;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return table;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (!inFile(s.sh_offset, s.sh_size) || !inFile(strings.sh_offset, strings.sh_size) || strings.sh_size == 0) {
      return table;
    }
    std::vector<Elf64_Sym> symbols(s.sh_size / sizeof(Elf64_Sym));
    table->names.resize(strings.sh_size);
    if (!readAt(fd, s.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)) ||
        !readAt(fd, strings.sh_offset, table->names.data(), table->names.size())) {
      table->names.clear();
      return table;
    }
    table->names.back() = '\0';
    for (const Elf64_Sym& sym : symbols) {
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= table->names.size()) continue;
      // "foo.cold" (and "foo.cold.N") is part of foo: it goes by foo's name.
      char* name = table->names.data() + sym.st_name;
      if (char* cold = std::strstr(name, ".cold"); cold != nullptr && (cold[5] == '\0' || cold[5] == '.')) {
        *cold = '\0';
      }
      table->symbols.push_back({sym.st_value, sym.st_size, sym.st_name});
    }
    std::sort(table->symbols.begin(), table->symbols.end(),
              [](const Table::Symbol& a, const Table::Symbol& b) { return a.value < b.value; });
    break;
  }
  return table;
}

std::mutex& cacheLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::string, std::unique_ptr<Table>>& cache() {
  static auto* c = new std::map<std::string, std::unique_ptr<Table>>;
  return *c;
}

}  // namespace

bool WFImageSymbolLookup(const char* path, uintptr_t bias, uintptr_t address, WFImageSymbol* out) {
  if (path == nullptr || path[0] == '\0' || out == nullptr || address < bias) return false;
  try {
    std::lock_guard<std::mutex> lock(cacheLock());
    std::unique_ptr<Table>& table = cache()[path];
    if (!table) table = load(path);
    const uint64_t value = address - bias;
    auto it = std::upper_bound(table->symbols.begin(), table->symbols.end(), value,
                               [](uint64_t v, const Table::Symbol& s) { return v < s.value; });
    if (it == table->symbols.begin()) return false;
    --it;
    if (value >= it->value + it->size) return false;
    out->name = table->names.c_str() + it->name;
    out->address = static_cast<uintptr_t>(it->value) + bias;
    out->size = static_cast<size_t>(it->size);
    return true;
  } catch (...) {
    return false;
  }
}
