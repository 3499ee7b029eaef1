#include "crash/signal_safe/WFCrashStageOne.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "crash/signal_safe/WFCrashReserve.h"
#include "crash/signal_safe/WFCrashTimeSwitches.h"
#include "crash/signal_safe/WFCrashTimeValues.h"
#include "crash/signal_safe/WFCrashWatchdogArm.h"
#include "crash/signal_safe/WFTextBacktraceDump.h"
#include "foundation/WFSDKConfig.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteWriter.h"

namespace {

std::atomic<uint32_t> g_claimingThread{0};
std::atomic<const WFSDKConfig*> g_config{nullptr};
std::atomic<WFCrashStageOneTextWriter> g_textWriter{nullptr};
std::atomic<int> g_markFd{-1};
std::atomic<bool> g_markWritten{false};
// Filled by the claiming crash only, before it is published.
WFCrashStageOneScene g_scene;
std::atomic<bool> g_sceneReady{false};

// Tickets of crashes between their first and second stage, by thread; a
// crash inside the second stage on the same thread stacks a newer one.
constexpr int kTicketSlots = 32;
struct TicketSlot {
  std::atomic<uint32_t> thread{0};
  uint64_t order = 0;
  WFCrashStageOneTicket ticket;
};
TicketSlot g_tickets[kTicketSlots];
std::atomic<uint64_t> g_ticketOrder{0};

void keepTicket(const WFCrashStageOneTicket& ticket) {
  for (TicketSlot& slot : g_tickets) {
    uint32_t free = 0;
    if (slot.thread.compare_exchange_strong(free, ticket.thread)) {
      slot.ticket = ticket;
      slot.order = g_ticketOrder.fetch_add(1) + 1;
      return;
    }
  }
}

TicketSlot* latestTicket(uint32_t thread) {
  TicketSlot* latest = nullptr;
  for (TicketSlot& slot : g_tickets) {
    if (slot.thread.load() == thread && (latest == nullptr || slot.order > latest->order)) latest = &slot;
  }
  return latest;
}

// Crash-handler nesting by thread: a thread's slot is taken at its first
// entry and given back when it leaves the last one.
constexpr int kDepthSlots = 64;
struct DepthSlot {
  std::atomic<uint32_t> thread{0};
  std::atomic<int> depth{0};
};
DepthSlot g_depths[kDepthSlots];

uint32_t currentThread() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void keepScene(const WFCrashStageOneTicket& ticket, int32_t signo, const siginfo_t* info, const void* context) {
  g_scene.thread = ticket.thread;
  g_scene.signo = signo > 0 ? signo : -1;
  g_scene.hasInfo = signo > 0 && info != nullptr;
  g_scene.code = g_scene.hasInfo ? info->si_code : 0;
  g_scene.faultAddress = g_scene.hasInfo ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  g_scene.hasContext = signo > 0 && context != nullptr;
  platform::machineContextFromUcontext(g_scene.hasContext ? context : nullptr, &g_scene.context);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  g_scene.timeMs = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  g_scene.recordsWritten.store(false);
  g_sceneReady.store(true, std::memory_order_release);
}

void writeMark() {
  const int fd = g_markFd.load();
  if (fd < 0 || g_markWritten.exchange(true)) return;
  // The descriptor was opened at offset 0 and is written once.
  ssize_t ignored = ::write(fd, kWFCrashMarkText, sizeof kWFCrashMarkText - 1);
  (void)ignored;
}

}  // namespace

void WFCrashStageOneSetConfig(const WFSDKConfig* config) { g_config.store(config); }
const WFSDKConfig* WFCrashStageOneConfig() { return g_config.load(); }

int64_t WFCrashStageOneWaitSeconds() {
  const WFSDKConfig* config = g_config.load();
  if (config == nullptr) return 0;
  return config->uploadUserAttchmeentFileEnabled() ? config->zmoUploadTimeout() : config->crashProcessTimeout();
}

int64_t WFCrashStageOneWatchdogSeconds() {
  // The second stage's wait of other crashing threads (T + 3 rounds, the
  // send's wait T and its abort timer's 3 s within it) plus the watchdog's
  // margin.
  const int64_t waitSeconds = WFCrashStageOneWaitSeconds();
  return WFCrashWatchdogSecondsForWait(waitSeconds + 3 > 0 ? waitSeconds + 3 : 0);
}

void WFCrashStageOneSetTextBacktraceWriter(WFCrashStageOneTextWriter writer) { g_textWriter.store(writer); }
void WFCrashStageOneSetMarkDescriptor(int fd) { g_markFd.store(fd); }
int WFCrashStageOneMarkDescriptor() { return g_markFd.load(); }
uint32_t WFCrashStageOneClaimingThread() { return g_claimingThread.load(); }

const WFCrashStageOneScene* WFCrashStageOneClaimedScene() {
  return g_sceneReady.load(std::memory_order_acquire) ? &g_scene : nullptr;
}

