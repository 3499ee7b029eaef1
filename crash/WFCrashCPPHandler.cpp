#include "crash/WFCrashCPPHandler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "crash/WFCrashHandlerCallback.h"
#include "crash/WFCrashReporter.h"
#include "crash/WFCrashWatchdog.h"
#include "crash/signal_safe/WFCrashStageOne.h"
#include "foundation/WFConstants.h"
#include "foundation/WFTesselLiteUtlity.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "platform/console.h"
#include "platform/exception.h"
#include "platform/threads.h"

extern "C" {
const char WFUncaughtExceptionCallStackSymbol[] = "kUncaughtExceptionCallStackSymbol";
const char WFUncaughtExceptionCallStackReturnAddress[] = "kUncaughtExceptionCallStackReturnAddress";
}

namespace {

constexpr int kMaxThrowFrames = 128;
constexpr size_t kReasonSize = 1000;

using CxaThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

// The stack of the latest throw the hook saw on a thread. Allocated
// zero-filled on the thread's first recorded throw, released with the C
// allocator when the thread ends.
struct ThrowRecord {
  void* thrown;
  const std::type_info* type;
  uint64_t frames[kMaxThrowFrames];
  int32_t count;
};
static_assert(sizeof(void*) == sizeof(uint64_t), "backtrace fills the frames in place");

// WFCrashCPPExceptionHandlingLock: serialises install, uninstall and the
// terminate path. Bounded: a terminate inside the callback on the same thread
// must not hang the process.
std::atomic_flag WFCrashCPPExceptionHandlingLock = ATOMIC_FLAG_INIT;

void lockHandling() {
  for (int i = 0; WFCrashCPPExceptionHandlingLock.test_and_set(std::memory_order_acquire); ++i) {
    if (i > 2000000) return;
    sched_yield();
  }
}

void unlockHandling() { WFCrashCPPExceptionHandlingLock.clear(std::memory_order_release); }

std::atomic<int32_t> g_wfCPPInstalled{0};
std::atomic<std::terminate_handler> g_originalCPPTerminateHandler{nullptr};
std::atomic<WFCXXExceptionCallback> WFCXXHandler{nullptr};

pthread_key_t WFCrashCPPExceptionInfoTSDKey;
std::atomic<bool> g_keyCreated{false};

void createKeyOnce() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    if (pthread_key_create(&WFCrashCPPExceptionInfoTSDKey, &std::free) == 0) g_keyCreated.store(true);
  });
}

// The C++ runtime's own throw entry, found once.
CxaThrowFunction nextCxaThrow() {
  static CxaThrowFunction next = [] {
    auto self = reinterpret_cast<CxaThrowFunction>(&__cxa_throw);
    auto fn = reinterpret_cast<CxaThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (fn == nullptr || fn == self) {
      // Opened with dlopen in a scope where "next" finds nothing: ask the C++
      // runtime that is loaded already.
      if (void* lib = ::dlopen("libstdc++.so.6", RTLD_NOLOAD | RTLD_LAZY)) {
        fn = reinterpret_cast<CxaThrowFunction>(::dlsym(lib, "__cxa_throw"));
      }
    }
    return fn == self ? nullptr : fn;
  }();
  return next;
}

// True for the platform's exception type and types derived from it (single
// inheritance, as the platform's classes use).
bool isPlatformExceptionType(const std::type_info* type) {
  for (int depth = 0; type != nullptr && depth < 64; ++depth) {
    if (*type == typeid(platform::Exception)) return true;
    auto* derived = dynamic_cast<const abi::__si_class_type_info*>(type);
    type = derived != nullptr ? derived->__base_type : nullptr;
  }
  return false;
}

