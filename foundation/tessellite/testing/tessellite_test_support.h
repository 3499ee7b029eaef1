// Test helpers shared by the mapped-file tests: whole-file reads, little-endian
// field reads, and a capture of the lines written to stderr (where both the
// raw logger and the console stand-in print).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessellite::testing {

inline std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T fieldAt(const std::string& bytes, size_t offset) {
  T v{};
  if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

template <typename T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Redirects fd 2 into a temporary file while alive; `lines()` returns what was
// written, one element per line.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/wf-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    ::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void restore() {
    if (saved_ >= 0) {
      ::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::vector<std::string> lines() {
    ::fflush(stderr);
    std::string all = readFileBytes(path_);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // Lines that contain `needle`.
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tessellite::testing
