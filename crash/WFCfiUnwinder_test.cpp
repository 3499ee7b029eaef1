// The unwind tables are found for code of this program whatever its layout:
// this runs in a program laid out with holes between its segments too, where
// the loader reports a segment's start instead of the image's.
#include "crash/signal_safe/WFCfiUnwinder.h"

#include <gtest/gtest.h>

#include "crash/testing/capture_test_support.h"

namespace {

TEST(WFCfiUnwinder, TablesCoverThisProgramsCode) {
  for (auto fn : {&wf_capture_test_level1, &wf_capture_test_level2, &wf_capture_test_level3}) {
    EXPECT_TRUE(wf_cfi_has_info(reinterpret_cast<uint64_t>(fn), true));
  }
}

}  // namespace