// Copies the text a thrown char* points at into `out` (cut to its size),
// reading page by page through checked reads: the pointer comes from the
// game's throw and may be dangling or lack its terminating zero, and a fault
// here would lose the report. What lies before an unreadable page is kept.
void copyThrownText(const char* text, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (text == nullptr) {
    std::snprintf(out, size, "(null)");
    return;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const uintptr_t pageSize = page > 0 ? static_cast<uintptr_t>(page) : 4096;
  uintptr_t from = reinterpret_cast<uintptr_t>(text);
  size_t used = 0;
  while (used + 1 < size) {
    const size_t toPageEnd = static_cast<size_t>(pageSize - (from % pageSize));
    const size_t chunk = std::min(toPageEnd, size - 1 - used);
    if (platform::checkedRead(from, out + used, chunk) != 0) break;
    const void* zero = std::memchr(out + used, '\0', chunk);
    if (zero != nullptr) return;
    used += chunk;
    from += chunk;
  }
  out[used] = '\0';
}

std::string demangle(const char* mangled) {
  if (mangled == nullptr) return std::string();
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && text != nullptr ? std::string(text) : std::string(mangled);
  std::free(text);
  return out;
}

// The thrown object of an exception_ptr (libstdc++ keeps only that pointer),
// which is what __cxa_throw received for it.
void* thrownObject(const std::exception_ptr& p) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*), "libstdc++ exception_ptr layout");
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

// Moves the frames from `caller` (the return address into the function
// that called the capturing one) to the front and returns how many remain.
// The frames above it are the capture's own; their number differs between
// builds (a sanitizer's interceptor adds one), hence the search. Without a
// match, the first frame alone is dropped.
int fromCaller(uint64_t* frames, int count, void* caller) {
  int start = 0;
  while (start < count && frames[start] != reinterpret_cast<uint64_t>(caller)) ++start;
  if (start == count) start = count > 0 ? 1 : 0;
  std::memmove(frames, frames + start, sizeof(uint64_t) * static_cast<size_t>(count - start));
  return count - start;
}

// What the previous terminate handler still has to do: only end the process
// (this handler reported the exception, or there is none: the abort's
// signal reports it), or run a whole crash handling and its report's send
// (the platform's exception, which its terminate path hands to its
// uncaught-exception handler).
enum class HandOff { kEndOnly, kWholeHandling };

[[noreturn]] void callPreviousTerminate(HandOff handOff) {
  // A terminate handler never returns, yet one may hang: the C++ runtime's
  // own prints the exception to stderr, which blocks for good on a pipe that
  // nobody reads. The watchdog bounds the hand-off as it bounds our handling:
  // a whole handling gets the bound every crash's handling has (its first
  // stage finds the watchdog armed and keeps this deadline).
  const int64_t seconds =
      handOff == HandOff::kWholeHandling ? WFCrashStageOneWatchdogSeconds() : WFCrashWatchdogSecondsForWait(0);
  WFCrashWatchdogArm(SIGABRT, seconds);
  std::terminate_handler previous = g_originalCPPTerminateHandler.load();
  if (previous != nullptr && previous != &WFCPPExceptionTerminate) previous();
  std::abort();
}

}  // namespace

// The exported replacement of the C++ runtime's throw entry. The compiler's
// own declaration of it takes the type information as void*.
extern "C" __attribute__((visibility("default"))) void __cxa_throw(void* thrown, void* typeInfo,
                                                                   void (*destructor)(void*)) {
  auto* type = static_cast<std::type_info*>(typeInfo);
  CxaThrowFunction next = nextCxaThrow();
  if (g_wfCPPInstalled.load(std::memory_order_relaxed) != 0 && g_keyCreated.load(std::memory_order_acquire) &&
      !isPlatformExceptionType(type)) {
    auto* record = static_cast<ThrowRecord*>(pthread_getspecific(WFCrashCPPExceptionInfoTSDKey));
    if (record == nullptr) {
      record = static_cast<ThrowRecord*>(std::calloc(1, sizeof(ThrowRecord)));
      if (record != nullptr && pthread_setspecific(WFCrashCPPExceptionInfoTSDKey, record) != 0) {
        std::free(record);
        record = nullptr;
      }
    }
    if (record != nullptr) {
      record->thrown = thrown;
      record->type = type;
      int n = backtrace(reinterpret_cast<void**>(record->frames), kMaxThrowFrames);
      record->count = fromCaller(record->frames, n, __builtin_return_address(0));
    }
  }
  if (next == nullptr) std::abort();
  next(thrown, type, destructor);
  __builtin_unreachable();
}

extern "C" bool wf_installCPPExceptionHandler(WFCXXExceptionCallback callback) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] Willl instal C++ exception handler.");
  createKeyOnce();
  // Resolved now, so that the first throw after install does not look it up.
  nextCxaThrow();
  lockHandling();
  if (g_wfCPPInstalled.load() == 0) {
    std::terminate_handler previous = std::set_terminate(&WFCPPExceptionTerminate);
    if (previous != &WFCPPExceptionTerminate) g_originalCPPTerminateHandler.store(previous);
    WFCXXHandler.store(callback);
    g_wfCPPInstalled.store(1);
  } else if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] C++ exception handler instal success");
  }
  unlockHandling();
  return true;
}

