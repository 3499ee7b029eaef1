// One captured memory window (code bytes around the crashed thread's first
// frames). A record with neither an address nor data stands for a window
// that could not be read.
//
//   WFMemoryData m;
//   m.setBeginAddress(pc - 64);
//   m.setData(std::string(bytes, 128));
//
// A value type. Not for signal handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class WFMemoryData {
 public:
  uint64_t beginAddress() const { return beginAddress_; }
  void setBeginAddress(uint64_t v) { beginAddress_ = v; }
  const std::optional<std::string>& data() const { return data_; }
  void setData(std::optional<std::string> v) { data_ = std::move(v); }

 private:
  uint64_t beginAddress_ = 0;
  std::optional<std::string> data_;
};
