// The plug-in as an engine sees it: the shared library opened with dlopen,
// its dynamic symbol table, and every exported engine entry called with null
// texts.
#include <dlfcn.h>
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/program_data_dir.h"
#include "tests/support/nm_symbols.h"

namespace {

// The plug-in, once started, works on in its own threads (which read HOME)
// until the program ends: the data folder is the program's, and HOME is never
// set back under them.
const auto* const kDataFolder = platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kKeep);

// The one list of exports: the linker's version script.
struct ExportList {
  // Names from the extern "C" block, compared with the raw symbol names in both directions:
  // exported but not listed, and listed but not exported.
  std::set<std::string> cNames;                         // exact
  // The key is the text of the section comment above the names. Names that stand before the first
  // comment would land under the empty key.
  std::map<std::string, std::vector<std::string>> cSections;  // comment -> names
  // Already in fnmatch form: quoted names have had their special characters escaped by
  // readExportList.
  std::vector<std::string> cppPatterns;                 // globs over demangled names
};

std::string stripComments(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      // An unterminated comment swallows the rest of the text, and what came before it is still
      // returned.
      if (end == std::string::npos) break;
      out += ' ';
      i = end + 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Reads the two blocks of the version script in different ways: the C block line by line, with its
// comments kept as section names, and the C++ block with its comments removed first. The script
// has to keep one name or pattern to a line, since only the text before a line's first semicolon
// is taken.
ExportList readExportList() {
  ExportList list;
  // A file that cannot be opened gives an empty text and so an empty list. The tests guard against
  // that with their own minimum sizes, because an empty list would make their loops pass without
  // checking anything.
  std::ifstream in(WF_EXPORTS_FILE);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  // Section comments of the C block ("/* engine entry points */") name the
  // groups; the NULL table checks that it covers the engine group.
  const size_t cBegin = text.find("extern \"C\" {");
  // A search that starts at npos just returns npos, so the missing-block check can wait until all
  // four positions are known.
  const size_t cEnd = text.find("};", cBegin);
  const size_t cppBegin = text.find("extern \"C++\" {");
  const size_t cppEnd = text.find("};", cppBegin);
  if (cBegin == std::string::npos || cppBegin == std::string::npos) return list;

  std::string section;
  std::istringstream cLines(text.substr(cBegin, cEnd - cBegin));
  for (std::string line; std::getline(cLines, line);) {
    const size_t comment = line.find("/*");
    if (comment != std::string::npos) {
      const size_t end = line.find("*/", comment);
      section = line.substr(comment + 3, end - comment - 4);
      // A line with a comment counts as a heading as a whole, so a name that shares its line is
      // not read.
      continue;
    }
    const size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string name = line.substr(0, semi);
    name.erase(0, name.find_first_not_of(" \t"));
    // Stored twice on purpose: the set answers whether a name is listed, and the section answers
    // which names a null table has to cover.
    list.cNames.insert(name);
    list.cSections[section].push_back(name);
  }
  // Comments go before the split into lines, since a semicolon inside one would otherwise turn its
  // words into a pattern.
  std::istringstream cppLines(stripComments(text.substr(cppBegin, cppEnd - cppBegin)));
  for (std::string line; std::getline(cppLines, line);) {
    const size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string pattern = line.substr(0, semi);
    pattern.erase(0, pattern.find_first_not_of(" \t"));
    // Unquoted entries are globs and go through unchanged; the size check keeps a lone quote
    // character from being cut as if it were a pair.
    if (pattern.size() >= 2 && pattern.front() == '"') {
      // A quoted name matches literally.
      pattern = pattern.substr(1, pattern.size() - 2);
      std::string escaped;
      for (char ch : pattern) {
        // The backslash makes fnmatch take the next character as it is. "Foo::operator[](int)"
        // becomes "Foo::operator\[](int)"; the closing bracket needs no escape, as it is ordinary
        // without an open one.
        if (ch == '*' || ch == '?' || ch == '[' || ch == '\\') escaped += '\\';
        escaped += ch;
      }
      pattern = escaped;
    }
    list.cppPatterns.push_back(pattern);
  }
  return list;
}

struct Symbol {
  std::string name;       // as in the table
  std::string demangled;  // the same, demangled
};

// Runs the command through the shell and returns its standard output by lines. The exit status is
// dropped and a failed start gives an empty list, so callers have to check that they got
// something.
std::vector<std::string> runLines(const std::string& command) {
  std::vector<std::string> lines;
  // The unique_ptr calls pclose on every way out and skips it if popen returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return lines;
  char buffer[8192];
  // A line longer than 8191 characters would come back in several pieces, as fgets stops when the
  // buffer is full.
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    std::string line(buffer);
    // fgets keeps the newline, and the last line may have none.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The names the plug-in exports, in nm's order.
std::vector<std::string> symbolNames(bool demangle) {
  std::vector<wftest::NmSymbol> symbols;
  // Only defined symbols of the dynamic table count as exports; without definedOnly, functions the
  // library merely imports would be reported as unlisted. The check is an EXPECT because a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(wftest::readNmSymbols(WF_PLUGIN_LIBRARY, &symbols,
                                    {.demangle = demangle, .dynamic = true, .definedOnly = true}))
      << "nm failed on " << WF_PLUGIN_LIBRARY;
  std::vector<std::string> names;
  for (const wftest::NmSymbol& symbol : symbols) names.push_back(symbol.name);
  return names;
}

