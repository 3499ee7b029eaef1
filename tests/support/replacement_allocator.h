// A replacement allocator for the crash children, as some games ship their
// own: malloc and friends defined by the program, passing through to the C
// library's allocator behind one lock of their own. A test thread can park
// inside it holding that lock, so that any allocation elsewhere blocks, as
// it would in a game whose allocator is stopped mid-call. Not built in the
// sanitizer presets (their runtimes own malloc).
#pragma once

namespace wf_testing {

// True when this build has the replacement allocator.
bool replacementAllocatorAvailable();
// Starts a thread that takes the allocator's lock and never gives it back;
// returns once it holds it. From then on every allocation blocks.
void parkThreadInsideAllocator();

}  // namespace wf_testing
