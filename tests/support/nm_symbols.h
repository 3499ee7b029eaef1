// The symbols of an object file, archive, executable or shared library as
// nm lists them (demangled, `nm -C`, unless told otherwise), for the tests
// that hold a library's undefined symbols to an allow-list (the first stage
// of the crash path, the allocator hook), a library's exports to its list,
// or look up where a function lies.
//
//   std::vector<wftest::NmSymbol> symbols;
//   EXPECT_TRUE(wftest::readNmSymbols(WF_SOME_ARCHIVE, &symbols));
//   for (const wftest::NmSymbol& s : symbols) {
//     if (s.undefined) checkAllowed(s.name, s.member);
//   }
//   // the exported names as the dynamic linker sees them:
//   wftest::readNmSymbols(WF_PLUGIN_LIBRARY, &symbols, {.demangle = false, .dynamic = true, .definedOnly = true});
//
// Reads 64-bit objects only (nm's address column is 16 digits wide).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace wftest {

struct NmSymbol {
  std::string member;      // the archive member ("x.cpp.o"); empty outside an archive
  char type = 0;           // nm's letter: 'U' undefined, 'w' weak undefined, 'T' code, ...
  bool undefined = false;  // no address: what `nm -u` lists
  std::string name;        // demangled unless NmOptions::demangle is off
  uint64_t address = 0;    // 0 for an undefined one
  uint64_t size = 0;       // with NmOptions::sizes, where nm gives one; else 0
};

struct NmOptions {
  bool demangle = true;      // -C
  bool dynamic = false;      // -D: the dynamic symbol table only
  bool definedOnly = false;  // --defined-only
  bool sizes = false;        // -S
};

// Appends the symbols of `path` to `out`; false when nm could not run or failed.
inline bool readNmSymbols(const std::string& path, std::vector<NmSymbol>* out, const NmOptions& options = {}) {
  std::string command = "nm";
  if (options.demangle) command += " -C";
  if (options.dynamic) command += " -D";
  if (options.definedOnly) command += " --defined-only";
  if (options.sizes) command += " -S";
  command += " '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  // nm writes "member.o:" before the lines of each archive member, then
  // "address type name", or 16 blanks for the address of an undefined one;
  // with -S, "address size type name" where the symbol has a size.
  std::string member;
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    line += buffer;
    if (line.back() != '\n') continue;  // the rest of a long name follows
    line.pop_back();
    if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) {
      member = line.substr(0, line.size() - 1);
    } else if (line.size() >= 19) {
      NmSymbol symbol;
      symbol.member = member;
      symbol.undefined = line.find_first_not_of(' ') >= 16;
      if (!symbol.undefined) symbol.address = std::strtoull(line.substr(0, 16).c_str(), nullptr, 16);
      size_t type = 17;
      if (options.sizes && !symbol.undefined && line[18] != ' ' && line.size() >= 36) {
        symbol.size = std::strtoull(line.substr(17, 16).c_str(), nullptr, 16);
        type = 34;
      }
      symbol.type = line[type];
      symbol.name = line.substr(type + 2);
      out->push_back(std::move(symbol));
    }
    line.clear();
  }
  return ::pclose(pipe) == 0;
}

}  // namespace wftest
