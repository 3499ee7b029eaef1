// One frame of a symbolicated stack and its text forms, which every report
// and record file uses.
//
//   WFStackFrame f;
//   f.setIndex(0);
//   f.setModule("libgame.so");
//   f.setLoadAddress(0x7f00004012a0);
//   f.setBaseAddress(0x7f0000400000);
//   f.setOffset(0x12a0);
//   f.frame();
//   // "0  libgame.so                     0x00007f00004012a0 0x00007f0000400000 + 4768"
//
// A value type. Not for signal handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class WFStackFrame {
 public:
  uint8_t index() const { return index_; }
  void setIndex(uint8_t v) { index_ = v; }
  // File name of the image, nil when unknown.
  const std::optional<std::string>& module() const { return module_; }
  void setModule(std::optional<std::string> v) { module_ = std::move(v); }
  uint64_t loadAddress() const { return loadAddress_; }
  void setLoadAddress(uint64_t v) { loadAddress_ = v; }
  uint64_t baseAddress() const { return baseAddress_; }
  void setBaseAddress(uint64_t v) { baseAddress_ = v; }
  uint64_t offset() const { return offset_; }
  void setOffset(uint64_t v) { offset_ = v; }
  // "name + distance", nil when no symbol was found.
  const std::optional<std::string>& symbol() const { return symbol_; }
  void setSymbol(std::optional<std::string> v) { symbol_ = std::move(v); }

  // Index "%-2d", module column, " %#018llx " load address, then the symbol
  // or, without one, "%#018llx " base and "+ %llu" offset.
  std::string frameSymbol() const;
  // The same, always with base and offset instead of the symbol.
  std::string frame() const;
  // "%-2d %@ %#018llx %#018llx + %llu".
  std::string debugDescription() const;

 private:
  // Index, module column and load address: the part both line forms share.
  std::string prefix() const;
  std::string baseAndOffset() const;

  uint8_t index_ = 0;
  std::optional<std::string> module_;
  uint64_t loadAddress_ = 0;
  uint64_t baseAddress_ = 0;
  uint64_t offset_ = 0;
  std::optional<std::string> symbol_;
};