void WFCrashStageOneReset() {
  g_sceneReady.store(false);
  g_claimingThread.store(0);
  g_markWritten.store(false);
}

WFCrashStageOneTicket WFCrashStageOneEnter(int32_t signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  WFCrashStageOneTicket ticket;
  ticket.thread = currentThread();
  uint32_t expected = 0;
  ticket.claimed = g_claimingThread.compare_exchange_strong(expected, ticket.thread);
  if (ticket.claimed) {
    keepScene(ticket, signo, info, context);
    // Before anything of the crash path opens a file: a game that used up
    // its descriptors leaves only these.
    WFCrashReserveRelease();
  }

  if (WFCrashInForkedChild()) {
    // No wait of other crashing threads, no second stage: the margin alone.
    ticket.forkedChild = true;
    WFCrashWatchdogArm(signo > 0 ? signo : -1, WFCrashWatchdogSecondsForWait(0));
    ticket.armed = true;
    keepTicket(ticket);
    wf_write_forked_child_backtrace(signo, info, context);
    errno = savedErrno;
    return ticket;
  }

  WFCrashWatchdogArm(signo > 0 ? signo : -1, WFCrashStageOneWatchdogSeconds());
  ticket.armed = true;

  writeMark();
  keepTicket(ticket);

  if (signo > 0 && g_wf_malloc_block_mmap_dump_enable.load()) {
    if (WFCrashStageOneTextWriter writer = g_textWriter.load()) writer(signo, info, context);
  }
  errno = savedErrno;
  return ticket;
}

void WFCrashStageOneWriteRecords(WFCrashStageOneTicket* ticket, const char* entryLine) {
  const WFSDKConfig* config = g_config.load();
  // A forked child's crash-record file is its parent's mapping.
  if (ticket == nullptr || ticket->forkedChild || config == nullptr || !config->mmapEnabled()) return;
  const int savedErrno = errno;
  tessellite::TesselLiteWriter* writer = WFTesselLiteUtlity::crashTimeWriter();
  if (writer != nullptr && *writer) {
    if (entryLine != nullptr) writer->write(WFTesselLiteKeyHandlerInfo, entryLine);
    if (ticket->claimed && !ticket->headWritten) {
      ticket->headWritten = WFCrashTimeValuesWrite(*writer);
      if (ticket->headWritten && g_sceneReady.load(std::memory_order_acquire)) g_scene.recordsWritten.store(true);
    }
    // Record 99's flush comes after the first records: what is in the
    // mapping already outlives the process, and a flush to a journalling
    // disk takes milliseconds that would hold the first records back.
    if (entryLine != nullptr) writer->sync();
  }
  WFCrashStageOneUpdateTicket(*ticket);
  errno = savedErrno;
}

bool WFCrashStageOnePeekTicket(WFCrashStageOneTicket* out) {
  TicketSlot* slot = latestTicket(currentThread());
  if (slot == nullptr || out == nullptr) return false;
  *out = slot->ticket;
  return true;
}

bool WFCrashStageOneTakeTicket(WFCrashStageOneTicket* out) {
  TicketSlot* slot = latestTicket(currentThread());
  if (slot == nullptr || out == nullptr) return false;
  *out = slot->ticket;
  slot->thread.store(0);
  return true;
}

void WFCrashStageOneUpdateTicket(const WFCrashStageOneTicket& ticket) {
  if (TicketSlot* slot = latestTicket(ticket.thread)) slot->ticket = ticket;
}

int WFCrashHandlerDepthEnter() {
  const uint32_t self = currentThread();
  // Only this thread writes its own slot's depth; the thread id is taken
  // with one exchange.
  for (DepthSlot& slot : g_depths) {
    if (slot.thread.load() == self) return slot.depth.fetch_add(1) + 1;
  }
  for (DepthSlot& slot : g_depths) {
    uint32_t free = 0;
    if (slot.thread.compare_exchange_strong(free, self)) {
      slot.depth.store(1);
      return 1;
    }
  }
  return 1;
}

void WFCrashHandlerDepthLeave() {
  const uint32_t self = currentThread();
  for (DepthSlot& slot : g_depths) {
    if (slot.thread.load() != self) continue;
    if (slot.depth.fetch_sub(1) <= 1) {
      slot.depth.store(0);
      slot.thread.store(0);
    }
    return;
  }
}

void WFCrashSignalEntryLine(int32_t signo, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  const tessellite::RawNumber number(static_cast<int64_t>(signo));
  const char* pieces[] = {"[Wrenfall] signal(", number.c_str(), ") raised."};
  size_t at = 0;
  for (const char* piece : pieces) {
    for (const char* c = piece; *c != '\0' && at + 1 < size; ++c) out[at++] = *c;
  }
  out[at] = '\0';
}

void WFCrashStageOneLeave(const WFCrashStageOneTicket& ticket) {
  if (ticket.armed) WFCrashWatchdogDisarm();
}
