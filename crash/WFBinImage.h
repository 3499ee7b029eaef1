// One loaded binary image (program or library) that a report refers to, and
// the address format every report uses for images.
//
//   WFBinImage img;
//   img.setBaseAddress(info.base);
//   img.setEndAddress(info.base + info.size);
//   std::string line = img.debugDescription();
//   // "0x00007f0000400000 - 0x00007f00004fffff libgame.so x86_64 <9f1c...> /opt/game/libgame.so"
//
// A value type: copies are independent. Not for signal handlers.
#pragma once

#include <cstdint>
#include <string>

class WFBinImage {
 public:
  bool systemLib() const { return systemLib_; }
  void setSystemLib(bool v) { systemLib_ = v; }
  uint64_t baseAddress() const { return baseAddress_; }
  void setBaseAddress(uint64_t v) { baseAddress_ = v; }
  uint64_t endAddress() const { return endAddress_; }
  void setEndAddress(uint64_t v) { endAddress_ = v; }
  const std::string& name() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  const std::string& arch() const { return arch_; }
  void setArch(std::string v) { arch_ = std::move(v); }
  const std::string& uuid() const { return uuid_; }
  void setUuid(std::string v) { uuid_ = std::move(v); }
  const std::string& path() const { return path_; }
  void setPath(std::string v) { path_ = std::move(v); }

  // "%#018llx - %#018llx %@ %@ <%@> %@": base, end, name, arch, uuid, path.
  std::string debugDescription() const;
  // "%#018llx": "0x" and 16 hexadecimal digits, but 18 zeros for 0.
  static std::string formatAddress(uint64_t address);

 private:
  bool systemLib_ = false;
  uint64_t baseAddress_ = 0;
  uint64_t endAddress_ = 0;
  std::string name_;
  std::string arch_;
  std::string uuid_;
  std::string path_;
};
