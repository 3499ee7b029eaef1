#include "platform/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// ---- small signal-safe helpers ---------------------------------------------

// Writes the decimal form of `v` at `out` and returns the end (no terminator).
char* appendDecimal(char* out, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

char* appendText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

int64_t monotonicMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t* futexWord(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }

void futexWait(std::atomic<uint32_t>* a, uint32_t expected, int64_t timeoutMicros) {
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeoutMicros >= 0) {
    ts.tv_sec = timeoutMicros / 1000000;
    ts.tv_nsec = (timeoutMicros % 1000000) * 1000;
    tsp = &ts;
  }
  syscall(SYS_futex, futexWord(a), FUTEX_WAIT_PRIVATE, expected, tsp, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>* a) {
  syscall(SYS_futex, futexWord(a), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

pid_t sysGettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The process id, read once: every checked read and every parking signal
// needs it, and the C library asks the kernel each time. A forked child
// reads its own again.
std::atomic<pid_t> g_pid{0};
void forgetPid() { g_pid.store(0, std::memory_order_relaxed); }
pid_t ownPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::atomic<bool> registered{false};
  bool expected = false;
  if (registered.compare_exchange_strong(expected, true)) pthread_atfork(nullptr, nullptr, &forgetPid);
  pid = getpid();
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// ---- parking records ---------------------------------------------------------

// One record per held thread. `word` packs the thread id (upper half) and the
// state (lower half) so that the parking handler can claim the record for
// itself in one compare-and-swap: a record freed and reused for another
// thread between two loads can never be claimed by the wrong thread.
enum ParkState : uint32_t {
  kFree = 0,
  kReserved = 1,   // taken by a capturer, not yet visible to the handler
  kRequested = 2,  // signal sent, waiting for the thread
  kClaimed = 3,    // the handler runs and copies the context
  kParked = 4,     // the context is ready; the thread waits for `resume`
};

// A sampling request's word also carries a sequence number (never 0) above
// the state bits, so that a capturer that takes its request back can never
// take back a later request that reuses the record. A hold's word carries 0
// there, so every comparison of a hold's word with pack() leaves sampling
// requests alone.
constexpr uint64_t kStateMask = 7;
std::atomic<uint32_t> g_sampleSequence{0};
uint64_t packSample(uint32_t tid, uint32_t state) {
  uint32_t seq = g_sampleSequence.fetch_add(1, std::memory_order_relaxed) & 0x1FFFFFFFu;
  if (seq == 0) seq = 1;
  return (static_cast<uint64_t>(tid) << 32) | (static_cast<uint64_t>(seq) << 3) | state;
}

constexpr int kRecordCount = 512;

struct SampleRelay;

struct ParkRecord {
  std::atomic<uint64_t> word{0};
  std::atomic<uint32_t> wake{0};    // futex: bumped at every handler step
  std::atomic<uint32_t> resume{0};  // futex: raised to let the parked thread go
  // Set before the request is published: a sampling request runs `sampler`
  // for `request` instead of parking.
  ThreadSampler sampler = nullptr;
  SampleRequest* request = nullptr;
  // The sampling's relay, whose next threads the answering thread signals.
  SampleRelay* relay = nullptr;
  MachineContext context{};
};

// Records that sampling requests hold at most, so that holds (a crash's
// capture above all) always find records free.
constexpr int kSamplingRecordBudget = 256;
std::atomic<int> g_samplingRecords{0};

// Threads that left a sampling request unanswered: their signal is still
// pending (they block it), so they are not signalled again until they take
// it (the handler strikes them off) or for a while (a thread id may be
// reused by a new thread).
constexpr int kDeafSlots = 64;
constexpr int64_t kDeafMicros = 1000000;
struct DeafThread {
  std::atomic<uint32_t> tid{0};
  std::atomic<int64_t> since{0};
};
constinit DeafThread g_deaf[kDeafSlots];

// Frees the record of a sampling request; the caller has made the record
// its own (claimed or reserved) first, so that nobody reads the fields
// cleared here.
void releaseSampleRecord(ParkRecord* r) {
  r->sampler = nullptr;
  r->request = nullptr;
  r->relay = nullptr;
  r->word.store(0, std::memory_order_release);
  g_samplingRecords.fetch_sub(1, std::memory_order_relaxed);
}

// constinit: a constructor run at load would write every record and keep
// all of them resident in every game, used or not.
constinit ParkRecord g_records[kRecordCount];
// Records that holds (not samplings) have reserved, up to their release.
constinit std::atomic<int> g_holdRecords{0};

constexpr uint64_t pack(uint32_t tid, ParkState s) { return (static_cast<uint64_t>(tid) << 32) | s; }
constexpr uint32_t stateOf(uint64_t w) { return static_cast<uint32_t>(w & 0xFFFFFFFFu); }
constexpr uint32_t tidOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }

// Only holds are looked up by state.
ParkRecord* findRecord(uint32_t tid, ParkState state) {
  if (g_holdRecords.load(std::memory_order_acquire) == 0) return nullptr;
  for (auto& r : g_records) {
    if (r.word.load(std::memory_order_acquire) == pack(tid, state)) return &r;
  }
  return nullptr;
}

// Whether a hold of the thread is requested, under way or in place
// (sampling requests aside).
bool heldAnywhere(uint32_t tid) {
  // Holds are rare (a crash, the stuck monitor); a sampling of every thread
  // then skips 512 records per thread, most of them cold.
  if (g_holdRecords.load(std::memory_order_acquire) == 0) return false;
  for (auto& r : g_records) {
    uint64_t w = r.word.load(std::memory_order_acquire);
    if (w != 0 && tidOf(w) == tid && (w & ~kStateMask & 0xFFFFFFFFu) == 0) return true;
  }
  return false;
}

bool isDeaf(uint32_t tid) {
  const int64_t now = monotonicMicros();
  for (auto& d : g_deaf) {
    if (d.tid.load(std::memory_order_acquire) != tid) continue;
    if (now - d.since.load(std::memory_order_acquire) < kDeafMicros) return true;
    uint32_t expected = tid;
    d.tid.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  return false;
}

void markDeaf(uint32_t tid) {
  if (isDeaf(tid)) return;
  for (auto& d : g_deaf) {
    uint32_t expected = 0;
    d.since.store(monotonicMicros(), std::memory_order_release);
    if (d.tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) return;
  }
}

void strikeOffDeaf(uint32_t tid) {
  for (auto& d : g_deaf) {
    uint32_t expected = tid;
    if (d.tid.load(std::memory_order_relaxed) == tid) d.tid.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
}

void bump(ParkRecord& r) {
  r.wake.fetch_add(1, std::memory_order_release);
  futexWakeAll(&r.wake);
}

// What `SampleRequest::answered` says besides "not yet" (0).
enum Answer : uint32_t {
  kAnswered = 1,    // the sampler ran, the slot is filled
  kNotSentGone = 2, // the signal could not be sent: no such thread
  kNotSent = 3,     // the signal could not be sent otherwise
};

// The signals of one sampling, sent by whoever takes the next one: the
// caller sends the first and returns, every thread that answers sends the
// next two before it samples itself, and the collector sends whatever is
// left before it waits. A signal to a sleeping thread costs its sender a
// wake-up of another processor (~10 us in a virtual machine) and, on a busy
// machine, often its own processor, which the woken thread takes; the
// caller now risks that once instead of once per thread, and the threads
// are still asked within microseconds of each other, fanning out.
struct SampleRelay {
  std::atomic<uint32_t> busy{0};
  std::atomic<size_t> next{0};
  // Senders between taking a request and sending its signal; the collector
  // waits for them before it reads the requests' results.
  std::atomic<uint32_t> sending{0};
  SampleRequest* requests = nullptr;
  // 0 until every request is ready: a signal still pending from an earlier
  // sampling may be answered while the caller is still preparing them.
  std::atomic<size_t> count{0};
  int64_t askedAt = 0;  // when requestSamples ran
};
// A relay stays taken until its sampling is collected, and the reports that
// the game makes in a burst wait for collection on one serial queue (up to a
// thousand of them by default). With fewer relays than that, a burst's later
// callers found none free and sent every thread's signal themselves: twenty
// signals, ~300 us of the game's frame instead of ~10.
constexpr int kRelayCount = 1024;
constinit SampleRelay g_relays[kRelayCount];
// Where the next search begins: relays are let go roughly in the order they
// were taken, so the one after the last taken is usually free.
std::atomic<uint32_t> g_relayCursor{0};
constexpr size_t kCallerSends = 1;
constexpr size_t kAnswererSends = 2;

SampleRelay* takeRelay(SampleRequest* requests) {
  const uint32_t from = g_relayCursor.load(std::memory_order_relaxed);
  for (uint32_t n = 0; n < kRelayCount; ++n) {
    const uint32_t i = (from + n) % kRelayCount;
    SampleRelay& relay = g_relays[i];
    uint32_t expected = 0;
    if (relay.busy.load(std::memory_order_relaxed) == 0 &&
        relay.busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      g_relayCursor.store(i + 1, std::memory_order_relaxed);
      relay.requests = requests;
      relay.next.store(0, std::memory_order_seq_cst);
      return &relay;
    }
  }
  return nullptr;
}

// Sends one request's signal. On failure the request is taken back (unless
// an earlier signal still pending there claimed it just now, which then
// answers) and marked not sent, which the collector reads as its result.
void sendSample(SampleRequest& q) {
  auto* r = static_cast<ParkRecord*>(q.record);
  if (syscall(SYS_tgkill, ownPid(), static_cast<pid_t>(q.tid), threadSuspendSignal()) == 0) return;
  const int e = errno;
  uint64_t expected = q.word;
  if (!r->word.compare_exchange_strong(expected, pack(q.tid, kReserved), std::memory_order_acq_rel)) return;
  releaseSampleRecord(r);
  uint32_t notYet = 0;
  q.answered.compare_exchange_strong(notYet, e == ESRCH ? kNotSentGone : kNotSent, std::memory_order_acq_rel);
  bump(*r);
}

// Sends the signals of up to `most` requests not yet sent (all of them for
// SIZE_MAX) and returns the index of the first one it took (the count when
// none was left). Async-signal-safe. A sender holds a request of the
// sampling unanswered (or is its caller or collector), so the requests
// outlive it.
size_t relaySend(SampleRelay* relay, size_t most) {
  relay->sending.fetch_add(1, std::memory_order_seq_cst);
  const size_t count = relay->count.load(std::memory_order_acquire);
  size_t first = count;
  for (size_t sent = 0; sent < most && count > 0;) {
    const size_t j = relay->next.fetch_add(1, std::memory_order_seq_cst);
    if (j >= count) break;
    if (first == count) first = j;
    SampleRequest& q = relay->requests[j];
    if (q.record == nullptr) continue;  // not asked
    sendSample(q);
    ++sent;
  }
  if (relay->sending.fetch_sub(1, std::memory_order_seq_cst) == 1) futexWakeAll(&relay->sending);
  return first;
}

// Threads inside the parking handler, and those that left it a moment ago.
// While there, and until the kernel has restored their signal mask on the
// way out, the suspension signal is blocked for them, which their status
// shows; a thread just let go must not be taken for one that blocks the
// signal when it is asked to park again at once.
constexpr int kInHandlerSlots = 512;
constexpr int64_t kLeavingMicros = 20000;

struct InHandler {
  std::atomic<uint32_t> tid{0};
  std::atomic<int64_t> leftAt{0};  // 0 while inside
};
constinit InHandler g_inHandler[kInHandlerSlots];

InHandler* enterHandler(uint32_t self) {
  int64_t now = monotonicMicros();
  for (auto& slot : g_inHandler) {
    if (slot.tid.load(std::memory_order_acquire) == self) {
      slot.leftAt.store(0, std::memory_order_release);
      return &slot;
    }
  }
  for (auto& slot : g_inHandler) {
    uint32_t current = slot.tid.load(std::memory_order_acquire);
    int64_t left = slot.leftAt.load(std::memory_order_acquire);
    bool stale = current != 0 && left != 0 && now - left > kLeavingMicros;
    if (current != 0 && !stale) continue;
    if (slot.tid.compare_exchange_strong(current, self, std::memory_order_acq_rel)) {
      slot.leftAt.store(0, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;
}

bool insideHandler(uint32_t tid) {
  int64_t now = monotonicMicros();
  for (auto& slot : g_inHandler) {
    if (slot.tid.load(std::memory_order_acquire) != tid) continue;
    int64_t left = slot.leftAt.load(std::memory_order_acquire);
    if (left == 0 || now - left <= kLeavingMicros) return true;
  }
  return false;
}

void parkHandlerBody(siginfo_t* info, void* uc);

void parkHandler(int, siginfo_t* info, void* uc) {
  int savedErrno = errno;
  InHandler* marker = enterHandler(static_cast<uint32_t>(sysGettid()));
  parkHandlerBody(info, uc);
  if (marker != nullptr) marker->leftAt.store(monotonicMicros(), std::memory_order_release);
  errno = savedErrno;
}

void parkHandlerBody(siginfo_t* info, void* uc) {
  // Only our own capturers park threads; a stray signal from elsewhere is
  // ignored rather than holding the thread forever.
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ownPid()) {
    return;
  }
  uint32_t self = static_cast<uint32_t>(sysGettid());
  strikeOffDeaf(self);
  ParkRecord* mine = nullptr;
  for (auto& r : g_records) {
    uint64_t w = r.word.load(std::memory_order_acquire);
    if (tidOf(w) != self || (w & kStateMask) != kRequested) continue;
    if (r.word.compare_exchange_strong(w, (w & ~kStateMask) | kClaimed, std::memory_order_acq_rel)) {
      mine = &r;
      break;
    }
  }
  // A late signal of a request that timed out finds nothing and returns.
  if (mine == nullptr) {
    return;
  }
  if (mine->sampler != nullptr) {
    // Once `answered` is set the capturer may free the request; the record
    // is ours until it is freed here.
    SampleRequest* request = mine->request;
    if (mine->relay != nullptr) relaySend(mine->relay, kAnswererSends);
    machineContextFromUcontext(uc, &mine->context);
    mine->sampler(&mine->context, request->slot);
    request->answered.store(kAnswered, std::memory_order_release);
    releaseSampleRecord(mine);
    bump(*mine);
    return;
  }
  // `resume` only ever grows: the capturer lets us go by raising it and may
  // hand the record to another thread at once, so after waking we touch the
  // record no more.
  uint32_t generation = mine->resume.load(std::memory_order_acquire);
  machineContextFromUcontext(uc, &mine->context);
  mine->word.store(pack(self, kParked), std::memory_order_release);
  bump(*mine);
  while (mine->resume.load(std::memory_order_acquire) == generation) {
    futexWait(&mine->resume, generation, -1);
  }
}

std::atomic<bool> g_handlerInstalled{false};



// ---- /proc line reading without allocation -----------------------------------

// Calls `line(text, length)` for every line of the file; stops early when it
// returns false. Lines longer than the buffer are cut.
template <class F>
bool forEachLine(const char* path, F&& line) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t used = 0;
  bool go = true;
  while (go) {
    ssize_t n = read(fd, buf + used, sizeof(buf) - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) {
      if (used > 0) line(buf, used);
      break;
    }
    used += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < used && go; ++i) {
      if (buf[i] == '\n') {
        go = line(buf + start, i - start);
        start = i + 1;
      }
    }
    if (!go) break;
    if (start == 0 && used == sizeof(buf)) {
      // One line fills the buffer: hand over what fits and skip the rest.
      go = line(buf, used);
      used = 0;
      char c;
      while (go) {
        ssize_t m = read(fd, &c, 1);
        if (m <= 0 || c == '\n') break;
      }
      continue;
    }
    std::memmove(buf, buf + start, used - start);
    used -= start;
  }
  close(fd);
  return true;
}

bool parseHex(const char*& p, const char* end, uintptr_t* out) {
  uintptr_t v = 0;
  const char* begin = p;
  while (p < end) {
    char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = (v << 4) | static_cast<uintptr_t>(d);
    ++p;
  }
  *out = v;
  return p != begin;
}

// "start-end perms offset dev inode   path"
bool parseMapsLine(const char* s, size_t len, MemoryRegion* r) {
  const char* p = s;
  const char* end = s + len;
  if (!parseHex(p, end, &r->start) || p >= end || *p != '-') return false;
  ++p;
  if (!parseHex(p, end, &r->end) || p + 5 > end || *p != ' ') return false;
  ++p;
  r->readable = p[0] == 'r';
  r->writable = p[1] == 'w';
  r->executable = p[2] == 'x';
  r->mainStack = false;
  static const char kStack[] = "[stack]";
  size_t n = sizeof(kStack) - 1;
  if (len >= n && std::memcmp(s + len - n, kStack, n) == 0) r->mainStack = true;
  return true;
}

constexpr int64_t kStatusLookMicros = 2000;
// How long a thread's status must go on saying it cannot answer before it is
// given up.
constexpr int64_t kBlockedConfirmMicros = 20000;

enum class Reachability { Possible, Blocked, Gone };

// Whether the thread's status says it cannot take the suspension signal
// now: the signal is blocked, or the thread is stopped or traced; or whether
// it has no status any more because it has ended.
Reachability canAnswer(uint32_t tid) {
  char path[64];
  char* p = appendText(path, "/proc/self/task/");
  p = appendDecimal(p, tid);
  p = appendText(p, "/status");
  *p = '\0';
  bool blocked = false;
  const int sig = threadSuspendSignal();
  const bool read = forEachLine(path, [&](const char* line, size_t len) {
    if (len > 7 && std::memcmp(line, "State:\t", 7) == 0) {
      if (line[7] == 'T' || line[7] == 't' || line[7] == 'Z' || line[7] == 'X') blocked = true;
    } else if (len > 8 && std::memcmp(line, "SigBlk:\t", 8) == 0) {
      const char* q = line + 8;
      uintptr_t mask = 0;
      parseHex(q, line + len, &mask);
      if (((static_cast<uint64_t>(mask) >> (sig - 1)) & 1u) && !insideHandler(tid)) blocked = true;
      return false;
    }
    return true;
  });
  if (!read) return threadExists(tid) ? Reachability::Possible : Reachability::Gone;
  return blocked ? Reachability::Blocked : Reachability::Possible;
}

// A running thread answers in microseconds, a runnable one once it gets a
// processor; one that blocks the signal or is stopped never does, and its
// status says so, which saves waiting out the whole time-out. The status is
// looked at again and again: a thread that is inside some signal handler
// (the signal blocked for a moment) and kept off the processor by a busy
// machine looks the same for a while.
struct BlockedWatch {
  int64_t nextLook;
  int64_t blockedSince = -1;

  explicit BlockedWatch(int64_t start) : nextLook(start + kStatusLookMicros) {}

  // Looked at while the thread has not answered: true once its status has
  // said for kBlockedConfirmMicros that it cannot, and at once when the
  // thread has ended (a thread that ends after the signal was sent never
  // answers it; waiting for it held a crash's capture for the whole
  // time-out).
  bool confirmed(uint32_t tid, int64_t now) {
    if (now < nextLook) return false;
    nextLook = now + kStatusLookMicros;
    const Reachability reach = canAnswer(tid);
    if (reach == Reachability::Gone) return true;
    if (reach == Reachability::Possible) {
      blockedSince = -1;
      return false;
    }
    if (blockedSince < 0) blockedSince = now;
    return now - blockedSince >= kBlockedConfirmMicros;
  }
};

// ---- checked reads ------------------------------------------------------------

std::atomic<bool> g_useProcessVmReadv{true};

// Writing from an unreadable buffer into a pipe fails with EFAULT instead of
// faulting; a fresh pipe per call keeps concurrent readers apart.
int pipeRead(uintptr_t source, void* destination, size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  int result = 0;
  size_t done = 0;
  while (done < size) {
    size_t chunk = size - done < 4096 ? size - done : 4096;
    ssize_t w = write(fds[1], reinterpret_cast<const void*>(source + done), chunk);
    if (w <= 0) {
      result = w < 0 ? errno : EIO;
      break;
    }
    ssize_t r = read(fds[0], static_cast<char*>(destination) + done, static_cast<size_t>(w));
    if (r != w) {
      result = EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  close(fds[0]);
  close(fds[1]);
  return result;
}

}  // namespace

void machineContextFromUcontext(const void* ucontext, MachineContext* out) {
  std::memset(out, 0, sizeof(*out));
  if (ucontext == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  const greg_t* g = uc->uc_mcontext.gregs;
  auto u = [](greg_t v) { return static_cast<uint64_t>(v); };
  ThreadState& s = out->ss;
  s.rax = u(g[REG_RAX]);
  s.rbx = u(g[REG_RBX]);
  s.rcx = u(g[REG_RCX]);
  s.rdx = u(g[REG_RDX]);
  s.rdi = u(g[REG_RDI]);
  s.rsi = u(g[REG_RSI]);
  s.rbp = u(g[REG_RBP]);
  s.rsp = u(g[REG_RSP]);
  s.r8 = u(g[REG_R8]);
  s.r9 = u(g[REG_R9]);
  s.r10 = u(g[REG_R10]);
  s.r11 = u(g[REG_R11]);
  s.r12 = u(g[REG_R12]);
  s.r13 = u(g[REG_R13]);
  s.r14 = u(g[REG_R14]);
  s.r15 = u(g[REG_R15]);
  s.rip = u(g[REG_RIP]);
  s.rflags = u(g[REG_EFL]);
  // cs, gs and fs share one word: cs in bits 0-15, gs 16-31, fs 32-47.
  uint64_t csgsfs = u(g[REG_CSGSFS]);
  s.cs = csgsfs & 0xFFFF;
  s.gs = (csgsfs >> 16) & 0xFFFF;
  s.fs = (csgsfs >> 32) & 0xFFFF;
  out->es.trapno = static_cast<uint16_t>(g[REG_TRAPNO]);
  out->es.err = static_cast<uint32_t>(g[REG_ERR]);
  out->es.faultvaddr = u(g[REG_CR2]);
  if (uc->uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(out->fs.fxsave), "FXSAVE area size");
    std::memcpy(out->fs.fxsave, uc->uc_mcontext.fpregs, sizeof(out->fs.fxsave));
    out->fs.valid = 1;
  }
}

uint32_t currentThreadId() { return static_cast<uint32_t>(sysGettid()); }

uint32_t mainThreadId() { return static_cast<uint32_t>(ownPid()); }

bool currentThreadStack(uintptr_t* low, uintptr_t* high) {
  struct Bounds {
    bool read = false;
    bool known = false;
    uintptr_t low = 0;
    uintptr_t high = 0;
  };
  thread_local Bounds bounds;
  if (!bounds.read) {
    bounds.read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* address = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size > 0) {
        bounds.low = reinterpret_cast<uintptr_t>(address);
        bounds.high = bounds.low + size;
        bounds.known = true;
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (!bounds.known) return false;
  *low = bounds.low;
  *high = bounds.high;
  return true;
}

int listThreads(uint32_t* out, int capacity) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(8) char buf[4096];
  int count = 0;
  uint32_t mainTid = mainThreadId();
  bool sawMain = false;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    if (n == 0) break;
    long off = 0;
    while (off < n) {
      // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof(reclen));
      const char* name = buf + off + 19;
      off += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      uint64_t tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + static_cast<uint64_t>(*c - '0');
      if (tid == 0 || tid > UINT32_MAX) continue;
      if (count < capacity) {
        out[count] = static_cast<uint32_t>(tid);
        if (tid == mainTid) sawMain = true;
        ++count;
      }
    }
  }
  close(fd);
  // The kernel lists the thread group leader first; make sure of it.
  if (sawMain && count > 0 && out[0] != mainTid) {
    for (int i = 1; i < count; ++i) {
      if (out[i] == mainTid) {
        std::memmove(out + 1, out, sizeof(uint32_t) * static_cast<size_t>(i));
        out[0] = mainTid;
        break;
      }
    }
  }
  return count;
}

bool threadExists(uint32_t tid) {
  if (tid == 0) return false;
  return syscall(SYS_tgkill, ownPid(), static_cast<pid_t>(tid), 0) == 0;
}

bool threadName(uint32_t tid, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0 || tid == 0) return false;
  char path[64];
  char* p = appendText(path, "/proc/self/task/");
  p = appendDecimal(p, tid);
  p = appendText(p, "/comm");
  *p = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[64];
  ssize_t n;
  do {
    n = read(fd, name, sizeof(name));
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (name[len - 1] == '\n' || name[len - 1] == '\0')) --len;
  if (len > length - 1) len = length - 1;
  std::memcpy(buffer, name, len);
  buffer[len] = '\0';
  return true;
}

int threadSuspendSignal() { return SIGRTMIN + 6; }

bool installThreadSuspendHandler() {
  ownPid();  // read once here, so that a crash never registers the fork hook
  if (g_handlerInstalled.load(std::memory_order_acquire)) return true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = &parkHandler;
  sigfillset(&sa.sa_mask);
  // Crash signals stay deliverable while parked, so that a thread that is
  // held can still be reported if it somehow faults.
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigdelset(&sa.sa_mask, s);
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  if (sigaction(threadSuspendSignal(), &sa, nullptr) != 0) return false;
  g_handlerInstalled.store(true, std::memory_order_release);
  return true;
}

namespace {

// The first half of a suspension: a record reserved and the signal sent.
// Suspended means only "asked": the answer is awaited by awaitSuspension.
SuspendResult requestSuspension(uint32_t tid) {
  if (tid == 0 || tid == currentThreadId()) return SuspendResult::Refused;
  if (!installThreadSuspendHandler()) return SuspendResult::Refused;
  if (heldAnywhere(tid)) return SuspendResult::Refused;
  ParkRecord* r = nullptr;
  for (auto& candidate : g_records) {
    uint64_t expected = 0;
    if (candidate.word.compare_exchange_strong(expected, pack(tid, kReserved), std::memory_order_acq_rel)) {
      r = &candidate;
      break;
    }
  }
  if (r == nullptr) return SuspendResult::Refused;
  g_holdRecords.fetch_add(1, std::memory_order_acq_rel);
  r->sampler = nullptr;
  r->request = nullptr;
  r->word.store(pack(tid, kRequested), std::memory_order_release);

  if (syscall(SYS_tgkill, ownPid(), static_cast<pid_t>(tid), threadSuspendSignal()) != 0) {
    int e = errno;
    r->word.store(0, std::memory_order_release);
    g_holdRecords.fetch_sub(1, std::memory_order_acq_rel);
    return e == ESRCH ? SuspendResult::NoSuchThread : SuspendResult::Refused;
  }
  return SuspendResult::Suspended;
}

// The record of a request sent to `tid` (asked, being answered, or parked).
ParkRecord* pendingRecord(uint32_t tid) {
  for (auto& r : g_records) {
    const uint64_t w = r.word.load(std::memory_order_acquire);
    const uint32_t state = stateOf(w);
    if (tidOf(w) == tid && (state == kRequested || state == kClaimed || state == kParked)) return &r;
  }
  return nullptr;
}

// The second half: waits until the thread has parked, at most until
// `start` (when it was asked) + `timeoutMicros`.
SuspendResult awaitSuspension(uint32_t tid, int64_t start, uint32_t timeoutMicros) {
  ParkRecord* r = pendingRecord(tid);
  if (r == nullptr) return SuspendResult::Refused;
  int64_t deadline = start + timeoutMicros;
  BlockedWatch watch(start);
  for (;;) {
    uint32_t seen = r->wake.load(std::memory_order_acquire);
    uint32_t state = stateOf(r->word.load(std::memory_order_acquire));
    if (state == kParked) return SuspendResult::Suspended;
    int64_t now = monotonicMicros();
    if (state == kRequested && watch.confirmed(tid, now)) deadline = now;
    if (state == kRequested && now >= deadline) {
      uint64_t expected = pack(tid, kRequested);
      if (r->word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        g_holdRecords.fetch_sub(1, std::memory_order_acq_rel);
        return threadExists(tid) ? SuspendResult::TimedOut : SuspendResult::NoSuchThread;
      }
      continue;  // the handler claimed it just now; it parks in a moment
    }
    // Once claimed, the handler only copies registers before it parks.
    int64_t wait = state == kClaimed ? 1000 : std::min(deadline, watch.nextLook) - now;
    futexWait(&r->wake, seen, wait > 0 ? wait : 0);
  }
}

}  // namespace

SuspendResult suspendThread(uint32_t tid, uint32_t timeoutMicros) {
  const int64_t start = monotonicMicros();
  SuspendResult asked = requestSuspension(tid);
  if (asked != SuspendResult::Suspended) return asked;
  return awaitSuspension(tid, start, timeoutMicros);
}

void suspendThreads(const uint32_t* tids, size_t count, SuspendResult* results, uint32_t timeoutMicros) {
  if (tids == nullptr || results == nullptr) return;
  const int64_t start = monotonicMicros();
  for (size_t i = 0; i < count; ++i) {
    // A thread named twice is asked once; the second is refused, as a
    // second suspendThread would be.
    results[i] = requestSuspension(tids[i]);
  }
  for (size_t i = 0; i < count; ++i) {
    if (results[i] == SuspendResult::Suspended) results[i] = awaitSuspension(tids[i], start, timeoutMicros);
  }
}

int64_t monotonicMicrosNow() { return monotonicMicros(); }

void requestSamples(SampleRequest* requests, size_t count, ThreadSampler sampler) {
  if (requests == nullptr) return;
  const bool installed = sampler != nullptr && installThreadSuspendHandler();
  const uint32_t self = currentThreadId();
  // Every request is made ready before the first signal goes out, since the
  // threads that answer send the next ones.
  SampleRelay* relay = installed ? takeRelay(requests) : nullptr;
  int searchFrom = 0;
  for (size_t i = 0; i < count; ++i) {
    SampleRequest& q = requests[i];
    q.answered.store(0, std::memory_order_relaxed);
    q.record = nullptr;
    q.relay = relay;
    q.word = 0;
    q.result = SuspendResult::Refused;
    if (!installed || q.tid == 0 || q.tid == self || heldAnywhere(q.tid)) continue;
    if (isDeaf(q.tid)) {
      q.result = SuspendResult::TimedOut;
      continue;
    }
    if (g_samplingRecords.fetch_add(1, std::memory_order_relaxed) >= kSamplingRecordBudget) {
      g_samplingRecords.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // The search goes on from the record taken last, and looks before it
    // locks: a locked compare on a record in use elsewhere costs a cache
    // line taken from another processor, once for every record in use.
    ParkRecord* r = nullptr;
    for (int n = 0; n < kRecordCount && r == nullptr; ++n) {
      ParkRecord& candidate = g_records[(searchFrom + n) % kRecordCount];
      uint64_t expected = 0;
      if (candidate.word.load(std::memory_order_relaxed) == 0 &&
          candidate.word.compare_exchange_strong(expected, pack(q.tid, kReserved), std::memory_order_acq_rel)) {
        r = &candidate;
        searchFrom = static_cast<int>(r - g_records) + 1;
      }
    }
    if (r == nullptr) {
      g_samplingRecords.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    r->sampler = sampler;
    r->request = &q;
    r->relay = relay;
    q.record = r;
    q.word = packSample(q.tid, kRequested);
    q.result = SuspendResult::Suspended;
    r->word.store(q.word, std::memory_order_release);
  }
  if (relay != nullptr) {
    relay->askedAt = monotonicMicros();
    relay->count.store(count, std::memory_order_release);
    relaySend(relay, kCallerSends);
    return;
  }
  // No relay free (many samplings at once): the caller sends them all.
  for (size_t i = 0; i < count; ++i) {
    if (requests[i].record != nullptr) sendSample(requests[i]);
  }
}

void awaitSamples(SampleRequest* requests, size_t count, int64_t deadlineMicros) {
  if (requests == nullptr) return;
  auto* relay = count > 0 ? static_cast<SampleRelay*>(requests[0].relay) : nullptr;
  // Threads that nobody had asked yet (the threads that were to pass the
  // signals on had not run) are asked only now: they get as long from now
  // as the others had from the request, rather than a deadline that may
  // have passed before they were asked.
  size_t askedLate = count;
  int64_t lateDeadline = deadlineMicros;
  if (relay != nullptr) {
    askedLate = relaySend(relay, SIZE_MAX);
    if (askedLate < count) lateDeadline = monotonicMicros() + (deadlineMicros - relay->askedAt);
    for (uint32_t senders; (senders = relay->sending.load(std::memory_order_seq_cst)) != 0;) {
      futexWait(&relay->sending, senders, 1000);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    SampleRequest& q = requests[i];
    if (q.result != SuspendResult::Suspended || q.record == nullptr) continue;
    auto* r = static_cast<ParkRecord*>(q.record);
    bool takenBack = false;
    // As for a hold: a thread whose status goes on saying that it blocks
    // the signal (or is stopped) is given up without waiting out the
    // deadline; a crash's capture waits for this sampling.
    int64_t deadline = i >= askedLate ? std::max(deadlineMicros, lateDeadline) : deadlineMicros;
    BlockedWatch watch(monotonicMicros());
    for (;;) {
      // The handler sets `answered` before it bumps `wake`: reading `wake`
      // first means a bump after this look ends the wait below at once.
      const uint32_t seen = r->wake.load(std::memory_order_acquire);
      if (q.answered.load(std::memory_order_acquire) != 0) break;
      const int64_t now = monotonicMicros();
      if (!takenBack && r->word.load(std::memory_order_acquire) == q.word && watch.confirmed(q.tid, now)) {
        deadline = now;
      }
      if (!takenBack && now >= deadline) {
        uint64_t expected = q.word;
        if (r->word.compare_exchange_strong(expected, pack(q.tid, kReserved), std::memory_order_acq_rel)) {
          releaseSampleRecord(r);
          const bool exists = threadExists(q.tid);
          if (exists) markDeaf(q.tid);
          q.result = exists ? SuspendResult::TimedOut : SuspendResult::NoSuchThread;
          break;
        }
        // Claimed: its sampler runs now, writing the slot, and is waited for.
        takenBack = true;
        continue;
      }
      const int64_t wait = takenBack ? 1000 : std::min(deadline, watch.nextLook) - now;
      futexWait(&r->wake, seen, wait > 0 ? wait : 0);
    }
    const uint32_t answer = q.answered.load(std::memory_order_acquire);
    if (answer == kNotSentGone) q.result = SuspendResult::NoSuchThread;
    if (answer == kNotSent) q.result = SuspendResult::Refused;
    q.record = nullptr;
  }
  // Every sender is done and every thread has answered or been taken back:
  // nobody reads the relay any more.
  if (relay != nullptr) {
    for (size_t i = 0; i < count; ++i) requests[i].relay = nullptr;
    relay->count.store(0, std::memory_order_relaxed);
    relay->requests = nullptr;
    relay->busy.store(0, std::memory_order_release);
  }
}

bool resumeThread(uint32_t tid) {
  ParkRecord* r = findRecord(tid, kParked);
  if (r == nullptr) return false;
  uint64_t expected = pack(tid, kParked);
  if (!r->word.compare_exchange_strong(expected, pack(tid, kReserved), std::memory_order_acq_rel)) return false;
  r->resume.fetch_add(1, std::memory_order_release);
  futexWakeAll(&r->resume);
  r->word.store(0, std::memory_order_release);
  g_holdRecords.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool isThreadSuspended(uint32_t tid) { return findRecord(tid, kParked) != nullptr; }

bool suspendedThreadContext(uint32_t tid, MachineContext* out) {
  ParkRecord* r = findRecord(tid, kParked);
  if (r == nullptr || out == nullptr) return false;
  std::memcpy(out, &r->context, sizeof(*out));
  return true;
}

int checkedRead(uintptr_t source, void* destination, size_t size) {
  if (size == 0) return 0;
  if (destination == nullptr) return EINVAL;
  if (source + size < source) return EFAULT;
  if (g_useProcessVmReadv.load(std::memory_order_relaxed)) {
    struct iovec local = {destination, size};
    struct iovec remote = {reinterpret_cast<void*>(source), size};
    ssize_t n = process_vm_readv(ownPid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(size)) return 0;
    if (n >= 0) return EFAULT;  // a partial read: part of the range is unmapped
    int e = errno;
    if (e != ENOSYS && e != EPERM) return e;
    // Not permitted here (seccomp, old kernel): use the pipe from now on.
    g_useProcessVmReadv.store(false, std::memory_order_relaxed);
  }
  return pipeRead(source, destination, size);
}

bool memoryRegion(uintptr_t address, MemoryRegion* out) {
  if (out == nullptr) return false;
  bool found = false;
  bool ok = forEachLine("/proc/self/maps", [&](const char* line, size_t len) {
    MemoryRegion r;
    if (!parseMapsLine(line, len, &r)) return true;
    if (r.end <= address) return true;
    *out = r;
    found = true;
    return false;  // the file is sorted: the first region ending above is the one
  });
  return ok && found;
}

std::vector<MemoryRegion> memoryRegions() {
  std::vector<MemoryRegion> out;
  forEachLine("/proc/self/maps", [&](const char* line, size_t len) {
    MemoryRegion r;
    if (parseMapsLine(line, len, &r)) out.push_back(r);
    return true;
  });
  return out;
}

}  // namespace platform
