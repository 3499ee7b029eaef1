#include "foundation/WFLogger.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <vector>
#include <mutex>

#include "foundation/WFConsoleLogger.h"
#include "foundation/WFSafeArrayLogger.h"

namespace {

constexpr long kInFlightPermits = 1000;
constexpr char kLoggingQueueLabel[] = "wrenfall.logging";

// The hub's switches are plain process-wide values, read without a lock.
// `g_gate` folds the level and urgent mode into the one value the hot path
// reads: the current level, or 0 while urgent. Writers (rare) serialise on
// g_switchMutex so the two never disagree.
std::atomic<uint64_t> g_level{WFLogLevelWarning};
std::atomic<uint64_t> g_gate{WFLogLevelWarning};
std::atomic<bool> g_urgent{false};
std::atomic<bool> g_userLog{false};
std::mutex g_switchMutex;

// Set while this thread runs a sink for a delivery.
thread_local bool t_inSink = false;

// A counting semaphore whose uncontended take and return are one atomic
// operation each; only a caller that finds no permit left sleeps on the
// platform semaphore. Taking the platform semaphore's mutex for every message
// made the caller and the logging queue contend on it all the time.
class PermitCounter {
 public:
  explicit PermitCounter(long permits) : count_(permits) {}

  void take() {
    // A negative count is the number of callers asleep (or about to be).
    if (count_.fetch_sub(1, std::memory_order_acquire) > 0) return;
    sleepers_.wait(-1);
  }

