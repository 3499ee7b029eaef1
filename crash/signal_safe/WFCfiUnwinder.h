// One step of a stack walk through the unwind tables (.eh_frame) that every
// image carries, for code built without frame pointers (the C library, the
// loader): from a frame's instruction pointer, stack pointer and frame
// pointer to its caller's.
//
//   WFUnwindFrame f{ctx.ss.rip, ctx.ss.rsp, ctx.ss.rbp};
//   WFUnwindFrame caller;
//   switch (wf_cfi_step(f, /*exactPc=*/true, &caller)) {
//     case WFUnwindStep::Stepped: ...     // caller.pc is the return address
//     case WFUnwindStep::Outermost: ...   // the tables mark the thread's first frame
//     case WFUnwindStep::NoInfo: ...      // no table covers pc: use the frame pointer
//   }
//
// Async-signal-safe and usable while another thread is held: the image is
// found with _dl_find_object (lock-free); the stack is read through checked
// reads; the tables are read in place, but only inside the image's
// read-only load segment, which is checked once per image (through checked
// reads of its ELF headers) and bounds every table read. Corrupt tables or a
// corrupt stack end the step, never the process. No allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads of a held thread's stack: checked reads, a page at a time, with the
// last two pages kept, since a walk reads many words from few pages.
class WFStackMemory {
 public:
  // False when any byte of the range cannot be read.
  bool read(uint64_t address, void* out, size_t size);
  // Forgets the kept pages, before a walk of another stack (or of one that
  // has run on since).
  void reset() {
    for (Page& p : pages_) p.valid = false;
    next_ = 0;
  }
  // From now on reads are served from `bytes`, a copy of the stack's `size`
  // bytes from `base` on, made while its frames stood still (a thread's own
  // stack, walked later on another thread): the live stack has run on since,
  // so a read outside the copy fails.
  void serveFrom(uint64_t base, const uint8_t* bytes, size_t size) {
    copyBase_ = base;
    copyBytes_ = bytes;
    copySize_ = size;
  }

 private:
  static constexpr size_t kPageSize = 4096;
  struct Page {
    uint64_t base = 0;
    bool valid = false;
    alignas(8) uint8_t bytes[kPageSize];
  };
  const uint8_t* page(uint64_t base);
  Page pages_[2];
  int next_ = 0;
  uint64_t copyBase_ = 0;
  const uint8_t* copyBytes_ = nullptr;
  size_t copySize_ = 0;
};

struct WFUnwindFrame {
  uint64_t pc;
  uint64_t sp;
  uint64_t fp;
};

enum class WFUnwindStep {
  Stepped,    // `caller` holds the caller's registers
  Outermost,  // the return address is undefined here: the first frame of the thread
  NoInfo,     // no unwind table covers the address
  Failed,     // a table was found but could not be followed (unsupported rule, unreadable stack)
};

// `exactPc`: the frame was interrupted at `pc` (the first frame of a walk);
// otherwise `pc` is a return address and the call instruction before it is
// looked up.
WFUnwindStep wf_cfi_step(const WFUnwindFrame& frame, bool exactPc, WFUnwindFrame* caller, WFStackMemory* stack);

// Whether an unwind table covers the address.
bool wf_cfi_has_info(uint64_t pc, bool exactPc);