TEST(WrenfallMacExports, ExactlyTheListedNames) {
  const ExportList list = readExportList();
  // A floor and not an exact count, so that adding an export needs no edit here while a misread
  // file still fails.
  ASSERT_GT(list.cNames.size(), 60u) << "cannot read " << WF_EXPORTS_FILE;
  ASSERT_FALSE(list.cppPatterns.empty());

  const auto raw = symbolNames(false);
  const auto demangled = symbolNames(true);
  // The two lists are paired by index below, which needs both nm runs to give the same symbols in
  // the same order.
  ASSERT_EQ(raw.size(), demangled.size());
  ASSERT_FALSE(raw.empty()) << "nm found nothing in " << WF_PLUGIN_LIBRARY;

  std::set<std::string> present;
  for (size_t i = 0; i < raw.size(); ++i) {
    // C names are matched against the raw symbol, while the patterns are matched against the
    // demangled one, which is also how a linker reads an extern "C++" block.
    const bool cName = list.cNames.count(raw[i]) != 0;
    bool cppName = false;
    for (const std::string& pattern : list.cppPatterns) {
      // fnmatch returns 0 for a match. With no flags set, a star also matches slashes and a
      // backslash escapes the next character.
      if (fnmatch(pattern.c_str(), demangled[i].c_str(), 0) == 0) cppName = true;
    }
    EXPECT_TRUE(cName || cppName) << "exported but not listed: " << demangled[i];
    present.insert(raw[i]);
  }
  // The way back, from list to library, is checked for C names only. A pattern that matches
  // nothing would go unnoticed, which is why sample members are looked up below.
  for (const std::string& name : list.cNames) EXPECT_TRUE(present.count(name)) << "listed but not exported: " << name;
  // Each public class is there (one method of each suffices: the pattern
  // test above keeps the rest honest).
  for (const char* member : {"QEL::QELCrash::SetCrashObserver", "QEL::WFLogger::setLoggerLevel",
                             "QEL::QELString::QELString", "Altocum::Wrenfall::WrenfallMobileAgent::InitWithAppId",
                             "Wrenfall::startWithAppId", "vtable for QEL::QELCrashObserver",
                             "platform::Exception::Exception", "platform::Error::localizedDescription"}) {
    bool found = false;
    // rfind with position 0 is a prefix test, so the samples can leave out their parameter lists:
    // "QEL::QELCrash::SetCrashObserver" matches whatever stands in the brackets after it.
    for (const std::string& d : demangled) found = found || d.rfind(member, 0) == 0;
    EXPECT_TRUE(found) << member;
  }
}

