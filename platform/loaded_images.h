// The images (main executable and shared objects) loaded into this process, as
// the dynamic loader reports them: path, load address, slide, end, the ELF
// machine and the image's UUID (its GNU build-id).
//
//   if (auto exe = platform::mainExecutableImage()) {
//     std::string uuid = platform::uuidText(exe->uuid, /*upperCase=*/true, /*dashes=*/false);
//     std::string arch = platform::archNameForMachine(exe->machine);
//   }
//
// An image's UUID is the first 16 bytes of its GNU build-id note, padded with
// zero bytes when the build-id is shorter; `hasUUID` is false for an image
// linked without a build-id.
//
// None of this is async-signal-safe: it allocates. Crash-time code keeps its
// own fixed table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LoadedImage {
  // File path as the loader knows it; the main executable's is its full path.
  std::string path;
  // Address of the ELF header in memory (the first load segment's start).
  uintptr_t base = 0;
  // Load bias: run-time address minus link-time address.
  intptr_t slide = 0;
  // End of the highest load segment.
  uintptr_t end = 0;
  // ELF e_machine and class of the image.
  uint16_t machine = 0;
  bool is64Bit = false;
  bool isMainExecutable = false;
  std::array<uint8_t, 16> uuid{};
  bool hasUUID = false;
  // The whole build-id, raw bytes (empty when none).
  std::string buildId;
};

// Every loaded image in the loader's order; the main executable comes first.
std::vector<LoadedImage> loadedImages();

// The main executable, or nullopt when the loader lists none (never in a
// normal process).
std::optional<LoadedImage> mainExecutableImage();

// The architecture name of an ELF machine value, spelled as crash reports do
// ("x86_64", "arm64", "i386", "arm"); the empty text for one it does not know.
std::string archNameForMachine(uint16_t machine);

// The ELF machine of the code that is running.
uint16_t currentMachine();

// "8-4-4-4-12" hex text of 16 bytes, or 32 digits without dashes.
std::string uuidText(const std::array<uint8_t, 16>& bytes, bool upperCase, bool dashes);

}  // namespace platform
