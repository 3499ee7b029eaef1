// A library whose constructor waits in the test program, so that the thread
// that loads it holds the loader's lock for as long as the test wants.
extern "C" void wf_capture_test_in_constructor();

__attribute__((constructor)) static void waitInTestProgram() { wf_capture_test_in_constructor(); }
