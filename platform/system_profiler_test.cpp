/*
 * Tests the report builder on folders of small DMI files, and the replacement of the whole report
 * by a fake. The first test compares complete report texts, so label spelling, indentation and
 * line order are all pinned.
 */
#include "platform/system_profiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/testing/fake_system_profiler.h"
#include "platform/testing/temp_data_dir.h"

namespace {

// A file left out of a row stands for a fact the machine does not offer. A rejected UUID drops
// only its own line: the "Box" rows keep both model lines.
TEST(SystemProfiler, ReportFromDmi) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string expected;
  } cases[] = {
      {"full",
       {{"product_family", "ThinkPad X1 Carbon Gen 9\n"},
        {"product_name", "20XW0055GE\n"},
        {"product_uuid", "4c4c4544-0042-3510-8051-b7c04f4a4d32\n"}},
       "      Model Name: ThinkPad X1 Carbon Gen 9\n"
       "      Model Identifier: 20XW0055GE\n"
       "      Hardware UUID: 4C4C4544-0042-3510-8051-B7C04F4A4D32\n"},
      {"no family: the product names the model",
       {{"product_name", "Standard PC (Q35 + ICH9, 2009)\n"}},
       "      Model Name: Standard PC (Q35 + ICH9, 2009)\n"
       "      Model Identifier: Standard PC (Q35 + ICH9, 2009)\n"},
      {"firmware placeholders give no line",
       {{"product_family", "To Be Filled By O.E.M.\n"},
        {"product_name", "System Product Name\n"},
        {"product_uuid", "03000200-0400-0500-0006-000700080009\n"}},
       ""},
      {"uniform uuids are no identifier",
       {{"product_name", "Box\n"}, {"product_uuid", "00000000-0000-0000-0000-000000000000\n"}},
       "      Model Name: Box\n      Model Identifier: Box\n"},
      {"malformed uuid",
       {{"product_name", "Box\n"}, {"product_uuid", "not-a-uuid\n"}},
       "      Model Name: Box\n      Model Identifier: Box\n"},
      {"nothing readable", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDataDir dir;
    // The stream is a temporary, closed and flushed at the end of the statement, so the content is
    // on disk before the report reads it.
    for (const auto& [file, content] : c.files) std::ofstream(dir.path() + "/" + file) << content;
    EXPECT_EQ(platform::SystemProfiler::hardwareReportFromDmi(dir.path()), c.expected);
  }
}

TEST(SystemProfiler, FakeReplacesTheReportAndRestoresIt) {
  // Whatever this machine reports, possibly nothing, serves as the reference for the check after
  // the fake is gone.
  std::string machine = platform::SystemProfiler::hardwareReport();
  {
    platform::testing::FakeSystemProfiler fake("      Hardware UUID: X\n");
    EXPECT_EQ(platform::SystemProfiler::hardwareReport(), "      Hardware UUID: X\n");
  }
  EXPECT_EQ(platform::SystemProfiler::hardwareReport(), machine);
}

}  // namespace
