#include "tests/support/crash_triggers.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "crash/WFForceCrash.h"
#include "foundation/WFLogger.h"
#include "foundation/WFSafeArrayLogger.h"
#include "foundation/WFStorager.h"
#include "platform/exception.h"
#include "tests/support/faulting_resolver.h"
#include "tests/support/last_call_abort.h"
#include "tests/support/replacement_allocator.h"

namespace wf_testing {
namespace {

void sleepMillis(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// Keeps the crashing statement from being folded away or reordered.
template <class T>
T opaque(T v) {
  asm volatile("" : "+r"(v));
  return v;
}

// The undefined behaviour is the point: a sanitizer must not stop it first.
#define WF_DELIBERATE_UB __attribute__((no_sanitize("undefined")))

WF_DELIBERATE_UB __attribute__((noinline)) void nullWrite() { *opaque(static_cast<volatile int*>(nullptr)) = 1; }

__attribute__((noinline)) void readOnlyWrite() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *opaque(static_cast<volatile int*>(page)) = 1;
}

__attribute__((noinline)) void busError() {
  // A mapping past the end of an empty file: touching it is a bus error.
  int fd = memfd_create("wf-sigbus", 0);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  volatile int v = *opaque(static_cast<volatile int*>(page));
  (void)v;
}

__attribute__((noinline)) void illegalInstruction() { __builtin_trap(); }

WF_DELIBERATE_UB __attribute__((noinline)) void divideByZero() {
  volatile int zero = 0;
  volatile int r = opaque(1) / zero;
  (void)r;
}

__attribute__((noinline)) void breakpoint() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#else
  raise(SIGTRAP);
#endif
}

// Runs until the stack is gone: the recursion is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = frame[0];
  return recurse(depth + 1) + frame[sizeof frame - 1];
}
#pragma GCC diagnostic pop

void overflowStack() { recurse(0); }

// A worker that exists before the handlers are installed and overflows its
// stack when told to.
std::atomic<bool> g_overflowGo{false};
std::atomic<bool> g_overflowReady{false};
pthread_t g_overflowThread;

void* overflowWorker(void*) {
  pthread_setname_np(pthread_self(), "wf-overflow");
  g_overflowReady.store(true);
  while (!g_overflowGo.load()) sleepMillis(1);
  overflowStack();
  return nullptr;
}

void prepareOverflowWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_create(&g_overflowThread, &attr, &overflowWorker, nullptr);
  pthread_attr_destroy(&attr);
  while (!g_overflowReady.load()) sleepMillis(1);
}

void fireOverflowWorker() {
  g_overflowGo.store(true);
  pthread_join(g_overflowThread, nullptr);
}

// A thread started after the handlers are installed that overflows its
// stack at once: it has no time to wait for a re-check to give it an
// alternate stack.
void* lateOverflow(void*) {
  pthread_setname_np(pthread_self(), "wf-late-ovf");
  overflowStack();
  return nullptr;
}

void overflowOnNewPthread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  pthread_create(&thread, &attr, &lateOverflow, nullptr);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

void overflowOnNewStdThread() {
  std::thread([] { lateOverflow(nullptr); }).join();
}

// glibc finds the chunk after the freed one marked "previous not in use"
// while it holds the arena's lock, and aborts with the lock held: any
// allocation on this thread afterwards waits for ever.
//
// The pair must be neighbours in the heap: the SDK's threads allocate and
// free on the same arena, so two calls in a row may land apart (in holes),
// and then the free that follows takes another road (a bogus backward merge
// that faults with SIGSEGV). Pairs are taken until one is adjacent; the
// ones passed over stay allocated so that the next pair cannot reuse them.
size_t chunkSize(const void* p) { return reinterpret_cast<const size_t*>(p)[-1] & ~static_cast<size_t>(7); }

WF_DELIBERATE_UB __attribute__((noinline)) void freeCorruptedChunk() {
  // Too large for the thread cache and the fast bins, so the free takes the
  // arena lock before it checks the neighbour. The pointers go through
  // opaque() so that an optimizer cannot drop the unused pair of calls.
  char* first = nullptr;
  char* second = nullptr;
  for (int attempt = 0; attempt < 256; ++attempt) {
    first = opaque(static_cast<char*>(std::malloc(2000)));
    second = opaque(static_cast<char*>(std::malloc(2000)));
    if (first != nullptr && first + chunkSize(first) == second) break;
  }
  volatile size_t* header = opaque(reinterpret_cast<volatile size_t*>(second) - 1);
  *header = *header & ~static_cast<size_t>(1);
  std::free(opaque(first));
  std::free(opaque(second));
}