  bool tryTake() {
    long c = count_.load(std::memory_order_relaxed);
    while (c > 0) {
      if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Returns `n` permits at once, waking as many sleepers as they serve. A
  // delivery returns a round's permits together: returned one at a time, a
  // caller asleep on a full hub woke for the first, took the next as it came
  // back, and slept again, once every few messages of a flood.
  void give(long n = 1) {
    const long before = count_.fetch_add(n, std::memory_order_release);
    for (long woken = 0; woken < n && woken < -before; ++woken) sleepers_.signal();
  }

 private:
  std::atomic<long> count_;
  platform::DispatchSemaphore sleepers_{0};
};

struct PendingItem;

struct Hub {
  platform::DispatchQueuePtr queue;
  PermitCounter permits{kInFlightPermits};
  // Read and changed only on `queue` (construction aside).
  std::vector<std::shared_ptr<const WFLoggerInfo>> loggers;
  // What callers queued and no delivery has taken yet, newest first. A
  // caller pushes with one compare-and-swap and hands the logging queue a
  // block only when none is on its way (`scheduled`): one wake-up of the
  // logging queue serves every message queued meanwhile, instead of one
  // block (and one sink round trip) per message.
  std::atomic<PendingItem*> pending{nullptr};
  std::atomic<bool> scheduled{false};
};

void storeGateLocked() {
  const bool urgent = g_urgent.load(std::memory_order_relaxed);
  g_gate.store(urgent ? 0 : g_level.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Runs on the logging queue (or during the hub's construction).
void addLoggerNow(Hub& hub, std::shared_ptr<WFLoggerDelegate> logger) {
  if (!logger) return;
  platform::DispatchQueuePtr queue = logger->loggerQueue();
  if (!queue) queue = platform::DispatchQueue::create(logger->loggerName().value_or(""));
  hub.loggers.push_back(WFLoggerInfo::infoWithLogger(
      logger, g_level.load(std::memory_order_relaxed), queue));
  if (logger->respondsToDidAddLogger()) {
    queue->async([logger] {
      try {
        logger->didAddLogger();
      } catch (...) {
      }
    });
  }
}

Hub& hub() {
  // Created once, never destroyed; the in-memory sink is registered before
  // the first message so it records from the very first one.
  static Hub* instance = [] {
    auto* h = new Hub;
    h->queue = platform::DispatchQueue::create(kLoggingQueueLabel);
    h->loggers.reserve(4);
    addLoggerNow(*h, WFSafeArrayLogger::defaultLogger());
    return h;
  }();
  return *instance;
}

// Hands the messages, in order, to one sink on its own queue.
void callSink(const WFLoggerInfo& info, const std::vector<WFLogMessage>& messages) {
  auto run = [&] {
    const bool outer = t_inSink;
    t_inSink = true;
    for (const WFLogMessage& message : messages) {
      try {
        info.logger()->logMessage(message);
      } catch (...) {
        // A failing sink loses this message; the others still get it.
      }
    }
    t_inSink = outer;
  };
  const auto& queue = info.loggerQueue();
  // A sink that runs on the logging queue itself would deadlock a sync.
  if (!queue || queue->isCurrent()) {
    run();
    return;
  }
  try {
    queue->sync(run);
  } catch (...) {
  }
}

// What the caller hands to the logging queue: its origin and copies of its
// texts, in one allocation. The message object itself (texts, derived names,
// local time) is built on the logging queue, so the caller pays for one
// allocation and a copy, and the allocations of the message are made and
// freed by one thread.
// One entry of the hub's queue: a message (below) or a change of the sink
// list, which takes effect between the messages queued before it and those
// queued after it.
struct PendingItem {
  PendingItem* next = nullptr;
  std::function<void()>* change = nullptr;
};

struct PendingMessage : PendingItem {
  WFLogOrigin origin;
  uint64_t level = 0;
  uint64_t line = 0;
  size_t messageLength = 0;
  size_t fileLength = 0;
  size_t functionLength = 0;
  size_t tagLength = 0;
  bool hasFile = false;
  bool hasFunction = false;
  bool hasTag = false;
  // Followed by the message, file, function and tag texts, each ended by a
  // NUL (the message and the tag may hold NULs of their own).

  char* texts() { return reinterpret_cast<char*>(this + 1); }
  const char* message() { return texts(); }
  const char* file() { return hasFile ? message() + messageLength + 1 : nullptr; }
  const char* function() {
    return hasFunction ? texts() + messageLength + 1 + fileLength + 1 : nullptr;
  }
  const char* tag() { return texts() + messageLength + 1 + fileLength + 1 + functionLength + 1; }

  static PendingMessage* make(const std::string& message, uint64_t level, const char* file,
                              const char* function, uint64_t line,
                              const std::optional<std::string>& tag) {
    const size_t fileLength = file ? std::strlen(file) : 0;
    const size_t functionLength = function ? std::strlen(function) : 0;
    const size_t tagLength = tag ? tag->size() : 0;
    const size_t size = sizeof(PendingMessage) + message.size() + fileLength + functionLength +
                        tagLength + 4;
    auto* p = new (::operator new(size)) PendingMessage;
    p->origin = WFLogOrigin::current();
    p->level = level;
    p->line = line;
    p->messageLength = message.size();
    p->fileLength = fileLength;
    p->functionLength = functionLength;
    p->tagLength = tagLength;
    p->hasFile = file != nullptr;
    p->hasFunction = function != nullptr;
    p->hasTag = tag.has_value();
    char* out = p->texts();
    auto put = [&out](const char* text, size_t length) {
      if (length > 0) std::memcpy(out, text, length);
      out[length] = '\0';
      out += length + 1;
    };
    put(message.data(), message.size());
    put(file, fileLength);
    put(function, functionLength);
    put(tag ? tag->data() : nullptr, tagLength);
    return p;
  }

  static void destroy(PendingMessage* p) {
    p->~PendingMessage();
    ::operator delete(p);
  }
};

struct PendingDeleter {
  void operator()(PendingMessage* p) const { PendingMessage::destroy(p); }
};

void destroyItem(PendingItem* item) {
  if (item->change != nullptr) {
    delete item->change;
    delete item;
  } else {
    PendingMessage::destroy(static_cast<PendingMessage*>(item));
  }
}

// At most this many messages are handed to the sinks in one round; their
// permits come back when the round ends.
constexpr size_t kRoundLength = 500;

// Delivers one round of messages to every sink, then returns each
// message's permit, exactly once, whether or not it was still loggable and
// whatever the sinks did.
void deliverRound(Hub& h, std::vector<PendingMessage*>& round) {
  if (round.empty()) return;
  try {
    std::vector<WFLogMessage> messages;
    messages.reserve(round.size());
    for (PendingMessage* pending : round) {
      // Urgent mode may have come on since the message was queued.
      if (!WFLogger::isLoggable(pending->level)) continue;
      std::optional<std::string> tag;
      if (pending->hasTag) tag.emplace(pending->tag(), pending->tagLength);
      messages.emplace_back(std::string(pending->message(), pending->messageLength), pending->level,
                            pending->file(), pending->function(), pending->line, std::move(tag), pending->origin);
    }
    if (!messages.empty()) {
      for (const auto& info : h.loggers) callSink(*info, messages);
    }
  } catch (...) {
    // Out of memory: the round is lost.
  }
  for (PendingMessage* pending : round) PendingMessage::destroy(pending);
  h.permits.give(static_cast<long>(round.size()));
  round.clear();
}

// How long a delivery that has emptied the list waits for more before it
// ends. Until it ends, a caller queues with one compare-and-swap; once it
// has, the next caller schedules a delivery, which wakes the logging thread:
// a futex call on the caller's thread, after which the woken thread often
// takes the caller's processor. A stream of log calls paid that again and
// again, whenever the delivery caught up with it.
constexpr auto kLingerTime = std::chrono::microseconds(100);

// True when something was queued within kLingerTime; the logging thread
// yields its processor meanwhile.
bool moreWithinLinger(Hub& h) {
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  do {
    if (h.pending.load(std::memory_order_acquire) != nullptr) return true;
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  return h.pending.load(std::memory_order_acquire) != nullptr;
}

// Runs on the logging queue: takes everything queued, oldest first, until
// nothing is left.
void deliverPending() {
  Hub& h = hub();
  std::vector<PendingMessage*> round;
  try {
    round.reserve(kRoundLength);
  } catch (...) {
  }
  for (;;) {
    PendingItem* newestFirst = h.pending.exchange(nullptr);
    if (newestFirst == nullptr) {
      if (moreWithinLinger(h)) continue;
      h.scheduled.store(false);
      // A caller that pushed after the exchange saw `scheduled` still set
      // and handed over no block: this one takes its message.
      if (h.pending.load() == nullptr || h.scheduled.exchange(true)) return;
      continue;
    }
    PendingItem* item = nullptr;
    while (newestFirst != nullptr) {
      PendingItem* next = newestFirst->next;
      newestFirst->next = item;
      item = newestFirst;
      newestFirst = next;
    }
    while (item != nullptr) {
      PendingItem* next = item->next;
      if (item->change != nullptr) {
        deliverRound(h, round);
        try {
          (*item->change)();
        } catch (...) {
        }
        destroyItem(item);
      } else {
        try {
          round.push_back(static_cast<PendingMessage*>(item));
        } catch (...) {
          // Out of memory: this message is lost, its permit comes back.
          destroyItem(item);
          h.permits.give();
        }
        if (round.size() >= kRoundLength) deliverRound(h, round);
      }
      item = next;
    }
    deliverRound(h, round);
  }
}

// Queues the item and makes sure a delivery will take it.
void push(Hub& h, PendingItem* item) {
  PendingItem* head = h.pending.load(std::memory_order_relaxed);
  do {
    item->next = head;
  } while (!h.pending.compare_exchange_weak(head, item));
  if (!h.scheduled.exchange(true)) {
    try {
      h.queue->async([] { deliverPending(); });
    } catch (...) {
      // The item waits for the next caller's delivery.
      h.scheduled.store(false);
    }
  }
}

// A change of the sink list, in line with the messages around it.
void queueChange(std::function<void()> change) {
  auto* item = new PendingItem;
  try {
    item->change = new std::function<void()>(std::move(change));
  } catch (...) {
    delete item;
    throw;
  }
  push(hub(), item);
}

void enqueue(std::unique_ptr<PendingMessage, PendingDeleter> pending) {
  if (!WFLogger::isLoggable(pending->level)) return;
  Hub& h = hub();
  if (t_inSink || h.queue->isCurrent()) {
    // Only deliveries return permits, and this thread is part of one: waiting
    // for a permit here could wait forever, so a full hub drops the message.
    if (!h.permits.tryTake()) return;
  } else {
    h.permits.take();
  }
  // The delivery owns the record from here on; nothing below throws.
  push(h, pending.release());
}

}  // namespace

WFLoggerInfo::WFLoggerInfo(std::shared_ptr<WFLoggerDelegate> logger, uint64_t level,
                           platform::DispatchQueuePtr queue)
    : logger_(std::move(logger)), level_(level), loggerQueue_(std::move(queue)) {}

std::shared_ptr<const WFLoggerInfo> WFLoggerInfo::infoWithLogger(
    std::shared_ptr<WFLoggerDelegate> logger, uint64_t level, platform::DispatchQueuePtr queue) {
  return std::shared_ptr<const WFLoggerInfo>(
      new WFLoggerInfo(std::move(logger), level, std::move(queue)));
}

bool WFLogger::isLoggable(uint64_t level) {
  if (level == WFLogLevelSDK) return true;
  const uint64_t gate = g_gate.load(std::memory_order_relaxed);
  return gate != 0 && gate >= level;
}

void WFLogger::log(const std::optional<std::string>& message, uint64_t level, const char* file,
                   const char* function, uint64_t line, const std::optional<std::string>& tag) {
  if (!message || !isLoggable(level)) return;
  try {
    enqueue(std::unique_ptr<PendingMessage, PendingDeleter>(
        PendingMessage::make(*message, level, file, function, line, tag)));
  } catch (...) {
    // Out of memory or no logging thread: the message is lost, the caller
    // goes on.
  }
}

std::optional<std::string> WFLogger::logs() {
  if (!g_userLog.load(std::memory_order_relaxed)) return std::nullopt;
  try {
    return WFSafeArrayLogger::defaultLogger()->logs();
  } catch (...) {
    return std::string();
  }
}

void WFLogger::initLogger(uint64_t level, bool printStdout) {
  {
    std::lock_guard g(g_switchMutex);
    g_level.store(level, std::memory_order_relaxed);
    storeGateLocked();
  }
  try {
    queueChange([level, printStdout] {
      try {
        Hub& h = hub();
        // Removed sinks are not told (no willRemoveLogger), as before.
        h.loggers.clear();
        if (level == 0) return;
        addLoggerNow(h, WFSafeArrayLogger::defaultLogger());
        if (printStdout) addLoggerNow(h, WFConsoleLogger::defaultLogger());
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void WFLogger::setLogUrgentMode(bool urgent) {
  std::lock_guard g(g_switchMutex);
  g_urgent.store(urgent, std::memory_order_relaxed);
  storeGateLocked();
}

bool WFLogger::isLogUrgentMode() { return g_urgent.load(std::memory_order_relaxed); }

void WFLogger::setUserLogActivied(bool activated) {
  g_userLog.store(activated, std::memory_order_relaxed);
}

bool WFLogger::isLogUserActivied() { return g_userLog.load(std::memory_order_relaxed); }

uint64_t WFLogger::currentLevel() { return g_level.load(std::memory_order_relaxed); }

void WFLogger::addLogger(std::shared_ptr<WFLoggerDelegate> logger) {
  if (!logger) return;
  try {
    queueChange([logger = std::move(logger)]() mutable {
      try {
        addLoggerNow(hub(), std::move(logger));
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

void WFLogger::removeAllLoggers() {
  try {
    queueChange([] { hub().loggers.clear(); });
  } catch (...) {
  }
}

std::vector<std::shared_ptr<const WFLoggerInfo>> WFLogger::allLoggers() {
  try {
    Hub& h = hub();
    // A sink runs while the logging queue waits for it inside a delivery, so
    // the list cannot change under it, and a sync would wait forever.
    if (t_inSink || h.queue->isCurrent()) return h.loggers;
    std::vector<std::shared_ptr<const WFLoggerInfo>> copy;
    h.queue->sync([&] { copy = hub().loggers; });
    return copy;
  } catch (...) {
    return {};
  }
}

void WFLogger::waitForDeliveriesForTesting() {
  try {
    Hub& h = hub();
    if (!h.queue->isCurrent()) h.queue->sync([] {});
  } catch (...) {
  }
}

void WFLogger::resetForTesting() {
  waitForDeliveriesForTesting();
  {
    std::lock_guard g(g_switchMutex);
    g_level.store(WFLogLevelWarning, std::memory_order_relaxed);
    g_urgent.store(false, std::memory_order_relaxed);
    storeGateLocked();
  }
  g_userLog.store(false, std::memory_order_relaxed);
  try {
    hub().queue->sync([] {
      Hub& h = hub();
      h.loggers.clear();
      addLoggerNow(h, WFSafeArrayLogger::defaultLogger());
    });
  } catch (...) {
  }
  WFSafeArrayLogger::defaultLogger()->resetForTesting();
}

namespace {

uint64_t levelFromIndex(uint64_t index) {
  static constexpr uint64_t kLevels[] = {0, WFLogLevelError, WFLogLevelWarning,
                                         WFLogLevelInfo, WFLogLevelDebug, WFLogLevelVerbose};
  constexpr uint64_t kLast = sizeof kLevels / sizeof kLevels[0] - 1;
  return kLevels[index > kLast ? kLast : index];
}

std::atomic<WFPublicLogEntry> g_publicLogEntry{nullptr};

}  // namespace

void WFSetPublicLogEntry(WFPublicLogEntry entry) { g_publicLogEntry.store(entry); }

void WFLogv(uint64_t levelIndex, const char* format, va_list args) {
  if (levelIndex == 0 || format == nullptr) return;
  WFLogger::setUserLogActivied(true);
  // Formatting is the costly part; skip it for a message that would be
  // dropped (the public entry would drop it for the same reason).
  if (!WFLogger::isLoggable(levelFromIndex(levelIndex))) return;
  try {
    va_list sizing;
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length < 0) return;
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    if (WFPublicLogEntry entry = g_publicLogEntry.load()) {
      entry(levelIndex, text);
    } else {
      WFLogger::log(text, levelFromIndex(levelIndex), nullptr, nullptr, 0, std::nullopt);
    }
  } catch (...) {
  }
}

void WFLog(uint64_t levelIndex, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WFLogv(levelIndex, format, args);
  va_end(args);
}
