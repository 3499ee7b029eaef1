/*
 * Pins the exact texts that WFFillAppInfo and WFAppInfoForImage write for a loaded image, and the
 * conversion of a loader record into a WFBinImage. Each table row picks format and flag values and
 * states the strings expected, so a change in padding, prefix or zero handling fails under that
 * row's name. The images come from one helper in which only the base address and the system flag
 * vary.
 */
#include "crash/WFBinImageAppInfo.h"

#include <gtest/gtest.h>

#include "foundation/WFConstants.h"

namespace {

// The end lies a fixed distance above the base: 0x7f0000400000 gives 0x7f00004fffff, and base 0
// still gives a non-zero end, 0xfffff.
WFBinImage gameImage(uint64_t base, bool system) {
  WFBinImage image;
  image.setName("libgame.so");
  image.setUuid("9f1c0000000000000000000000000001");
  image.setArch("x86_64");
  image.setPath("/opt/game/libgame.so");
  image.setBaseAddress(base);
  image.setEndAddress(base + 0xfffff);
  image.setSystemLib(system);
  return image;
}

// The texts each report has always sent: the server reads them as they are.
TEST(WFBinImageAppInfoTest, Fields_PerBaseFormatAndSystemFlag) {
  struct Case {
    const char* name;
    uint64_t base;
    bool system;
    WFAppInfoBaseFormat format;
    WFAppInfoSystemFlag flag;
    const char* baseAddr;
    const char* endAddr;
    const char* systemValue;  // nullptr: no "system" entry
  };
  // The # flag of printf adds no 0x to a zero value, so the padded zero base is eighteen zeros,
  // while the end 0xfffff keeps its prefix and sixteen digits. The end stays padded in the hex and
  // pointer rows because these calls leave endFormat at its default.
  const Case cases[] = {
      {"padded, app image", 0x7f0000400000, false, WFAppInfoBaseFormat::Padded, WFAppInfoSystemFlag::Included,
       "0x00007f0000400000", "0x00007f00004fffff", "0"},
      {"padded, system image", 0x7f0000400000, true, WFAppInfoBaseFormat::Padded, WFAppInfoSystemFlag::Included,
       "0x00007f0000400000", "0x00007f00004fffff", "1"},
      {"padded, zero base", 0, false, WFAppInfoBaseFormat::Padded, WFAppInfoSystemFlag::Included,
       "000000000000000000", "0x00000000000fffff", "0"},
      {"hex", 0x7f0000400000, true, WFAppInfoBaseFormat::Hex, WFAppInfoSystemFlag::Omitted, "0x7f0000400000",
       "0x00007f00004fffff", nullptr},
      {"hex, zero base", 0, false, WFAppInfoBaseFormat::Hex, WFAppInfoSystemFlag::Omitted, "0x0",
       "0x00000000000fffff", nullptr},
      {"pointer", 0x7f0000400000, false, WFAppInfoBaseFormat::Pointer, WFAppInfoSystemFlag::Omitted,
       "0x7f0000400000", "0x00007f00004fffff", nullptr},
      {"pointer, zero base", 0, false, WFAppInfoBaseFormat::Pointer, WFAppInfoSystemFlag::Omitted, "(nil)",
       "0x00000000000fffff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WFPBAppInfo filled;
    WFFillAppInfo(gameImage(c.base, c.system), c.format, c.flag, &filled);
    // Both entry points must agree, so the same checks run on the returned value and on the filled
    // one.
    for (const WFPBAppInfo& info : {WFAppInfoForImage(gameImage(c.base, c.system), c.format, c.flag), filled}) {
      EXPECT_EQ(info.name(), "libgame.so");
      EXPECT_EQ(info.uuid(), "9f1c0000000000000000000000000001");
      EXPECT_EQ(info.arch(), "x86_64");
      EXPECT_EQ(info.baseaddr(), c.baseAddr);
      ASSERT_EQ(info.valuemap().count(WFPropertyAppInfoEndAddr), 1u);
      EXPECT_EQ(info.valuemap().at(WFPropertyAppInfoEndAddr), c.endAddr);
      // The exact size catches a stray entry: two with the system flag included, one without it.
      EXPECT_EQ(info.valuemap().size(), c.systemValue != nullptr ? 2u : 1u);
      if (c.systemValue != nullptr) EXPECT_EQ(info.valuemap().at("system"), c.systemValue);
    }
  }
}

TEST(WFBinImageAppInfoTest, EndAddress_PerEndFormat) {
  struct Case {
    const char* name;
    WFAppInfoEndFormat format;
    const char* endAddr;  // nullptr: no end address entry
  };
  const Case cases[] = {
      {"padded", WFAppInfoEndFormat::Padded, "0x00007f00004fffff"},
      {"hex", WFAppInfoEndFormat::Hex, "0x7f00004fffff"},
      {"omitted", WFAppInfoEndFormat::Omitted, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WFPBAppInfo info;
    WFFillAppInfo(gameImage(0x7f0000400000, false), WFAppInfoBaseFormat::Hex, WFAppInfoSystemFlag::Omitted, &info,
                  c.format);
    EXPECT_EQ(info.baseaddr(), "0x7f0000400000");
    if (c.endAddr == nullptr) {
      // With the system flag omitted as well, leaving out the end address must leave the map
      // empty.
      EXPECT_TRUE(info.valuemap().empty());
    } else {
      ASSERT_EQ(info.valuemap().size(), 1u);
      EXPECT_EQ(info.valuemap().at(WFPropertyAppInfoEndAddr), c.endAddr);
    }
  }
}

TEST(WFBinImageAppInfoTest, FromRecord_MissingTextsAreEmpty_EndIsBasePlusSize) {
  // The end is the plain sum, with no one taken off: 0x400000 + 0x1fff = 0x401fff. The four null
  // pointers must come out as empty strings.
  const wf_binary_image_info record{nullptr, nullptr, 0x400000, 0x1fff, nullptr, nullptr, 1};
  const WFBinImage image = WFBinImageFromRecord(record);
  EXPECT_EQ(image.name(), "");
  EXPECT_EQ(image.path(), "");
  EXPECT_EQ(image.uuid(), "");
  EXPECT_EQ(image.arch(), "");
  EXPECT_EQ(image.baseAddress(), 0x400000u);
  EXPECT_EQ(image.endAddress(), 0x401fffu);
  EXPECT_TRUE(image.systemLib());
}

}  // namespace