// A descriptor leak: every descriptor the process may have is taken (the
// limit lowered first, so that the leak is quick), then the null that the
// failed open left is used.
WF_DELIBERATE_UB __attribute__((noinline)) void exhaustDescriptorsThenUseNull() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 1024) {
    limit.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  FILE* file = std::fopen("/dev/null", "r");
  *opaque(reinterpret_cast<volatile int*>(file)) = 1;
}

// The address space runs out under a limit set just above what is in use,
// and the NULL of the malloc that failed is used. Allocations of shrinking
// size take what is left, so that nothing that a crash handler might
// allocate would still fit.
WF_DELIBERATE_UB __attribute__((noinline)) void exhaustMemoryThenUseNull() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) return;
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return;
  char* last = nullptr;
  for (size_t size = 1u << 20; size >= 16; size /= 4) {
    while (char* p = static_cast<char*>(std::malloc(size))) last = opaque(p);
  }
  (void)last;
  *opaque(static_cast<volatile char*>(std::malloc(64))) = 1;
}

// Another thread parks inside the replacement allocator holding its lock,
// then this one crashes.
void crashWhileAllocatorLocked() {
  parkThreadInsideAllocator();
  nullWrite();
}

// Parks the calling thread for good, after telling the crasher it is there.
std::atomic<bool> g_lockHeld{false};
void parkHoldingTheLock() {
  g_lockHeld.store(true);
  for (;;) sleepMillis(3600 * 1000L);
}

void waitUntilTheLockIsHeld() {
  while (!g_lockHeld.load()) sleepMillis(1);
}

// Another thread is caught inside the SDK's in-memory log holding its lock
// (the log the crash report carries: the game used the public log), then
// this one crashes.
void crashWhileLogLocked() {
  WFLogger::setUserLogActivied(true);
  std::thread([] {
    pthread_setname_np(pthread_self(), "wf-log-holder");
    WFSafeArrayLogger::defaultLogger()->holdLockForTesting(&parkHoldingTheLock);
  }).detach();
  waitUntilTheLockIsHeld();
  nullWrite();
}

// The store's key-value queue is held by a completion that never returns
// (a game callback stuck inside it), then this thread crashes: every read
// and every wait for the settings queues up behind it.
void crashWhileStoreLocked() {
  WFStorager::sharedInstance().fetchValueForKey(
      std::string("com.wrenfall.wrenfall.trigger"),
      [](const WFStoreObject&, const std::optional<WFError>&) { parkHoldingTheLock(); });
  waitUntilTheLockIsHeld();
  nullWrite();
}

// libcurl resolves a name on a thread of its own; the resolver faults there.
// The name is never looked up for real.
void crashOnResolverThread() {
  armFaultingResolver();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_URL, "http://wf-resolver-crash.invalid/");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

void crashOnWorker() {
  std::thread worker([] {
    pthread_setname_np(pthread_self(), "wf-crasher");
    nullWrite();
  });
  worker.join();
}

void eightThreadsAtOnce() {
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      pthread_setname_np(pthread_self(), "wf-crowd");
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) {
      }
      nullWrite();
    });
  }
  for (auto& t : threads) t.join();
}

__attribute__((noinline)) void throwRuntimeError() { throw std::runtime_error("bad level"); }
__attribute__((noinline)) void throwInt() { throw 42; }
__attribute__((noinline)) void throwLiteral() { throw "literal text"; }

__attribute__((noinline)) void raisePlatformException() {
  platform::raise(platform::Exception("NSInvalidArgumentException", "bad argument"));
}

__attribute__((noinline)) void throwFromDestructorBody() { throw std::logic_error("thrown from a destructor"); }

struct ThrowsInDestructor {
  // Implicitly noexcept: the throw ends in terminate.
  ~ThrowsInDestructor() { throwFromDestructorBody(); }
};

__attribute__((noinline)) void terminateInDestructor() { ThrowsInDestructor t; }

// Inside the handling of a first crash: a second crash on this same thread
// by another signal (the first signal is blocked here).
void trapAgain() { illegalInstruction(); }

// Inside the handling of a first crash: a crash on another thread, while
// this one waits for it. The thread exists before: one started inside the
// signal handler would inherit its blocked signal and be killed outright.
std::atomic<bool> g_secondGo{false};
std::atomic<bool> g_secondReady{false};

