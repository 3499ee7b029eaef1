// The symbols of an object file, archive or shared library as `nm -C` lists
// them, for the tests that hold a library's undefined symbols to an
// allow-list (the first stage of the crash path, the allocator hook).
//
//   std::vector<wftest::NmSymbol> symbols;
//   EXPECT_TRUE(wftest::readNmSymbols(WF_SOME_ARCHIVE, &symbols));
//   for (const wftest::NmSymbol& s : symbols) {
//     if (s.undefined) checkAllowed(s.name, s.member);
//   }
//
// Reads 64-bit objects only (nm's address column is 16 digits wide).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace wftest {

struct NmSymbol {
  std::string member;      // the archive member ("x.cpp.o"); empty outside an archive
  char type = 0;           // nm's letter: 'U' undefined, 'w' weak undefined, 'T' code, ...
  bool undefined = false;  // no address: what `nm -u` lists
  std::string name;        // demangled
};

// Appends the symbols of `path` to `out`; false when nm could not run or failed.
inline bool readNmSymbols(const std::string& path, std::vector<NmSymbol>* out) {
  const std::string command = "nm -C '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  // nm writes "member.o:" before the lines of each archive member, then
  // "address type name", or 16 blanks for the address of an undefined one.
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
      out->push_back({member, line[17], line.find_first_not_of(' ') >= 16, line.substr(19)});
    }
    line.clear();
  }
  return ::pclose(pipe) == 0;
}

}  // namespace wftest
