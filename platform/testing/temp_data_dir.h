// A temporary data folder for one test: HOME and XDG_DATA_HOME point into it
// while the object lives, and it is removed afterwards.
//
//   TEST(Store, Saves) { platform::testing::TempDataDir dir; ... dir.path() ... }
#pragma once

#include <string>

namespace platform::testing {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string oldHome_;
  std::string oldXdg_;
  bool hadHome_ = false;
  bool hadXdg_ = false;
};

}  // namespace platform::testing
