/*
 * Converts image data in two directions: a raw wf_binary_image_info record becomes a WFBinImage,
 * and a WFBinImage becomes the WFPBAppInfo message of a report. The caller's format choices decide
 * how addresses look and which optional map entries are written.
 */
#include "crash/WFBinImageAppInfo.h"

#include "crash/WFModelFormat.h"
#include "foundation/WFConstants.h"

namespace {

// For 0x1000, Padded gives 0x0000000000001000 and Hex gives 0x1000; Pointer leaves the form to the
// C library's %p.
std::string addressText(uint64_t address, WFAppInfoBaseFormat format) {
  switch (format) {
    case WFAppInfoBaseFormat::Padded:
      return WFBinImage::formatAddress(address);
    case WFAppInfoBaseFormat::Hex:
      return wf_model::format("0x%llx", static_cast<unsigned long long>(address));
    case WFAppInfoBaseFormat::Pointer:
      return wf_model::format("%p", reinterpret_cast<void*>(address));
  }
  // Reached only by a value outside the enumerators, which is treated as Padded.
  return WFBinImage::formatAddress(address);
}

// Building a std::string from a null pointer is undefined, so null becomes empty text.
std::string textOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

void WFFillAppInfo(const WFBinImage& image, WFAppInfoBaseFormat baseFormat, WFAppInfoSystemFlag systemFlag,
                   WFPBAppInfo* out, WFAppInfoEndFormat endFormat) {
  out->set_name(image.name());
  out->set_uuid(image.uuid());
  out->set_arch(image.arch());
  out->set_baseaddr(addressText(image.baseAddress(), baseFormat));
  auto& values = *out->mutable_valuemap();
  // Omitted writes no entry and does not remove one already in the map.
  if (endFormat != WFAppInfoEndFormat::Omitted) {
    const auto format = endFormat == WFAppInfoEndFormat::Hex ? WFAppInfoBaseFormat::Hex : WFAppInfoBaseFormat::Padded;
    values[WFPropertyAppInfoEndAddr] = addressText(image.endAddress(), format);
  }
  if (systemFlag == WFAppInfoSystemFlag::Included) values["system"] = image.systemLib() ? "1" : "0";
}

WFPBAppInfo WFAppInfoForImage(const WFBinImage& image, WFAppInfoBaseFormat baseFormat,
                              WFAppInfoSystemFlag systemFlag) {
  WFPBAppInfo info;
  WFFillAppInfo(image, baseFormat, systemFlag, &info);
  return info;
}

WFBinImage WFBinImageFromRecord(const wf_binary_image_info& record) {
  WFBinImage image;
  image.setName(textOrEmpty(record.name));
  image.setPath(textOrEmpty(record.path));
  image.setUuid(textOrEmpty(record.uuid));
  image.setArch(textOrEmpty(record.arch));
  image.setBaseAddress(record.base);
  // The end is exclusive: base 0x400000 with size 0x1000 gives 0x401000.
  image.setEndAddress(record.base + record.size);
  image.setSystemLib(record.isSystem != 0);
  return image;
}