extern "C" bool wf_uninstallCPPExceptionHandler(void) {
  if (WFConstants::isDebugLogEnabled()) platform::NSLog("[Wrenfall][Debug] Will uninstal C++ exception handler.");
  lockHandling();
  if (g_wfCPPInstalled.load() != 0) {
    std::set_terminate(g_originalCPPTerminateHandler.load());
    WFCXXHandler.store(nullptr);
  } else if (WFConstants::isDebugLogEnabled()) {
    platform::NSLog("[Wrenfall][Debug] C++ exception handler has uninstal success");
  }
  g_wfCPPInstalled.store(0);
  unlockHandling();
  return true;
}

void WFCPPExceptionTerminate() {
  std::exception_ptr current = std::current_exception();
  // The first stage of the crash path, before any text is built: only an
  // exception this handler reports claims the crash (a terminate without one
  // ends in the abort's signal, which claims it then).
  // The platform's own exception is reported by its uncaught-exception
  // handler, which runs the first stage itself.
  if (current && WFCXXHandler.load() != nullptr && !isPlatformExceptionType(abi::__cxa_current_exception_type())) {
    (void)WFCrashStageOneEnter(-1, nullptr, nullptr);
  }
  // Raw, as the signal handler's first line: nothing here may wait on the
  // console or the system-log capture before the records are written.
  if (WFConstants::isDebugLogEnabled()) tessellite::rawLogLine({"[Wrenfall][Debug] C++ exception raised."});
  lockHandling();
  if (!current) {
    unlockHandling();
    callPreviousTerminate(HandOff::kEndOnly);
  }

  WFCPPExceptionInfo info;
  info.exception = &current;
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = demangle(type != nullptr ? type->name() : nullptr);

  // The recorded throw counts only when it is this exception: a thread's
  // latest seen throw may have been caught long ago, and the one terminating
  // now may come from code bound to another throw entry. Object and type
  // both: a caught exception's memory is often reused for the next one.
  // (A later exception of the same type in the same memory still passes.)
  uint64_t ownFrames[kMaxThrowFrames];
  auto* record = g_keyCreated.load() ? static_cast<ThrowRecord*>(pthread_getspecific(WFCrashCPPExceptionInfoTSDKey))
                                     : nullptr;
  if (record != nullptr && record->count > 0 && record->thrown == thrownObject(current) && type != nullptr &&
      record->type != nullptr && *record->type == *type) {
    info.frames = record->frames;
    info.frameCount = record->count;
  } else {
    int n = backtrace(reinterpret_cast<void**>(ownFrames), kMaxThrowFrames);
    info.frames = ownFrames;
    info.frameCount = fromCaller(ownFrames, n, __builtin_return_address(0));
  }

  char reason[kReasonSize];
  reason[0] = '\0';
  bool hasReason = true;
  try {
    std::rethrow_exception(current);
  } catch (const platform::Exception&) {
    // The platform's own exception: its uncaught-exception path reports it,
    // behind the previous terminate handler.
    unlockHandling();
    callPreviousTerminate(HandOff::kWholeHandling);
  } catch (const std::exception& e) {
    std::snprintf(reason, sizeof reason, "%s", e.what());
  } catch (const std::exception* e) {
    std::snprintf(reason, sizeof reason, "%s", e != nullptr ? e->what() : "(null)");
  } catch (char v) {
    name = "char";
    std::snprintf(reason, sizeof reason, "%d", static_cast<int>(static_cast<signed char>(v)));
  } catch (short v) {
    name = "short";
    std::snprintf(reason, sizeof reason, "%d", v);
  } catch (int v) {
    name = "int";
    std::snprintf(reason, sizeof reason, "%d", v);
  } catch (long v) {
    name = "long";
    std::snprintf(reason, sizeof reason, "%ld", v);
  } catch (long long v) {
    name = "long long";
    std::snprintf(reason, sizeof reason, "%lld", v);
  } catch (unsigned char v) {
    name = "unsigned char";
    std::snprintf(reason, sizeof reason, "%u", static_cast<unsigned>(v));
  } catch (unsigned short v) {
    name = "unsigned short";
    std::snprintf(reason, sizeof reason, "%u", static_cast<unsigned>(v));
  } catch (unsigned int v) {
    name = "unsigned int";
    std::snprintf(reason, sizeof reason, "%u", v);
  } catch (unsigned long v) {
    name = "unsigned long";
    std::snprintf(reason, sizeof reason, "%lu", v);
  } catch (unsigned long long v) {
    name = "unsigned long long";
    std::snprintf(reason, sizeof reason, "%llu", v);
  } catch (float v) {
    name = "float";
    std::snprintf(reason, sizeof reason, "%f", static_cast<double>(v));
  } catch (double v) {
    name = "double";
    std::snprintf(reason, sizeof reason, "%f", v);
  } catch (long double v) {
    name = "long double";
    std::snprintf(reason, sizeof reason, "%Lf", v);
  } catch (char* v) {
    name = "char*";
    copyThrownText(v, reason, sizeof reason);
  } catch (...) {
    hasReason = false;
  }

  info.name = name.c_str();
  info.reason = hasReason ? reason : nullptr;
  if (WFCXXExceptionCallback callback = WFCXXHandler.load()) {
    try {
      callback(&info);
    } catch (...) {
    }
  }
  unlockHandling();
  callPreviousTerminate(HandOff::kEndOnly);
}

