// The allocator hook runs inside every allocation, on any thread, also while
// a crash is handled: its library may call only what allocates nothing and
// takes no lock of ours. Its undefined symbols are held to this list, so a
// std::string or a log call added there fails here, not in a game.
#include <gtest/gtest.h>

#include "tests/support/nm_symbols.h"
#include "tests/support/sanitizer_runtime.h"

#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> kAllowed = {
    "memcpy",
    "memset",
    "syscall",            // gettid
    "getpid",
    "sigaltstack",
    "pthread_self",       // reads the thread pointer
    "__libc_stack_end",
    "gettimeofday",       // vDSO
    "__stack_chk_fail",
    "_GLOBAL_OFFSET_TABLE_",
    "wf_allocLoggerSizeThresholdValue",
    // claims a slot under the writer's bounded spin lock
    "tessellite::TesselLiteCyclicArraryWriter::next()",
};

std::set<std::string> undefinedSymbols(const std::string& archive) {
  std::vector<wftest::NmSymbol> symbols;
  wftest::readNmSymbols(archive, &symbols);
  std::set<std::string> out;
  for (const wftest::NmSymbol& symbol : symbols) {
    if (symbol.undefined) out.insert(symbol.name);
  }
  return out;
}

TEST(AllocHookSafety, CallsOnlyWhatAllocatesNothingAndTakesNoLock) {
  const std::set<std::string> used = undefinedSymbols(WF_ALLOC_HOOK_ARCHIVE);
  ASSERT_FALSE(used.empty()) << "nm read nothing from " << WF_ALLOC_HOOK_ARCHIVE;
  for (const std::string& symbol : used) {
    EXPECT_TRUE(kAllowed.count(symbol) || wf_testing::isSanitizerRuntimeSymbol(symbol)) << "the allocator hook calls " << symbol;
  }
}

}  // namespace