// The list only filters: a name declared WF_EXPORT in a header of the
// plug-in but missing from the list would silently stay hidden.
TEST(WrenfallMacExports, EveryDeclaredExportIsListed) {
  // Works on the header text, not on the built library, so it finds a declaration that the linker
  // has hidden.
  const ExportList list = readExportList();
  // "WF_EXPORT <type> name(" or "WF_EXPORT extern const <type> name[" / "name;"
  const std::regex declaration(R"(WF_EXPORT\s+(?:extern\s+)?[^(;\[]*?\b([A-Za-z_]\w*)\s*[(\[;])");
  int seen = 0;
  for (const char* folder : {"include", "foundation", "core", "crash", "report", "attachment", "monitors"}) {
    // With an error code, a folder that does not exist gives an empty walk instead of an
    // exception. The count at the end fails if too little was found overall.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(WF_SOURCE_DIR) / folder, ec)) {
      if (entry.path().extension() != ".h") continue;
      std::ifstream in(entry.path());
      // Each line is matched alone, so a declaration is seen only if WF_EXPORT, the name and the
      // character after the name share a line.
      for (std::string line; std::getline(in, line);) {
        // Leaves out the lines that define the macro itself, which declare nothing.
        if (line.find("#define") != std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(line, m, declaration)) continue;
        // The group is the identifier just before the first opening bracket or semicolon:
        // "WF_EXPORT bool wf_isLastSessionCrash(void);" gives "wf_isLastSessionCrash".
        const std::string name = m[1];
        if (name == "class" || name == "struct") continue;
        ++seen;
        bool listed = list.cNames.count(name) != 0;
        // A C++ function is listed with its parameters, so it is enough that the pattern begins
        // with the name: "f(int)" covers a declared "f".
        for (const std::string& pattern : list.cppPatterns) listed = listed || pattern.rfind(name, 0) == 0;
        EXPECT_TRUE(listed) << name << " (" << entry.path().string() << ") is declared WF_EXPORT but not listed in "
                            << WF_EXPORTS_FILE;
      }
    }
  }
  EXPECT_GT(seen, 60);
}

// libcurl and libcrypto (and the thirty libraries libcurl brings) are opened
// on an SDK thread when the first request or digest needs them: a dependency
// on one of them here would have the game's dlopen load and bind it on the
// game's thread.
TEST(WrenfallMacExports, LoadingPullsInNeitherTheNetworkNorTheCryptoLibrary) {
  // readelf -d shows the direct dependencies only and does not follow them into other libraries.
  // The path is quoted for the shell because it may hold spaces.
  std::vector<std::string> needed;
  for (const std::string& line : runLines(std::string("readelf -d '") + WF_PLUGIN_LIBRARY + "'")) {
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
  }
  // Without this, a failed readelf would leave the loop below nothing to check and the test would
  // pass.
  ASSERT_FALSE(needed.empty()) << "readelf found no dependency of " << WF_PLUGIN_LIBRARY;
  for (const std::string& line : needed) {
    for (const char* opened : {"libcurl", "libssl", "libcrypto"}) {
      // Searched as a substring, since the entries carry version suffixes, as in "libcurl.so.4".
      EXPECT_EQ(line.find(opened), std::string::npos) << line;
    }
  }
}

// ---------------------------------------------------------------------------
// Every engine entry with null texts (and zero numbers), before and after a
// start: a log line at most, never a crash.

