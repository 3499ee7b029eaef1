/*
 * Saves the two variables, redirects them into a fresh folder, and undoes both steps in the
 * destructor.
 */
#include "platform/testing/temp_data_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform::testing {

TempDataDir::TempDataDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wf-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* h = std::getenv("HOME")) { hadHome_ = true; oldHome_ = h; }
  if (const char* x = std::getenv("XDG_DATA_HOME")) { hadXdg_ = true; oldXdg_ = x; }
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/share").c_str(), 1);
}

TempDataDir::~TempDataDir() {
  if (hadHome_) setenv("HOME", oldHome_.c_str(), 1); else unsetenv("HOME");
  if (hadXdg_) setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  // With ec, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace platform::testing