void WFCPPEexceptionHandler(const WFCPPExceptionInfo* info) {
  if (info == nullptr) {
    unlockHandling();
    return;
  }
  WFCrashStageOneTicket ticket;
  const bool hasTicket = WFCrashStageOnePeekTicket(&ticket);
  // A forked child's first stage was all of its handling: what follows
  // here takes locks (the symbol tables', the loader's) that a thread which
  // exists only in the parent may have held at the fork.
  if (hasTicket && ticket.forkedChild) {
    unlockHandling();
    return;
  }
  const std::string name = info->name != nullptr ? info->name : "(null)";
  const std::string reason = info->reason != nullptr ? info->reason : "(null)";
  std::optional<platform::Exception> exception;
  try {
    const std::string line = "C++ Exception, name:" + name + ", reason:" + reason;
    if (hasTicket) {
      WFCrashStageOneWriteRecords(&ticket, line.c_str());
    } else {
      WFTesselLiteUtlity::writeBeginInCrashHandlerWithInfo(line.c_str());
    }

    WFValue addresses = WFValue::array();
    WFValue symbols = WFValue::array();
    if (info->frames != nullptr && info->frameCount > 0) {
      std::vector<uintptr_t> input(info->frames, info->frames + info->frameCount);
      for (uintptr_t a : input) addresses.push_back(static_cast<uint64_t>(a));
      // The SDK's frame lines (index, module, address, symbol) rather than
      // the C library's "path(symbol) [address]": the module exclude filter
      // looks for the module between blanks.
      if (auto frames = WFThreadBacktraceSymbolicate(input.data(), static_cast<int32_t>(input.size()),
                                                     WFAddressOrigin::kReturnAddresses)) {
        for (const WFStackFrame& f : *frames) symbols.push_back(f.frameSymbol());
      }
    }
    WFValue userInfo = WFValue::object();
    userInfo[WFUncaughtExceptionCallStackReturnAddress] = addresses;
    userInfo[WFUncaughtExceptionCallStackSymbol] = symbols;
    exception.emplace(name, reason, userInfo);
    // Its stack is the throw's, in the user information; the constructor's
    // own (this handler's) would hide it.
    exception->setCallStackReturnAddresses({});
    if (WFConstants::isDebugLogEnabled()) {
      platform::NSLog("[Wrenfall][Debug] WFCPPEexceptionHandler " + name + " " + reason + " " + userInfo.dump());
    }
  } catch (...) {
  }
  unlockHandling();
  if (exception) WFCrashHandlerCallback(&*exception, -1, nullptr, nullptr);
}

WFCrashCPPHandler& WFCrashCPPHandler::sharedHandler() {
  static WFCrashCPPHandler* handler = new WFCrashCPPHandler;
  return *handler;
}

bool WFCrashCPPHandler::installHandler() {
  wf_installCPPExceptionHandler(&WFCPPEexceptionHandler);
  return true;
}

void WFCrashCPPHandler::uninstallHandler() { wf_uninstallCPPExceptionHandler(); }
