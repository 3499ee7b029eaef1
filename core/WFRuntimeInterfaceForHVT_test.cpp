/*
 * Plays two launches in one process: one instance sets identifiers over the shared store, then a
 * second instance over a new WFStorager reads what was left behind.
 */
#include "core/WFRuntimeInterfaceForHVT.h"

#include <gtest/gtest.h>

#include "core/testing/core_test_support.h"
#include "foundation/WFConstants.h"
#include "foundation/WFStorager.h"

namespace {

class WFRuntimeInterfaceForHVTTest : public ::testing::Test {
 protected:
  void SetUp() override { wf_core_test::clearPersistentState(); }
};

TEST_F(WFRuntimeInterfaceForHVTTest, NextLaunch_FindsThisRunsLastValues) {
  WFStorager& store = WFStorager::sharedInstance();
  // A store value that is no text does not count.
  store.persistValue(int64_t{7}, WFPersistentHVTMatchUUID);
  {
    WFRuntimeInterfaceForHVT run(&store);
    EXPECT_EQ(run.lastSessionUUID(), std::nullopt);
    EXPECT_EQ(run.lastMatchUUID(), std::nullopt);
    EXPECT_EQ(run.sessionUUID(), std::nullopt);
    run.setSessionUUID(std::string("S1"));
    // The second value replaces the first in memory and in the store, so the next launch must find
    // S2.
    run.setSessionUUID(std::string("S2"));
    run.setTraceUUID(std::string("T1"));
    run.setMatchUUID(std::nullopt);
    EXPECT_EQ(run.sessionUUID(), "S2");
    EXPECT_EQ(run.matchUUID(), std::nullopt);
  }
  // Persisting runs on the store's own queue. Without this wait the second store could read the
  // data folder before the values are in it.
  store.waitUntilSettingsArePersisted();

  // The next launch: a fresh store over the same data folder.
  WFStorager nextStore;
  WFRuntimeInterfaceForHVT next(&nextStore);
  EXPECT_EQ(next.lastSessionUUID(), "S2");
  EXPECT_EQ(next.lastTraceUUID(), "T1");
  EXPECT_EQ(next.lastMatchUUID(), "");  // nil was stored as the empty text
  EXPECT_EQ(next.sessionUUID(), std::nullopt);
}

TEST_F(WFRuntimeInterfaceForHVTTest, RunThatSetsNothing_KeepsTheStoredValues) {
  WFStorager& store = WFStorager::sharedInstance();
  store.persistValue(std::string("OLD"), WFPersistentHVTTraceUUID);
  { WFRuntimeInterfaceForHVT run(&store); }
  // Creating an instance only reads. If the constructor wrote its unset current values, OLD would
  // be gone here.
  store.waitUntilSettingsArePersisted();
  WFStorager nextStore;
  EXPECT_EQ(WFRuntimeInterfaceForHVT(&nextStore).lastTraceUUID(), "OLD");
}

}  // namespace
