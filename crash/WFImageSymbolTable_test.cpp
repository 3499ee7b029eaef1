#include "crash/WFImageSymbolTable.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/loader.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// Not exported: the loader's dynamic table does not know it.
__attribute__((noinline)) int hiddenLookupTarget(int x) { return x * 3 + 1; }

struct Image {
  std::string path;
  uintptr_t bias = 0;
};

Image imageOf(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) return {};
  // The main program's entry has no name; the loader's own list does.
  std::string path = map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : platform::mainExecutablePath();
  return {path, static_cast<uintptr_t>(map->l_addr)};
}

TEST(ImageSymbolTable, NamesAFunctionTheLoaderCannot) {
  const auto address = reinterpret_cast<uintptr_t>(&hiddenLookupTarget) + 1;
  const Image image = imageOf(reinterpret_cast<void*>(address));
  ASSERT_FALSE(image.path.empty());
  WFImageSymbol symbol;
  ASSERT_TRUE(WFImageSymbolLookup(image.path.c_str(), image.bias, address, &symbol));
  EXPECT_NE(std::string(symbol.name).find("hiddenLookupTarget"), std::string::npos) << symbol.name;
  EXPECT_EQ(symbol.address, reinterpret_cast<uintptr_t>(&hiddenLookupTarget));
  EXPECT_GT(symbol.size, 0u);
  // Looked up again from the kept table.
  WFImageSymbol again;
  ASSERT_TRUE(WFImageSymbolLookup(image.path.c_str(), image.bias, address, &again));
  EXPECT_EQ(again.name, symbol.name);
}

TEST(ImageSymbolTable, FilesWithoutAUsableTableGiveNothing) {
  platform::testing::TempDataDir dir;
  const Image self = imageOf(reinterpret_cast<void*>(&hiddenLookupTarget));
  std::string head(64, '\0');
  {
    std::ifstream in(self.path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not an image at all\n"},
      {"header only", head},
      {"header with its section table cut off", head + std::string(4096, '\x7f')},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/image" + std::to_string(n++);
    std::ofstream(path, std::ios::binary) << c.bytes;
    WFImageSymbol symbol;
    EXPECT_FALSE(WFImageSymbolLookup(path.c_str(), 0, 0x1000, &symbol));
  }
  WFImageSymbol symbol;
  EXPECT_FALSE(WFImageSymbolLookup("/no/such/image", 0, 0x1000, &symbol));
  EXPECT_FALSE(WFImageSymbolLookup(nullptr, 0, 0x1000, &symbol));
}

// A file holding only an ELF header, its section table and a symbol table
// with its names: what the lookup reads of an image.
class SyntheticImage {
 public:
  // Adds a function symbol; `type` STT_FUNC unless told.
  void add(const std::string& name, uint64_t value, uint64_t size, unsigned type = STT_FUNC) {
    Elf64_Sym sym{};
    sym.st_name = static_cast<uint32_t>(names_.size());
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, type);
    sym.st_value = value;
    sym.st_size = size;
    symbols_.push_back(sym);
    names_ += name;
    names_ += '\0';
  }
  // The file's bytes; `cutLastZero` leaves the names without their final zero.
  std::string bytes(bool cutLastZero = false) const {
    std::string names = names_;
    if (cutLastZero) names.pop_back();
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    const uint64_t symOffset = sizeof(Elf64_Ehdr);
    const uint64_t symSize = symbols_.size() * sizeof(Elf64_Sym);
    const uint64_t namesOffset = symOffset + symSize;
    eh.e_shoff = namesOffset + names.size();
    Elf64_Shdr sections[3] = {};
    sections[1].sh_type = SHT_SYMTAB;
    sections[1].sh_offset = symOffset;
    sections[1].sh_size = symSize;
    sections[1].sh_entsize = sizeof(Elf64_Sym);
    sections[1].sh_link = 2;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = namesOffset;
    sections[2].sh_size = names.size();
    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out.append(reinterpret_cast<const char*>(symbols_.data()), symSize);
    out += names;
    out.append(reinterpret_cast<const char*>(sections), sizeof sections);
    return out;
  }

 private:
  std::vector<Elf64_Sym> symbols_;
  std::string names_ = std::string(1, '\0');
};

// Names are read from the file as lookups need them: long ones whole, the
// compiler's split-off fragments under their function's name, and the last
// one ended by the table's last byte.
TEST(ImageSymbolTable, NamesFromTheFileAsLookupsNeedThem) {
  platform::testing::TempDataDir dir;
  const std::string longName(1000, 'n');
  SyntheticImage image;
  image.add("first", 0x1000, 0x10);
  image.add("first.cold", 0x2000, 0x8);
  image.add("second.cold.3", 0x2100, 0x8);
  image.add("third.colder", 0x2200, 0x8);
  image.add(longName, 0x3000, 0x20);
  image.add("data", 0x4000, 0x100, STT_OBJECT);
  image.add("sizeless", 0x5000, 0);
  image.add("unended", 0x6000, 0x10);
  const std::string path = dir.path() + "/synthetic.so";
  std::ofstream(path, std::ios::binary) << image.bytes(/*cutLastZero=*/true);

  const uintptr_t bias = 0x7f0000000000;
  struct Case {
    uint64_t value;
    const char* name;  // null: no symbol
  } cases[] = {
      {0x1000, "first"},
      {0x100f, "first"},
      {0x1010, nullptr},  // past its end
      {0x2004, "first"},  // its fragment
      {0x2104, "second"},
      {0x2204, "third.colder"},
      {0x3010, longName.c_str()},
      {0x4010, nullptr},  // no function
      {0x5000, nullptr},  // no size
      {0x6008, "unende"},
      {0x0fff, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    WFImageSymbol symbol;
    const bool found = WFImageSymbolLookup(path.c_str(), bias, bias + c.value, &symbol);
    ASSERT_EQ(found, c.name != nullptr);
    if (!found) continue;
    EXPECT_EQ(std::string(symbol.name), c.name);
    // The same text again, from what was read the first time.
    WFImageSymbol again;
    ASSERT_TRUE(WFImageSymbolLookup(path.c_str(), bias, bias + c.value, &again));
    EXPECT_EQ(again.name, symbol.name);
  }
}

// The file's table is in no particular order; the values below differ in
// low, middle and high bytes alike.
TEST(ImageSymbolTable, SymbolsInAnyOrderOfTheFile) {
  platform::testing::TempDataDir dir;
  struct Entry {
    const char* name;
    uint64_t value;
  } entries[] = {
      {"high", 0x1'2000'0010}, {"low", 0x10}, {"mid", 0x45'6700}, {"next", 0x20},
      {"higher", 0x1'2000'1000}, {"mid2", 0x45'6600}, {"page", 0x1'0000},
  };
  SyntheticImage image;
  for (const Entry& e : entries) image.add(e.name, e.value, 0x10);
  const std::string path = dir.path() + "/unordered.so";
  std::ofstream(path, std::ios::binary) << image.bytes(/*cutLastZero=*/false);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    WFImageSymbol symbol;
    ASSERT_TRUE(WFImageSymbolLookup(path.c_str(), 0, e.value + 0xf, &symbol));
    EXPECT_STREQ(symbol.name, e.name);
    EXPECT_EQ(symbol.address, e.value);
    EXPECT_FALSE(WFImageSymbolLookup(path.c_str(), 0, e.value + 0x10, &symbol) &&
                 std::strcmp(symbol.name, e.name) == 0);
  }
}

}  // namespace
