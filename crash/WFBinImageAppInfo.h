// A loaded image as it stands in a report: the one place that turns a
// WFBinImage (or the loader's record of one) into the wire's WFPBAppInfo.
//
//   WFPBAppInfo* info = record->add_libinfos();
//   WFFillAppInfo(image, WFAppInfoBaseFormat::Padded, WFAppInfoSystemFlag::Included, info);
//   // name, uuid, arch; baseAddr "0x00007f0000400000"; valueMap: end address,
//   // then "system" "1"/"0"
//
// The base address format, the "system" entry and, in one report, the end
// address differ between the reports that carry images, and the server reads
// them as they are: each caller names its own (keep in step with what that
// report has always sent).
//
// Not for signal handlers: it allocates.
#pragma once

#include "crash/WFBinImage.h"
#include "crash/wf_binary_image_info.h"
#include "report/schema/WFPBVessaPkg.h"

enum class WFAppInfoBaseFormat {
  Padded,   // WFBinImage::formatAddress: "%#018llx"
  Hex,      // "0x%llx": no padding, "0x0" for 0
  Pointer,  // "%p": as Hex, but "(nil)" for 0
};

enum class WFAppInfoSystemFlag { Omitted, Included };

// The end address entry: Padded in every report but the record of the
// next-launch text backtrace file, which writes it as Hex and leaves it out
// where the file's own text did not read.
enum class WFAppInfoEndFormat { Padded, Hex, Omitted };

// Fills name, uuid, arch, baseAddr and the valueMap entries of `out`.
void WFFillAppInfo(const WFBinImage& image, WFAppInfoBaseFormat baseFormat, WFAppInfoSystemFlag systemFlag,
                   WFPBAppInfo* out, WFAppInfoEndFormat endFormat = WFAppInfoEndFormat::Padded);
WFPBAppInfo WFAppInfoForImage(const WFBinImage& image, WFAppInfoBaseFormat baseFormat,
                              WFAppInfoSystemFlag systemFlag);

// The loader's record as a WFBinImage: missing texts become "", the end
// address is base + size.
WFBinImage WFBinImageFromRecord(const wf_binary_image_info& record);
