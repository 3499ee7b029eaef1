// Shared set-up of the core's in-process tests. The test program gets one
// temporary data folder before any test runs (the shared store and the
// standard user defaults keep the folder of their first use); each test
// begins with clearPersistentState().
#pragma once

namespace wf_core_test {

// Empties the store's settings, forgets the start records of the standard
// user defaults and the user key-value cache, and resets the manager.
void clearPersistentState();

}  // namespace wf_core_test