void prepareSecondCrasher() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "wf-second");
    g_secondReady.store(true);
    while (!g_secondGo.load()) sleepMillis(1);
    nullWrite();
  }).detach();
  while (!g_secondReady.load()) sleepMillis(1);
}

void crashOnAnotherThreadAndWait() {
  g_secondGo.store(true);
  sleepMillis(10000);
}

// Four threads report errors in a loop, each report with every thread's
// stack, so that the process is signalled for stack snapshots all the time;
// the main thread crashes among them. The threads exist before the handlers
// are installed and begin once the trigger fires.
constexpr int kReportFloodThreads = 4;
std::atomic<void (*)()> g_errorReporter{nullptr};
std::atomic<bool> g_floodGo{false};
std::atomic<int> g_floodReports{0};

void prepareReportFlood() {
  if (g_errorReporter.load() == nullptr) {
    std::fprintf(stderr, "report-flood triggers need setErrorReporter\n");
    std::abort();
  }
  for (int i = 0; i < kReportFloodThreads; ++i) {
    std::thread([] {
      pthread_setname_np(pthread_self(), "wf-reporter");
      while (!g_floodGo.load()) sleepMillis(1);
      for (;;) {
        g_errorReporter.load()();
        g_floodReports.fetch_add(1);
      }
    }).detach();
  }
}

void startReportFlood() { g_floodGo.store(true); }

void crashAfterFirstReport() {
  startReportFlood();
  while (g_floodReports.load() == 0) {
  }
  nullWrite();
}

// The sleep is cut short by the first snapshot that signals this thread.
void crashAfterCutSleep() {
  startReportFlood();
  usleep(300000);
  nullWrite();
}

void crashAfterFullSleep() {
  startReportFlood();
  struct timespec left = {0, 300000000};
  while (nanosleep(&left, &left) != 0) {
  }
  nullWrite();
}

// A child forked without exec (it has only the forking thread) writes
// through null while the parent waits for it, at most 20 s before it kills
// it; the parent says how the child ended ("forked child ended by signal 11
// after 35 ms", or "forked child hung, killed after 20000 ms") and then
// writes through null itself.
void crashInForkedChild() {
  const pid_t child = fork();
  if (child == 0) {
    nullWrite();
    _exit(0);
  }
  struct timespec begin, end;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  int status = 0;
  bool ended = false;
  for (int i = 0; child > 0 && i < 2000 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) sleepMillis(10);
  }
  if (child > 0 && !ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const long ms = (end.tv_sec - begin.tv_sec) * 1000 + (end.tv_nsec - begin.tv_nsec) / 1000000;
  if (ended && WIFSIGNALED(status)) {
    std::printf("forked child ended by signal %d after %ld ms\n", WTERMSIG(status), ms);
  } else if (ended) {
    std::printf("forked child exited with %d after %ld ms\n", WEXITSTATUS(status), ms);
  } else {
    std::printf("forked child hung, killed after %ld ms\n", ms);
  }
  std::fflush(stdout);
  nullWrite();
}

// Tells the test where the return address into wf_last_call_aborts must
// lie, and whether this build laid the two functions out as required.
void announceLastCallLayout() {
  std::string why;
  const bool holds = wf_testing::lastCallLayoutHolds(&why);
  std::printf("last-call-return-address=%#018llx\nlast-call-layout=%s\n",
              static_cast<unsigned long long>(wf_testing::lastCallReturnAddress()), holds ? "ok" : why.c_str());
  std::fflush(stdout);
}

}  // namespace

