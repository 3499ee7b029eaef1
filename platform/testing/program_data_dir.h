// One temporary data folder for a whole test program. The store, the user
// defaults and the manager are process-wide and fix their folder at first
// use, so a program whose tests share them sets the folder up once, before
// any test runs:
//
//   const auto* const kDataFolder =
//       platform::testing::addProgramDataDir(platform::testing::ProgramDataDir::kRemoveAtEnd);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/testing/temp_data_dir.h"

namespace platform::testing {

class ProgramDataDir : public ::testing::Environment {
 public:
  enum Ending {
    kRemoveAtEnd,
    // For programs whose never-destroyed services may still write into the
    // folder, or read HOME, while the program ends: the folder stays, and so
    // does the environment (setting it back would race with their reads).
    kKeep,
  };

  explicit ProgramDataDir(Ending ending) : ending_(ending) {}
  void SetUp() override { dir_ = std::make_unique<TempDataDir>(); }
  void TearDown() override {
    if (ending_ == kRemoveAtEnd) {
      dir_.reset();
    } else {
      // Never destroyed, and reachable until the end (the leak checker looks
      // at the end too).
      static auto* kept = new std::vector<std::unique_ptr<TempDataDir>>;
      kept->push_back(std::move(dir_));
    }
  }

 private:
  Ending ending_;
  std::unique_ptr<TempDataDir> dir_;
};

inline ::testing::Environment* addProgramDataDir(ProgramDataDir::Ending ending) {
  return ::testing::AddGlobalTestEnvironment(new ProgramDataDir(ending));
}

}  // namespace platform::testing
