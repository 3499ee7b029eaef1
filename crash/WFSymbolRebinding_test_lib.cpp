// A library for the rebinding test: each probe calls one C library function
// through this image's own relocation slots.
#include <unistd.h>

#define PROBE extern "C" __attribute__((visibility("default"), noinline))

PROBE pid_t wf_rebind_probe_getppid() { return getppid(); }
PROBE pid_t wf_rebind_probe_getpgrp() { return getpgrp(); }
PROBE uid_t wf_rebind_probe_geteuid() { return geteuid(); }
PROBE gid_t wf_rebind_probe_getegid() { return getegid(); }