const std::vector<CrashTrigger>& crashTriggers() {
  static const auto* triggers = new std::vector<CrashTrigger>{
      {"segv-null-write", "write through a null pointer", SIGSEGV, nullptr, &nullWrite, nullptr},
      {"segv-bad-address", "write to a read-only page", SIGSEGV, nullptr, &readOnlyWrite, nullptr},
      {"sigbus", "read past the end of a mapped empty file", SIGBUS, nullptr, &busError, nullptr},
      {"sigill", "illegal instruction", SIGILL, nullptr, &illegalInstruction, nullptr},
      {"sigfpe", "integer division by zero", SIGFPE, nullptr, &divideByZero, nullptr},
      {"sigabrt", "abort()", SIGABRT, nullptr, [] { std::abort(); }, nullptr},
      {"abort-last-call", "abort() called as its caller's last instruction, right before another function", SIGABRT,
       &announceLastCallLayout, [] { wf_last_call_aborts(); }, nullptr},
      {"sigtrap", "breakpoint instruction", SIGTRAP, nullptr, &breakpoint, nullptr},
      {"stack-overflow-main", "unbounded recursion on the main thread", SIGSEGV, nullptr, &overflowStack, nullptr},
      {"stack-overflow-worker", "unbounded recursion on a thread started before install", SIGSEGV,
       &prepareOverflowWorker, &fireOverflowWorker, nullptr},
      {"stack-overflow-new-pthread", "unbounded recursion on a thread made with pthread_create after install",
       SIGSEGV, nullptr, &overflowOnNewPthread, nullptr},
      {"stack-overflow-new-std-thread", "unbounded recursion on a std::thread started after install", SIGSEGV,
       nullptr, &overflowOnNewStdThread, nullptr},
      {"free-corrupted-chunk", "free() finds a corrupted neighbour chunk with the arena lock held", SIGABRT,
       nullptr, &freeCorruptedChunk, nullptr},
      {"allocator-locked-segv", "null write while another thread holds the replacement allocator's lock", SIGSEGV,
       nullptr, &crashWhileAllocatorLocked, nullptr},
      {"log-lock-segv", "null write while another thread holds the SDK's in-memory log lock", SIGSEGV, nullptr,
       &crashWhileLogLocked, nullptr},
      {"store-lock-segv", "null write while a stuck callback holds the store's key-value queue", SIGSEGV, nullptr,
       &crashWhileStoreLocked, nullptr},
      {"resolver-thread-segv", "null write inside getaddrinfo on libcurl's resolver thread", SIGSEGV, nullptr,
       &crashOnResolverThread, nullptr},
      {"worker-segv", "null write on a worker thread", SIGSEGV, nullptr, &crashOnWorker, nullptr},
      {"eight-threads-segv", "eight threads write through null at once", SIGSEGV, nullptr, &eightThreadsAtOnce,
       nullptr},
      {"emfile-segv", "every descriptor used, then the null of the failed fopen written through", SIGSEGV, nullptr,
       &exhaustDescriptorsThenUseNull, nullptr},
      {"enomem-segv", "the address space used up under a limit, then the NULL of a failed malloc written through",
       SIGSEGV, nullptr, &exhaustMemoryThenUseNull, nullptr},
      {"cpp-plugin-throw", "uncaught exception thrown inside the plug-in", SIGABRT, nullptr,
       [] { wf_unityForceCrash(); }, nullptr},
      {"cpp-runtime-error", "uncaught std::runtime_error", SIGABRT, nullptr, &throwRuntimeError, nullptr},
      {"cpp-int", "uncaught int", SIGABRT, nullptr, &throwInt, nullptr},
      {"cpp-string-literal", "uncaught string literal", SIGABRT, nullptr, &throwLiteral, nullptr},
      {"platform-exception", "uncaught platform exception", SIGABRT, nullptr, &raisePlatformException, nullptr},
      {"terminate-destructor", "exception thrown out of a destructor", SIGABRT, nullptr, &terminateInDestructor,
       nullptr},
      {"crash-in-handler-signal", "null write, then an illegal instruction inside the crash handling", SIGILL,
       nullptr, &nullWrite, &trapAgain},
      {"crash-in-handler-thread", "null write, then a null write on another thread inside the crash handling",
       SIGSEGV, &prepareSecondCrasher, &nullWrite, &crashOnAnotherThreadAndWait},
      {"fork-child-segv", "a forked child (no exec) writes through null, then its parent, which waited for it",
       SIGSEGV, nullptr, &crashInForkedChild, nullptr},
      {"report-flood-first-segv", "null write on the main thread once the first of four threads' error reports is in",
       SIGSEGV, &prepareReportFlood, &crashAfterFirstReport, nullptr},
      {"report-flood-cut-sleep-segv",
       "null write on the main thread after a sleep that a snapshot of four threads' error reports cut short",
       SIGSEGV, &prepareReportFlood, &crashAfterCutSleep, nullptr},
      {"report-flood-300ms-segv", "null write on the main thread 300 ms into four threads' error reports", SIGSEGV,
       &prepareReportFlood, &crashAfterFullSleep, nullptr},
  };
  return *triggers;
}

void setErrorReporter(void (*report)()) { g_errorReporter.store(report); }

const CrashTrigger* findCrashTrigger(const std::string& name) {
  for (const CrashTrigger& t : crashTriggers()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace wf_testing
