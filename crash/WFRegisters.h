// One register of a thread state, as the register dump of a report shows it.
//
//   WFRegisters r;
//   r.setName("rip");
//   r.setContent(0x401000);
//   r.description();   // "     rip:0x0000000000401000"
//
// A value type. Not for signal handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class WFRegisters {
 public:
  uint64_t category() const { return category_; }
  void setCategory(uint64_t v) { category_ = v; }
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> v) { name_ = std::move(v); }
  uint64_t content() const { return content_; }
  void setContent(uint64_t v) { content_ = v; }

  // "%8s:%#018llx": the name right-aligned in eight columns, then the value.
  std::string description() const;

 private:
  uint64_t category_ = 0;
  std::optional<std::string> name_;
  uint64_t content_ = 0;
};
