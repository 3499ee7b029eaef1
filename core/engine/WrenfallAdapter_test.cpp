// The exported report entry through the real plug-in object and the public
// interface, up to the record the crash module receives.
#include "wrenfall/WrenfallAdapter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/engine/testing/plugin_start_fixture.h"

namespace {

using ExportedReportTest = wf_engine_test::PluginStartFixture;

// wf_reportExceptionAdapter always passes option 47, and the optioned path
// never parses script errors: no name from the reason, no stack filtering,
// no repeat filter.
TEST_F(ExportedReportTest, LuaErrorTakesTheOptionedPath) {
  // Nothing listens there: reports stop at the sink.
  wf_configCrashServerUrlAdapter(wf_core_test::kUnreachableServerUrl);
  ASSERT_NO_FATAL_FAILURE(startWith([] { wf_initWithAppIdAdapter(wf_core_test::kTestAppId, false); }));

  const char* stack = "stack traceback:\n\t[string \"main.lua\"]:12: in function 'update'\n\tcocos/init.lua:57";
  struct Case {
    const char* name;         // as the engine passes it
    const char* expectedName; // as the record carries it
  };
  for (const Case& c : {Case{"LuaError", "LuaError"}, Case{nullptr, "CustomException"}}) {
    SCOPED_TRACE(c.expectedName);
    const size_t before = sink_->count();
    wf_reportExceptionAdapter(6, c.name, "[string \"main.lua\"]:12: attempt to index a nil value", stack, "level=3",
                              nullptr, false, 0, nullptr);
    drain();
    ASSERT_EQ(sink_->count(), before + 1);
    const WFPBExceptionUpload& r = *sink_->calls().back().record;
    EXPECT_EQ(r.type(), "106");
    EXPECT_EQ(r.expname(), c.expectedName);
    EXPECT_EQ(r.callstack(), stack);  // one line, as given
    EXPECT_EQ(r.valuemap().at("useOption"), "1");
    EXPECT_EQ(r.valuemap().at("option"), "63");  // 47 carries 0x20, which brings 0x10
    const std::map<std::string, std::string> userMap(r.usermap().begin(), r.usermap().end());
    EXPECT_EQ(userMap, (std::map<std::string, std::string>{{"Extra", "level=3"}}));
    EXPECT_FALSE(r.allstacks().empty());  // every thread's stack
  }

  // The repeat filter belongs to the script-error path: seven identical
  // stacks through the export are seven records.
  const size_t before = sink_->count();
  for (int i = 0; i < 7; ++i) {
    wf_reportExceptionAdapter(6, "LuaError", "r", "same stack", nullptr, nullptr, false, 0, nullptr);
  }
  drain();
  EXPECT_EQ(sink_->count(), before + 7);
}

}  // namespace
