// Small pieces every test child program of tests/support needs: its
// key=value options, its one-line-at-a-time output (flushed at once, so that
// a parent reading the console file sees each line before a kill), a pause.
//
//   int main(int argc, char** argv) {
//     std::map<std::string, std::string> options = wftest::childOptions(argc, argv);
//     wftest::printLine("ready");
//     wftest::sleepMillis(50);
//   }
#pragma once

#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace wftest {

inline std::map<std::string, std::string> childOptions(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq != nullptr) options[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
  }
  return options;
}

inline void printLine(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

inline void sleepMillis(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace wftest
