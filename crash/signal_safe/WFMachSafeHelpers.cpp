#include "crash/signal_safe/WFMachSafeHelpers.h"

#include <elf.h>
#include <signal.h>

#include <cstring>

#include "crash/signal_safe/WFCfiUnwinder.h"

namespace {

constexpr uint64_t kAddressMask = 0xFFFFFFFFFFFFULL;

struct FrameRecord {
  uint64_t savedFramePointer;
  uint64_t returnAddress;
};

bool readRecord(uint64_t fp, FrameRecord* out, WFStackMemory* stack) {
  if (fp == 0) return false;
  return stack->read(fp, out, sizeof(*out));
}

// The next record of a sane chain lies above the current one (stacks grow
// down) and is aligned: anything else is a corrupt chain and ends the walk
// instead of looping or wandering through unrelated memory.
bool followable(uint64_t current, uint64_t next) { return next > current && (next & 7) == 0; }

// A frame reached through the unwind tables whose own code has no tables
// continues on its frame record, which must then lie above the stack
// pointer and be readable.
bool readableRecordAbove(uint64_t fp, uint64_t sp, WFStackMemory* stack) {
  FrameRecord record;
  return fp >= sp && (fp & 7) == 0 && readRecord(fp, &record, stack);
}

// Moves `frame` to its caller. The unwind tables decide where they cover the
// code; elsewhere the frame record at the frame pointer does, and then, as
// for a pure frame-pointer chain, the outermost record's return address is
// not reported: a caller that must use its own record needs a readable one.
// `tables` says whether tables cover `frame` and is updated for the caller.
bool stepToCaller(WFUnwindFrame* frame, bool* tables, bool exactPc, WFStackMemory* stack) {
  if (*tables) {
    WFUnwindFrame caller;
    switch (wf_cfi_step(*frame, exactPc, &caller, stack)) {
      case WFUnwindStep::Stepped:
        if ((caller.pc & kAddressMask) == 0) return false;
        *frame = caller;
        *tables = wf_cfi_has_info(caller.pc, false);
        return *tables || readableRecordAbove(frame->fp, frame->sp, stack);
      case WFUnwindStep::Outermost:
        return false;
      case WFUnwindStep::NoInfo:
      case WFUnwindStep::Failed:
        break;  // try the frame record
    }
  }
  FrameRecord record;
  if (!readRecord(frame->fp, &record, stack)) return false;
  if ((record.returnAddress & kAddressMask) == 0) return false;
  WFUnwindFrame caller{record.returnAddress, frame->fp + 16, record.savedFramePointer};
  bool callerTables = wf_cfi_has_info(caller.pc, false);
  if (!callerTables) {
    FrameRecord next;
    if (caller.fp == 0 || !followable(frame->fp, caller.fp) || !readRecord(caller.fp, &next, stack)) return false;
  }
  *frame = caller;
  *tables = callerTables;
  return true;
}

// The context of the function that called the public entry point whose
// frame is `fp`: its instruction pointer is the return address, its frame
// pointer the saved one. Our code keeps frame pointers, so both sit in the
// entry point's own frame record.
void callerContext(void* fp, wf_machine_context* ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  const auto* record = static_cast<const uint64_t*>(fp);
  ctx->ss.rbp = record[0];
  ctx->ss.rip = record[1];
  ctx->ss.rsp = reinterpret_cast<uint64_t>(fp) + 16;
}

bool readState(uint32_t port, void* fp, wf_machine_context* ctx) {
  if (port == 0) return false;
  if (port == platform::currentThreadId()) {
    callerContext(fp, ctx);
    return true;
  }
  return platform::suspendedThreadContext(port, ctx);
}

}  // namespace

