// A library for the rebinding test: each probe calls one C library function
// through this image's own relocation slots.
#include <unistd.h>

#define PROBE extern "C" __attribute__((visibility("default"), noinline))

PROBE pid_t wf_rebind_probe_getppid() { return getppid(); }
PROBE pid_t wf_rebind_probe_getpgrp() { return getpgrp(); }
PROBE uid_t wf_rebind_probe_geteuid() { return geteuid(); }
PROBE gid_t wf_rebind_probe_getegid() { return getegid(); }

#ifdef WF_REBIND_TEST_LIB_OTHER
// The second build of this file imports more names, so its slots lie at
// other offsets than the first build's.
#include <sys/resource.h>
PROBE long wf_rebind_probe_others() {
  return static_cast<long>(getuid()) + getgid() + getpid() + getsid(0) + getpriority(PRIO_PROCESS, 0) + sysconf(1) +
         gethostid() + getdtablesize() + getpagesize();
}
#endif
