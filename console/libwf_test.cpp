// libwf.so as a console game sees it: opened with dlopen, exactly the names
// of its version script exported, nothing of the plug-in inside, and both
// deliverables loadable into one process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/nm_symbols.h"

namespace {

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, n);
  return out;
}

std::set<std::string> exportList() {
  std::ifstream in(WF_CONSOLE_EXPORTS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = std::regex_replace(text.str(), std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  const size_t begin = s.find("extern \"C\" {");
  const size_t end = s.find("};", begin);
  std::set<std::string> names;
  const std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  const std::string block = s.substr(begin + 12, end - begin - 12);
  for (std::sregex_iterator it(block.begin(), block.end(), name), e; it != e; ++it) names.insert((*it)[1]);
  return names;
}

TEST(LibwfExports, ExactlyTheListedNamesLeaveTheLibrary) {
  const std::set<std::string> listed = exportList();
  EXPECT_EQ(listed.size(), 26u);  // 24 functions, module start and stop
  std::vector<wftest::NmSymbol> symbols;
  ASSERT_TRUE(wftest::readNmSymbols(WF_CONSOLE_LIBRARY, &symbols,
                                    {.demangle = false, .dynamic = true, .definedOnly = true}));
  std::set<std::string> exported;
  for (const wftest::NmSymbol& symbol : symbols) exported.insert(symbol.name);
  EXPECT_EQ(exported, listed);

  void* handle = dlopen(WF_CONSOLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const std::string& n : listed) EXPECT_NE(dlsym(handle, n.c_str()), nullptr) << n;
}

// The upload worker runs module code until the process ends: a game that
// closes the module must not unmap it under the worker.
TEST(LibwfExports, StaysMappedAfterDlclose) {
  void* handle = dlopen(WF_CONSOLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)(const char*, bool, int)>(dlsym(handle, "_WrenfallInit"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init("closing-app", false, 0), 1);  // starts the worker
  ASSERT_EQ(dlclose(handle), 0);
  EXPECT_NE(dlopen(WF_CONSOLE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(LibwfExports, LinksNothingOfThePlugInAndOnlyTheLiteRuntime) {
  const std::string dynamic = run(std::string("readelf -d '") + WF_CONSOLE_LIBRARY + "'");
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
  EXPECT_NE(dynamic.find("libprotobuf-lite.so"), std::string::npos);
  EXPECT_EQ(dynamic.find("[libprotobuf.so"), std::string::npos);
  EXPECT_EQ(dynamic.find("WrenfallMac"), std::string::npos);
  // No symbol of the plug-in's own classes, hidden or not.
  std::vector<wftest::NmSymbol> symbols;
  ASSERT_TRUE(wftest::readNmSymbols(WF_CONSOLE_LIBRARY, &symbols));
  for (const char* plugin : {"WFWrenfallManager", "WFStorager", "WFCrashReporter", "VessaSerializer"}) {
    for (const wftest::NmSymbol& symbol : symbols) EXPECT_EQ(symbol.name.find(plugin), std::string::npos) << symbol.name;
  }
}

// Each deliverable carries its own generated schema; one file registered
// twice in a process would abort here.
TEST(LibwfExports, BothDeliverablesLoadIntoOneProcess) {
  // The plug-in's initial-exec TLS outgrows the loader's default reserve for
  // libraries opened later (its own exports test says so); this test is
  // about the two schemas, so it runs itself again with a larger reserve.
  if (!std::getenv("WF_LIBWF_TEST_CHILD")) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = "WF_LIBWF_TEST_CHILD=1 GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536 '" + self +
                                "' --gtest_filter=LibwfExports.BothDeliverablesLoadIntoOneProcess 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, n);
    const int status = pclose(pipe.release());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return;
  }
  void* plugin = dlopen(WF_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  void* console = dlopen(WF_CONSOLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(console, nullptr) << dlerror();
  using SetValue = void (*)(const char*, const char*);
  using PrintLog = void (*)(int, const char*, const char*);
  auto setValue = reinterpret_cast<SetValue>(dlsym(console, "WF_SetUserValue"));
  auto printLog = reinterpret_cast<PrintLog>(dlsym(console, "WF_PrintLog"));
  ASSERT_TRUE(setValue && printLog);
  setValue("k", "v");
  printLog(1, "tag", "both loaded");
  EXPECT_NE(dlsym(plugin, "WrenfallVersionString"), nullptr);
}

}  // namespace
