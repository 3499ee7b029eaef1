#include "crash/WFImageSymbolTable.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <fstream>
#include <string>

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

}  // namespace
