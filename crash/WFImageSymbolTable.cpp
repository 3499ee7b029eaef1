#include "crash/WFImageSymbolTable.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crash/WFRadixSort.h"

namespace {

// Past this a symbol table is not read (no real image comes near it).
constexpr uint64_t kMaxTableBytes = 512ull << 20;
// A name is read in pieces of this size until its terminating zero.
constexpr size_t kNamePiece = 256;

bool readAt(int fd, uint64_t offset, void* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The function symbols of one file, by value. Only the symbol entries are
// read when the table is made; a name is read from the file when a lookup
// first returns it (a crash names a few dozen functions of tables that hold
// tens of thousands, and its time goes on them). The file stays open, so a
// replaced file does not mix two versions' names.
class Table {
 public:
  explicit Table(const char* path);
  ~Table() {
    if (fd_ >= 0) ::close(fd_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool lookup(uint64_t value, WFImageSymbol* out, uintptr_t bias);

 private:
  // 16 bytes: a large program has hundreds of thousands of functions, and
  // the table is made at crash time.
  struct Symbol {
    uint64_t value;
    uint32_t size;
    uint32_t name;
  };
  const char* name(uint32_t offset);

  int fd_ = -1;
  uint64_t namesOffset_ = 0;
  uint64_t namesSize_ = 0;
  std::vector<Symbol> symbols_;
  // Names read so far, by offset; a node's text never moves.
  std::map<uint32_t, std::string> names_;
};

Table::Table(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct Closer {
    int* fd;
    ~Closer() {
      if (*fd >= 0) ::close(*fd);
    }
  } closer{&fd};
  const off_t fileSize = ::lseek(fd, 0, SEEK_END);
  Elf64_Ehdr eh;
  if (fileSize <= 0 || !readAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0) {
    return;
  }
  const uint64_t size = static_cast<uint64_t>(fileSize);
  auto inFile = [size](uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset && length <= kMaxTableBytes;
  };
  if (!inFile(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_SYMTAB || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (!inFile(s.sh_offset, s.sh_size) || !inFile(strings.sh_offset, strings.sh_size) || strings.sh_size == 0) {
      return;
    }
    const size_t count = static_cast<size_t>(s.sh_size / sizeof(Elf64_Sym));
    auto wanted = [&strings](const Elf64_Sym& sym) {
      return ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size != 0 && sym.st_size <= UINT32_MAX &&
             sym.st_name < strings.sh_size;
    };
    // Read through one small buffer, not copied whole: a whole copy faults
    // in as many fresh pages as the table is large, at crash time. (Not
    // mapped: a file cut short under a mapping raises SIGBUS.) The room
    // reserved for every entry is only touched as far as functions fill it.
    constexpr size_t kPiece = 2048;
    std::unique_ptr<Elf64_Sym[]> piece(new Elf64_Sym[kPiece]);
    symbols_.reserve(count);
    for (size_t at = 0; at < count;) {
      const size_t n = std::min(kPiece, count - at);
      if (!readAt(fd, s.sh_offset + at * sizeof(Elf64_Sym), piece.get(), n * sizeof(Elf64_Sym))) {
        symbols_.clear();
        return;
      }
      for (size_t i = 0; i < n; ++i) {
        const Elf64_Sym& e = piece[i];
        if (wanted(e)) symbols_.push_back({e.st_value, static_cast<uint32_t>(e.st_size), e.st_name});
      }
      at += n;
    }
    wfRadixSortByValue(symbols_);
    namesOffset_ = strings.sh_offset;
    namesSize_ = strings.sh_size;
    fd_ = fd;
    fd = -1;
    break;
  }
}

const char* Table::name(uint32_t offset) {
  auto known = names_.find(offset);
  if (known != names_.end()) return known->second.c_str();
  std::string text;
  // The table's last byte ends the last name, whatever the file holds there.
  const uint64_t limit = namesSize_ - 1;
  for (uint64_t at = offset; at < limit;) {
    char piece[kNamePiece];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof piece, limit - at));
    if (!readAt(fd_, namesOffset_ + at, piece, want)) break;
    const void* end = std::memchr(piece, '\0', want);
    text.append(piece, end != nullptr ? static_cast<const char*>(end) - piece : want);
    if (end != nullptr) break;
    at += want;
  }
  // "foo.cold" (and "foo.cold.N") is part of foo: it goes by foo's name.
  const size_t cold = text.find(".cold");
  if (cold != std::string::npos && (cold + 5 == text.size() || text[cold + 5] == '.')) text.resize(cold);
  return names_.emplace(offset, std::move(text)).first->second.c_str();
}

bool Table::lookup(uint64_t value, WFImageSymbol* out, uintptr_t bias) {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), value,
                             [](uint64_t v, const Symbol& s) { return v < s.value; });
  if (it == symbols_.begin()) return false;
  --it;
  if (value >= it->value + it->size) return false;
  out->name = name(it->name);
  out->address = static_cast<uintptr_t>(it->value) + bias;
  out->size = static_cast<size_t>(it->size);
  return true;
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
    if (!table) table = std::make_unique<Table>(path);
    return table->lookup(address - bias, out, bias);
  } catch (...) {
    return false;
  }
}