class Plugin {
 public:
  // RTLD_NOW resolves every function reference at the open, so an unresolved symbol fails here and
  // not in the middle of a later call. RTLD_LOCAL keeps the plug-in's names out of the global
  // lookup, so the tests reach them through dlsym alone.
  Plugin() : handle_(dlopen(WF_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~Plugin() = default;  // never closed: its threads keep running
  bool loaded() const { return handle_ != nullptr; }
  template <typename F>
  F get(const char* name) const {
    // Nothing checks F against the real signature, so each row has to spell it exactly. An unknown
    // name gives a null pointer, which the tests rule out before they make the call.
    return reinterpret_cast<F>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

struct NullCall {
  const char* name;
  // Gets the row's own name back as the second argument, so that one lambda can serve several
  // entries in a loop.
  std::function<void(const Plugin&, const char*)> call;
};

// Type of each export, as an engine binds it.
template <typename... A>
using Fn = void (*)(A...);

// The rows run from top to bottom in one process, so state carries from row to row: the monitors
// are closed and then registered again, and the observers are registered after the engine callback
// was set to null. An entry belongs here if it has to return with null texts and zero numbers.
std::vector<NullCall> nullTable() {
  using C = const char*;
  std::vector<NullCall> t;
  auto add = [&t](const char* name, std::function<void(const Plugin&, const char*)> call) {
    // The name is kept as a pointer, which is enough because the rows pass string literals.
    t.push_back({name, std::move(call)});
  };
  add("wf_configDebugModeAdapter", [](const Plugin& p, C n) { p.get<Fn<bool>>(n)(false); });
  add("wf_configCallbackTypeAdapter", [](const Plugin& p, C n) { p.get<Fn<int>>(n)(0); });
  add("wf_configGameTypeAdapter", [](const Plugin& p, C n) { p.get<Fn<int>>(n)(0); });
  add("wf_configAutoReportLogLevelAdapter", [](const Plugin& p, C n) { p.get<Fn<int>>(n)(0); });
  add("wf_configDefaultAdapter", [](const Plugin& p, C n) { p.get<Fn<C, C, C, long>>(n)(nullptr, nullptr, nullptr, 0); });
  add("wf_configCrashServerUrlAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setLogPathAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setOomLogPath", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_initWithAppIdAdapter", [](const Plugin& p, C n) { p.get<Fn<C, bool>>(n)(nullptr, false); });
  add("wf_setUserIdAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setSceneAdapter", [](const Plugin& p, C n) { p.get<Fn<C, bool>>(n)(nullptr, true); });
  add("wf_addSceneDataAdapter", [](const Plugin& p, C n) { p.get<Fn<C, C>>(n)(nullptr, nullptr); });
  add("wf_setAppVersionAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setDeviceIdAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setCustomizedDeviceIDAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setCustomizedMatchIDAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setDeviceModelAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setServerEnv", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_setEngineInfo", [](const Plugin& p, C n) { p.get<Fn<C, C, C, C>>(n)(nullptr, nullptr, nullptr, nullptr); });
  add("wf_setGpuInfo", [](const Plugin& p, C n) { p.get<Fn<C, C, C>>(n)(nullptr, nullptr, nullptr); });
  add("wf_enableDetailedPageTracing", [](const Plugin& p, C n) { p.get<Fn<bool>>(n)(false); });
  add("wf_useSavedUserId", [](const Plugin& p, C n) { p.get<Fn<bool>>(n)(false); });
  add("wf_setEngineMainThread", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  add("wf_logRecordAdapter", [](const Plugin& p, C n) { p.get<Fn<int, C>>(n)(0, nullptr); });
  add("wf_reportLogInfo", [](const Plugin& p, C n) { p.get<Fn<C, C>>(n)(nullptr, nullptr); });
  add("wf_reportExceptionAdapter", [](const Plugin& p, C n) {
    p.get<Fn<int, C, C, C, C, C, bool, int, C>>(n)(0, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, nullptr);
  });
  add("wf_reportExceptionWithOptionAdapter", [](const Plugin& p, C n) {
    p.get<Fn<int, C, C, C, C, C, bool, int, C, int>>(n)(6, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0,
                                                        nullptr, 0);
  });
  add("wf_reportJank", [](const Plugin& p, C n) {
    p.get<Fn<int, C, C, C, C, int, C>>(n)(0, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  });
  add("wf_reportStuck", [](const Plugin& p, C n) {
    p.get<Fn<int, int, int, C, C, C, int, C>>(n)(0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  });
  add("wf_closeAllMonitorsAdapter", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  add("wf_reRegistAllMonitorsAdapter", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  for (const char* getter : {"wf_getSDKDefinedDeviceIDAdapter", "wf_getSDKSessionIDAdapter", "wf_getCrashUuidAdapter",
                             "wf_getLastSessionUserId"}) {
    add(getter, [](const Plugin& p, C n) {
      // The four getters share one row body, which also follows their ownership rule: the returned
      // buffer is the caller's to free.
      char* text = p.get<char* (*)()>(n)();
      // In a void lambda a fatal assertion returns from the lambda only, so the free and the
      // length check are skipped for a null buffer.
      ASSERT_NE(text, nullptr);
      // strnlen reads at most 64 bytes, so a missing terminator shows as the result 64 and not as
      // a read past the buffer.
      EXPECT_LT(strnlen(text, 64), 64u);  // terminated within the buffer
      std::free(text);
    });
  }
  add("wf_getCrashThreadId", [](const Plugin& p, C n) { p.get<long (*)()>(n)(); });
  add("wf_isLastSessionCrash", [](const Plugin& p, C n) { p.get<bool (*)()>(n)(); });
  add("wf_getExceptionType", [](const Plugin& p, C n) { p.get<int (*)(C)>(n)(nullptr); });
  add("wf_getStackTrace", [](const Plugin& p, C n) {
    EXPECT_FALSE(p.get<bool (*)(int, char*, unsigned long)>(n)(0, nullptr, 0));
    // The length promises room that the null buffer does not have, so the entry has to test the
    // pointer and not just the length.
    EXPECT_FALSE(p.get<bool (*)(int, char*, unsigned long)>(n)(-1, nullptr, 4096));
  });
  add("wf_checkFdCount", [](const Plugin& p, C n) { p.get<bool (*)(int, int, bool)>(n)(0, 0, false); });
  add("wf_setMemoryNearLimitCallback", [](const Plugin& p, C n) {
    p.get<Fn<uint64_t, int64_t, double, void (*)(uint64_t, uint64_t)>>(n)(0, 0, 0, nullptr);
  });
  add("wf_setCatchMultiSignal", [](const Plugin& p, C n) { p.get<Fn<bool>>(n)(false); });
  add("wf_setUnwindExtraStack", [](const Plugin& p, C n) { p.get<Fn<bool>>(n)(false); });
  add("wf_setEnableGetPackageInfo", [](const Plugin& p, C n) { p.get<Fn<bool>>(n)(false); });
  add("wf_setLogcatBufferSize", [](const Plugin& p, C n) { p.get<Fn<int>>(n)(0); });
  add("wf_startDumpRoutine", [](const Plugin& p, C n) {
    p.get<Fn<int, int, long, long, int, bool, C>>(n)(0, 0, 0, 0, 0, false, nullptr);
  });
  add("wf_startMonitorFdCount", [](const Plugin& p, C n) { p.get<Fn<int, int, int>>(n)(0, 0, 0); });
  // Clears the bridge, so the observer rows that follow run without an engine callback.
  add("wf_setUnityCallback", [](const Plugin& p, C n) { p.get<Fn<char* (*)(int, int, int)>>(n)(nullptr); });
  add("wf_crashObserverAdapter", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  add("wf_unregisterCrashObserverAdapter", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  add("wf_crashLogObserverAdapter", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  add("wf_unityCrashCallback", [](const Plugin& p, C n) { EXPECT_EQ(p.get<int (*)()>(n)(), 0); });
  add("wf_unityCrashLogCallback", [](const Plugin& p, C n) { EXPECT_EQ(p.get<int (*)()>(n)(), 0); });
  // Comes after the registering rows, so each pass ends with the crash observer cleared while the
  // log observer stays registered.
  add("wf_unregisterUnityCrashCallback", [](const Plugin& p, C n) { EXPECT_EQ(p.get<int (*)()>(n)(), 0); });
  add("wf_setCallbackMsgAdapter", [](const Plugin& p, C n) { p.get<Fn<C>>(n)(nullptr); });
  add("wf_showRatingAlertAdapter", [](const Plugin& p, C n) { EXPECT_TRUE(p.get<bool (*)()>(n)()); });
  add("wf_showAppStoreProductViewAdapter", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  add("wf_sdkload", [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  for (const char* inert : {"wf_testJavaCrashAdapter", "wf_testANRAdapter", "wf_testUseAfterFreeAdapter"}) {
    // These test entries have to return with the process still alive, both before and after the
    // start.
    add(inert, [](const Plugin& p, C n) { p.get<Fn<>>(n)(); });
  }
  return t;
}

// Their job is to end the process or to start a ten-minute thread.
const std::set<std::string> kNotInTheTable = {"wf_unityForceCrash", "wf_testcase_abort", "wf_testNativeCrashAdapter",
                                              "wf_testOcCrashAdapter", "wf_testOomCrashAdapter"};

TEST(WrenfallMacExports, EveryEngineEntryToleratesNullTexts) {
  Plugin plugin;
  ASSERT_TRUE(plugin.loaded()) << dlerror();

  const auto table = nullTable();
  // The table covers the whole engine group of the export list.
  std::set<std::string> covered(kNotInTheTable);
  // The exclusions are already in the set, so a newly listed entry needs either a row or an
  // explicit exclusion, or the loop below fails.
  for (const NullCall& c : table) covered.insert(c.name);
  ExportList list = readExportList();
  // The subscript creates an empty section if the heading is missing, and this assertion then
  // stops the test, where the loop would have passed with nothing to check. It is also why the
  // list is not const.
  ASSERT_FALSE(list.cSections["engine entry points"].empty());
  for (const std::string& name : list.cSections["engine entry points"]) {
    EXPECT_TRUE(covered.count(name)) << "no null row for " << name;
  }

  auto runTable = [&](const char* phase) {
    for (const NullCall& c : table) {
      // Names the phase and the entry in any failure, since the rows share their code.
      SCOPED_TRACE(std::string(phase) + ": " + c.name);
      // Calling a missing entry would jump to address zero and end the test program without
      // telling which name was absent. The assertion ends this pass only, not the whole test.
      ASSERT_NE(plugin.get<void*>(c.name), nullptr);
      c.call(plugin, c.name);
    }
  };
  // Has to come before the init call with a real id below, as the plug-in is never unloaded and
  // this pass is meant to meet it unstarted.
  runTable("before the start");

  // Started against a port where nothing listens: uploads fail, quickly.
  plugin.get<Fn<const char*>>("wf_configCrashServerUrlAdapter")("http://127.0.0.1:9/pb/sync");
  // The address is given before the id, because the first pass ended with a null address as the
  // last one passed.
  plugin.get<Fn<const char*, bool>>("wf_initWithAppIdAdapter")("1234567890", false);
  // The same rows again on the started plug-in, among them a second init with a null id and
  // another round of closing and registering the monitors.
  runTable("after the start");
}

// The crash-capture entries with null pointers (and counts that promise
// more than a null pointer holds). Left out: the crash-time routine itself
// and the throw entry, whose jobs are to handle a crash and to throw.
const std::set<std::string> kCrashCaptureNotInTheTable = {"WFCrashHandlerCallback", "__cxa_throw"};

// Built like nullTable, but many rows also fix the answer to bad input: false, null or zero,
// depending on what the entry returns. Rows without a check ask only that the call returns.
std::vector<NullCall> crashCaptureNullTable() {
  using P = void*;
  using CP = const void*;
  std::vector<NullCall> t;
  auto add = [&t](const char* name, std::function<void(const Plugin&, const char*)> call) {
    t.push_back({name, std::move(call)});
  };
  // Gives the rows a real thread to name, so that the null pointer is the one thing wrong with the
  // call. It captures nothing and is copied into the rows, which outlive this function.
  auto self = [](const Plugin& p) { return p.get<uint32_t (*)()>("wf_mach_thread_self")(); };
  add("wf_mach_thread_self", [](const Plugin& p, const char* n) { EXPECT_NE(p.get<uint32_t (*)()>(n)(), 0u); });
  for (const char* name : {"wf_mach_thread_name", "wf_mach_thread_queue_name"}) {
    add(name, [self](const Plugin& p, const char* n) {
      p.get<bool (*)(uint32_t, char*, size_t)>(n)(self(p), nullptr, 0);
      // The second call claims 64 bytes behind the null pointer, so a test of the size alone would
      // not stop the write.
      p.get<bool (*)(uint32_t, char*, size_t)>(n)(self(p), nullptr, 64);
    });
  }
  add("wf_mach_thread_get_state", [self](const Plugin& p, const char* n) {
    EXPECT_FALSE(p.get<bool (*)(uint32_t, P, int, uint32_t)>(n)(self(p), nullptr, 4, 64));
  });
  for (const char* name : {"wf_mach_thread_state", "wf_mach_exception_state", "wf_mach_vfp_state", "wf_thread_state"}) {
    add(name, [self](const Plugin& p, const char* n) { EXPECT_FALSE(p.get<bool (*)(uint32_t, P)>(n)(self(p), nullptr)); });
  }
  add("wf_mach_machine_context", [self](const Plugin& p, const char* n) {
    EXPECT_EQ(p.get<P (*)(uint32_t, P)>(n)(self(p), nullptr), nullptr);
  });
  for (const char* name : {"wf_mach_instruction_address", "wf_mach_frame_pointer", "wf_mach_stack_pointer",
                           "wf_mach_link_register", "wf_sp_register"}) {
    add(name, [](const Plugin& p, const char* n) { EXPECT_EQ(p.get<uint64_t (*)(CP)>(n)(nullptr), 0u); });
  }
  add("wf_mach_memcpy", [](const Plugin& p, const char* n) {
    // Asks for 16 bytes from address 0 into a null pointer; the copy has to come back with a
    // non-zero result instead of faulting.
    EXPECT_NE(p.get<int (*)(uint64_t, P, size_t)>(n)(0, nullptr, 16), 0);
  });
  add("wf_stack_from_thread_state", [](const Plugin& p, const char* n) {
    struct StackInfo {
      uint64_t sp, size;
    };  // the returned record's shape (two 64-bit words, returned in registers)
    const StackInfo info = p.get<StackInfo (*)(CP)>(n)(nullptr);
    EXPECT_EQ(info.size, 0u);
  });
  add("wf_mach_stack_size", [](const Plugin& p, const char* n) { EXPECT_EQ(p.get<uint64_t (*)(uint64_t)>(n)(0), 0u); });
  add("wf_mach_backtrace_depth", [](const Plugin& p, const char* n) { EXPECT_EQ(p.get<uint32_t (*)(CP)>(n)(nullptr), 0u); });
  add("wf_mach_thread_frame_walk", [](const Plugin& p, const char* n) {
    EXPECT_EQ((p.get<uint32_t (*)(CP, P, uint32_t, uint32_t)>(n)(nullptr, nullptr, 0, 8)), 0u);
  });
  add("wf_mach_thread_backtrace", [self](const Plugin& p, const char* n) {
    EXPECT_EQ((p.get<P (*)(uint32_t, CP, P, P)>(n)(self(p), nullptr, nullptr, nullptr)), nullptr);
  });
  add("wf_mach_backtrace_symbolicate", [](const Plugin& p, const char* n) {
    p.get<void (*)(CP, P, uint32_t)>(n)(nullptr, nullptr, 4);
  });
  add("wf_mach_load_command_pointer", [](const Plugin& p, const char* n) { EXPECT_EQ(p.get<CP (*)(CP)>(n)(nullptr), nullptr); });
  add("wf_mach_binary_image_uuid", [](const Plugin& p, const char* n) { p.get<const char* (*)(CP, char*)>(n)(nullptr, nullptr); });
  add("wf_mach_binary_image_arch", [](const Plugin& p, const char* n) {
    // A text is expected even for numbers such as -1, as with the two signal names below, so that
    // callers can print the result without a null test.
    EXPECT_NE(p.get<const char* (*)(int32_t, int32_t)>(n)(-1, -1), nullptr);
  });
  add("wf_mach_load_binary_image", [](const Plugin& p, const char* n) {
    p.get<int (*)(P, uint32_t, P, char*)>(n)(nullptr, 4, nullptr, nullptr);
  });
  add("wf_textSections", [](const Plugin& p, const char* n) { EXPECT_EQ(p.get<P (*)(P)>(n)(nullptr), nullptr); });
  add("wf_mach_bsdsignal_name", [](const Plugin& p, const char* n) { EXPECT_NE(p.get<const char* (*)(int)>(n)(-1), nullptr); });
  add("wf_mach_bsdsignal_code_name", [](const Plugin& p, const char* n) {
    EXPECT_NE(p.get<const char* (*)(int, int)>(n)(-1, -1), nullptr);
  });
  add("WFCrashBeginThreadCapture", [](const Plugin& p, const char* n) {
    EXPECT_EQ(p.get<int (*)(uint32_t)>(n)(0), 0);
    // Tries both ends of the 32-bit range, 0 and the largest value; 0 is the expected answer for
    // each.
    EXPECT_EQ(p.get<int (*)(uint32_t)>(n)(0xFFFFFFFFu), 0);
  });
  // Ends a capture for thread 0, whose begin was expected to return 0 in the row above, so the
  // call has to cope without a matching begin.
  add("WFCrashEndThreadCapture", [](const Plugin& p, const char* n) { p.get<void (*)(uint32_t)>(n)(0); });
  add("MachPortToTID", [](const Plugin& p, const char* n) { EXPECT_EQ(p.get<uint64_t (*)(uint32_t)>(n)(0), 0u); });
  add("ThreadIndexToTID", [](const Plugin& p, const char* n) {
    // The largest 32-bit index lies far beyond the threads of this process, so the lookup has to
    // run out of range and answer 0.
    EXPECT_EQ(p.get<uint64_t (*)(uint32_t)>(n)(0xFFFFFFFFu), 0u);
  });
  add("getStackTrace", [](const Plugin& p, const char* n) {
    EXPECT_FALSE(p.get<bool (*)(int32_t, char*, uint64_t)>(n)(0, nullptr, 0));
    // The same two cases as for wf_getStackTrace in the other table, here through an entry with
    // fixed-width types.
    EXPECT_FALSE(p.get<bool (*)(int32_t, char*, uint64_t)>(n)(-1, nullptr, 4096));
  });
  add("wf_rebind_symbols", [](const Plugin& p, const char* n) { p.get<int (*)(CP, size_t)>(n)(nullptr, 2); });
  add("wf_rebind_symbols_image", [](const Plugin& p, const char* n) {
    p.get<int (*)(CP, intptr_t, CP, size_t)>(n)(nullptr, 0, nullptr, 2);
  });
  add("wf_crash_prepare_signal_fallback_after_mach_failure", [](const Plugin& p, const char* n) { p.get<void (*)()>(n)(); });
  for (const char* name : {"wf_mach_is_exception_server_thread", "wf_mach_coord_load_pending", "wf_mach_coord_load_reported",
                           "wf_mach_load_enable_exception_handler", "wf_mach_report_watchdog_seconds"}) {
    add(name, [](const Plugin& p, const char* n) { p.get<int (*)()>(n)(); });
  }
  add("wf_mach_coord_load_crash_thread", [](const Plugin& p, const char* n) { p.get<uint32_t (*)()>(n)(); });
  for (const char* name : {"wf_mach_coord_wait_report_done", "wf_mach_coord_begin", "wf_mach_coord_finish_report",
                           "wf_mach_coord_reset", "wf_mach_refresh_report_watchdog_seconds"}) {
    // The names run in the order given: the wait comes before the begin, and the finish and reset
    // follow it, so the rows do not stop halfway through a report.
    add(name, [](const Plugin& p, const char* n) { p.get<void (*)()>(n)(); });
  }
  add("wf_mach_set_enable_exception_handler", [](const Plugin& p, const char* n) { p.get<void (*)(int)>(n)(0); });
  add("wf_installCPPExceptionHandler", [](const Plugin& p, const char* n) { p.get<bool (*)(P)>(n)(nullptr); });
  // Placed after the install row, so that the handler is asked to go before later tests of the
  // same program run.
  add("wf_uninstallCPPExceptionHandler", [](const Plugin& p, const char* n) { p.get<bool (*)()>(n)(); });
  return t;
}

// Makes no start of its own. If it runs after the test above in the same process, it meets a
// plug-in that is already started, since the library is never closed.
TEST(WrenfallMacExports, CrashCaptureEntriesTolerateNullPointers) {
  Plugin plugin;
  ASSERT_TRUE(plugin.loaded()) << dlerror();
  const auto table = crashCaptureNullTable();
  std::set<std::string> covered(kCrashCaptureNotInTheTable);
  for (const NullCall& c : table) covered.insert(c.name);
  ExportList list = readExportList();
  // As in the test above, a renamed or missing heading has to fail here and not leave an empty
  // loop.
  ASSERT_FALSE(list.cSections["crash capture"].empty());
  for (const std::string& name : list.cSections["crash capture"]) {
    EXPECT_TRUE(covered.count(name)) << "no null row for " << name;
  }
  for (const NullCall& c : table) {
    SCOPED_TRACE(c.name);
    // Checked before the call, for the same reason as in the other table, but here a missing entry
    // ends the test itself.
    ASSERT_NE(plugin.get<void*>(c.name), nullptr);
    c.call(plugin, c.name);
  }
}

}  // namespace