extern "C" {

uint32_t wf_mach_thread_self(void) { return platform::currentThreadId(); }

bool wf_mach_thread_name(uint32_t port, char* buffer, size_t length) {
  return platform::threadName(port, buffer, length);
}

__attribute__((noinline)) bool wf_mach_thread_get_state(uint32_t port, void* state, int flavor, uint32_t count) {
  if (state == nullptr) return false;
  wf_machine_context ctx;
  if (!readState(port, __builtin_frame_address(0), &ctx)) return false;
  switch (flavor) {
    case WF_THREAD_STATE_FLAVOR:
      if (count < WF_THREAD_STATE_COUNT) return false;
      std::memcpy(state, &ctx.ss, sizeof(ctx.ss));
      return true;
    case WF_FLOAT_STATE_FLAVOR:
      if (count < WF_FLOAT_STATE_COUNT) return false;
      std::memcpy(state, &ctx.fs, sizeof(ctx.fs));
      return true;
    case WF_EXCEPTION_STATE_FLAVOR:
      if (count < WF_EXCEPTION_STATE_COUNT) return false;
      std::memcpy(state, &ctx.es, sizeof(ctx.es));
      return true;
    default:
      return false;
  }
}

__attribute__((noinline)) bool wf_mach_thread_state(uint32_t port, wf_machine_context* context) {
  if (context == nullptr) return false;
  wf_machine_context ctx;
  if (!readState(port, __builtin_frame_address(0), &ctx)) return false;
  context->ss = ctx.ss;
  return true;
}

__attribute__((noinline)) bool wf_mach_exception_state(uint32_t port, wf_machine_context* context) {
  if (context == nullptr) return false;
  wf_machine_context ctx;
  if (!readState(port, __builtin_frame_address(0), &ctx)) return false;
  context->es = ctx.es;
  return true;
}

__attribute__((noinline)) bool wf_mach_vfp_state(uint32_t port, wf_machine_context* context) {
  if (context == nullptr) return false;
  wf_machine_context ctx;
  if (!readState(port, __builtin_frame_address(0), &ctx)) return false;
  context->fs = ctx.fs;
  return true;
}

__attribute__((noinline)) wf_machine_context* wf_mach_machine_context(uint32_t port, wf_machine_context* context) {
  if (context == nullptr) return nullptr;
  wf_machine_context ctx;
  if (!readState(port, __builtin_frame_address(0), &ctx)) return nullptr;
  context->ss = ctx.ss;
  context->es = ctx.es;
  return context;
}

__attribute__((noinline)) bool wf_thread_state(uint32_t port, wf_thread_state_t* state) {
  if (state == nullptr) return false;
  wf_machine_context ctx;
  if (!readState(port, __builtin_frame_address(0), &ctx)) return false;
  *state = ctx.ss;
  return true;
}

uint64_t wf_mach_instruction_address(const wf_machine_context* context) { return context ? context->ss.rip : 0; }
uint64_t wf_mach_frame_pointer(const wf_machine_context* context) { return context ? context->ss.rbp : 0; }
uint64_t wf_mach_stack_pointer(const wf_machine_context* context) { return context ? context->ss.rsp : 0; }
uint64_t wf_mach_link_register(const wf_machine_context*) { return 0; }
uint64_t wf_sp_register(const wf_thread_state_t* state) { return state ? state->rsp : 0; }

int wf_mach_memcpy(uint64_t source, void* destination, size_t size) {
  return platform::checkedRead(static_cast<uintptr_t>(source), destination, size);
}

namespace {

uint32_t backtraceDepth(const wf_machine_context* context, WFStackMemory* stack) {
  if (context == nullptr || context->ss.rip == 0) return 0;
  WFUnwindFrame frame{context->ss.rip, context->ss.rsp, context->ss.rbp};
  FrameRecord record;
  bool tables = wf_cfi_has_info(frame.pc, true);
  if (!tables && !readRecord(frame.fp, &record, stack)) return 1;
  uint32_t depth = 1;
  while (depth < WF_MAX_BACKTRACE_DEPTH && stepToCaller(&frame, &tables, depth == 1, stack)) ++depth;
  return depth;
}

uint32_t frameWalk(const wf_machine_context* context, uint64_t* out, uint32_t skip, uint32_t capacity,
                   WFStackMemory* stack) {
  if (context == nullptr || out == nullptr || capacity == 0) return 0;
  WFUnwindFrame frame{context->ss.rip, context->ss.rsp, context->ss.rbp};
  bool tables = frame.pc != 0 && wf_cfi_has_info(frame.pc, true);
  uint32_t written = 0;
  if (skip == 0) {
    out[written++] = frame.pc & kAddressMask;
    if (capacity == 1) return 1;
  }
  // Without unwind tables for the first frame, its frame record must be
  // readable (a zero or wild rbp gives no stack at all).
  FrameRecord record;
  if (!tables && !readRecord(frame.fp, &record, stack)) return 0;
  uint32_t index = 0;
  while (written < capacity) {
    if (!stepToCaller(&frame, &tables, index == 0, stack)) return index < skip ? 0 : written;
    ++index;
    if (index >= skip) out[written++] = frame.pc & kAddressMask;
  }
  return written;
}

}  // namespace

uint32_t wf_mach_backtrace_depth(const wf_machine_context* context) {
  WFStackMemory stack;
  return backtraceDepth(context, &stack);
}

uint32_t wf_mach_thread_frame_walk(const wf_machine_context* context, uint64_t* out, uint32_t skip,
                                   uint32_t capacity) {
  WFStackMemory stack;
  return frameWalk(context, out, skip, capacity, &stack);
}

uint64_t* wf_mach_thread_backtrace(uint32_t, const wf_machine_context* context, uint64_t* out, uint32_t* count) {
  WFStackMemory stack;
  return wf_mach_thread_backtrace_through(context, out, count, &stack);
}

const void* wf_mach_load_command_pointer(const void* header) {
  if (header == nullptr) return nullptr;
  const auto* ident = static_cast<const unsigned char*>(header);
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return nullptr;
  if (ident[EI_CLASS] == ELFCLASS64) {
    const auto* eh = static_cast<const Elf64_Ehdr*>(header);
    return eh->e_phoff != 0 ? static_cast<const char*>(header) + eh->e_phoff : nullptr;
  }
  if (ident[EI_CLASS] == ELFCLASS32) {
    const auto* eh = static_cast<const Elf32_Ehdr*>(header);
    return eh->e_phoff != 0 ? static_cast<const char*>(header) + eh->e_phoff : nullptr;
  }
  return nullptr;
}

const char* wf_mach_binary_image_uuid(const uint8_t* bytes, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  if (out == nullptr) return "";
  if (bytes == nullptr) {
    out[0] = '\0';
    return out;
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[32] = '\0';
  return out;
}

const char* wf_mach_binary_image_arch(int32_t cpuType, int32_t cpuSubtype) {
  switch (cpuType) {
    case 7: return "i386";
    case 12:
      switch (cpuSubtype) {
        case 6: return "armv6";
        case 9: return "armv7";
        case 11: return "armv7s";
        default: return "arm-unknown";
      }
    case 18: return "powerpc";
    case 0x1000007: return "x86_64";
    case 0x100000C: return "arm64";
    default: return "unknown";
  }
}

const char* wf_mach_bsdsignal_name(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    default: return "Unknown";
  }
}

const char* wf_mach_bsdsignal_code_name(int signal, int code) {
  if (std::strcmp(wf_mach_bsdsignal_name(signal), "Unknown") == 0) return "";
  // Codes that say who sent the signal rather than what faulted; the same for
  // every signal (raise and abort send SI_TKILL).
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_KERNEL: return "SI_KERNEL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_TIMER: return "SI_TIMER";
    case SI_MESGQ: return "SI_MESGQ";
    case SI_ASYNCIO: return "SI_ASYNCIO";
    case SI_SIGIO: return "SI_SIGIO";
    case SI_TKILL: return "SI_TKILL";
    default: break;
  }
  switch (signal) {
    case SIGILL:
      switch (code) {
        case ILL_ILLOPC: return "ILL_ILLOPC";
        case ILL_ILLOPN: return "ILL_ILLOPN";
        case ILL_ILLADR: return "ILL_ILLADR";
        case ILL_ILLTRP: return "ILL_ILLTRP";
        case ILL_PRVOPC: return "ILL_PRVOPC";
        case ILL_PRVREG: return "ILL_PRVREG";
        case ILL_COPROC: return "ILL_COPROC";
        case ILL_BADSTK: return "ILL_BADSTK";
        default: return "";
      }
    case SIGTRAP:
      switch (code) {
        case TRAP_BRKPT: return "TRAP_BRKPT";
        case TRAP_TRACE: return "TRAP_TRACE";
        case TRAP_BRANCH: return "TRAP_BRANCH";
        case TRAP_HWBKPT: return "TRAP_HWBKPT";
        default: return "";
      }
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return "FPE_INTDIV";
        case FPE_INTOVF: return "FPE_INTOVF";
        case FPE_FLTDIV: return "FPE_FLTDIV";
        case FPE_FLTOVF: return "FPE_FLTOVF";
        case FPE_FLTUND: return "FPE_FLTUND";
        case FPE_FLTRES: return "FPE_FLTRES";
        case FPE_FLTINV: return "FPE_FLTINV";
        case FPE_FLTSUB: return "FPE_FLTSUB";
        default: return "";
      }
    case SIGBUS:
      switch (code) {
        case BUS_ADRALN: return "BUS_ADRALN";
        case BUS_ADRERR: return "BUS_ADRERR";
        case BUS_OBJERR: return "BUS_OBJERR";
        case BUS_MCEERR_AR: return "BUS_MCEERR_AR";
        case BUS_MCEERR_AO: return "BUS_MCEERR_AO";
        default: return "";
      }
    case SIGSEGV:
      switch (code) {
        case SEGV_MAPERR: return "SEGV_MAPERR";
        case SEGV_ACCERR: return "SEGV_ACCERR";
        case SEGV_BNDERR: return "SEGV_BNDERR";
        case SEGV_PKUERR: return "SEGV_PKUERR";
        default: return "";
      }
    default:
      return "";
  }
}

}  // extern "C"

uint64_t* wf_mach_thread_backtrace_through(const wf_machine_context* context, uint64_t* out, uint32_t* count,
                                           WFStackMemory* stack) {
  if (context == nullptr || out == nullptr || count == nullptr || stack == nullptr) return nullptr;
  stack->reset();
  uint32_t capacity = *count;
  uint32_t n = frameWalk(context, out, 0, capacity, stack);
  // Only a walk that filled the array can be deep enough to keep the
  // outermost frames instead; the depth pass is needed only then.
  if (n == capacity && capacity > 0) {
    uint32_t depth = backtraceDepth(context, stack);
    if (depth >= 800 && depth > capacity) n = frameWalk(context, out, depth - capacity, capacity, stack);
  }
  *count = n;
  return out;
}
