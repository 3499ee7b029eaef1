// Standard error as a pipe that nobody reads and that is already full, as a
// launcher's undrained log pipe leaves it: a blocking write to it never
// returns. For tests of the writers that must not block.
//
//   EXPECT_TRUE(platform::testing::returnsWhileStderrIsFull([] { platform::NSLog("x"); }));
#pragma once

#include <functional>

namespace platform::testing {

// A pipe whose write end (ends[1]) is full and blocking again, as a
// program's stderr is; the read end (ends[0]) stays open, since a closed
// one would fail the writes instead of stopping them. False when no pipe
// could be made.
bool makeFullPipe(int ends[2]);

// Runs `call` on a thread of its own while fd 2 is a full pipe; true when it
// returned within `limitMs`. A call that blocks is released by draining the
// pipe, so the test goes on and reports the failure. Not thread-safe: it
// swaps the process's fd 2 for the duration.
bool returnsWhileStderrIsFull(const std::function<void()>& call, int limitMs = 3000);

}  // namespace platform::testing
