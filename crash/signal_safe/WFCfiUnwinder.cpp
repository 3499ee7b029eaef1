/*
 * Computes a caller's pc, sp and fp from the .eh_frame unwind tables of the x86_64 image that
 * holds a pc. wf_cfi_step finds the image with _dl_find_object and the FDE by binary search, runs
 * the CIE's and then the FDE's instructions on a Row, and applies the resulting rules to the frame
 * and its stack. Table bytes are read in place once findSpan has probed their segment, while ELF
 * headers and live stack pages go through platform::checkedRead. Threads share the span cache,
 * which is guarded by sequence numbers instead of a lock, and nothing here allocates from the
 * heap.
 */
#include "crash/signal_safe/WFCfiUnwinder.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <atomic>
#include <cstring>

#include "platform/threads.h"

namespace {

// DWARF pointer encodings (the low nibble: format; the high: application).
constexpr uint8_t kPeOmit = 0xFF;
constexpr uint8_t kPeAbsptr = 0x00, kPeUleb128 = 0x01, kPeUdata2 = 0x02, kPeUdata4 = 0x03, kPeUdata8 = 0x04,
                  kPeSleb128 = 0x09, kPeSdata2 = 0x0A, kPeSdata4 = 0x0B, kPeSdata8 = 0x0C;
constexpr uint8_t kPePcrel = 0x10, kPeDatarel = 0x30;
constexpr uint8_t kPeIndirect = 0x80;

// x86_64 DWARF register numbers.
constexpr int kRegRbp = 6;
constexpr int kRegRsp = 7;
constexpr int kRegRa = 16;
// Registers 0 to 16 have a rule in Row. Instructions for higher numbers are still decoded, to keep
// the read position right, but their rules are dropped.
constexpr int kTrackedRegs = 17;

// The largest CIE or FDE accepted; real ones are far smaller.
constexpr uint32_t kMaxEntry = 4096;

// Bytes copied out of the process through checked reads, with bounds.
class Reader {
 public:
  // address is where data lies in the process, which pc-relative pointers need. A failed read
  // clears ok_ for good, so a caller may decode several fields and test ok() once.
  Reader(const uint8_t* data, size_t size, uint64_t address) : data_(data), size_(size), address_(address) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ >= size_; }
  size_t pos() const { return pos_; }
  void seek(size_t p) {
    if (p > size_) ok_ = false;
    else pos_ = p;
  }
  uint64_t addressHere() const { return address_ + pos_; }

  template <class T>
  T fixed() {
    T v{};
    if (pos_ + sizeof(T) > size_) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0x90 0x01
  // gives 0x10 + (1 << 7) = 144. A tenth byte, at shift 63, is still taken; an eleventh fails.
  uint64_t uleb() {
    uint64_t v = 0;
    int shift = 0;
    for (;;) {
      if (pos_ >= size_ || shift > 63) {
        ok_ = false;
        return 0;
      }
      uint8_t b = data_[pos_++];
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b;
    do {
      if (pos_ >= size_ || shift > 63) {
        ok_ = false;
        return 0;
      }
      b = data_[pos_++];
      v |= static_cast<int64_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign and is spread upward: the single byte 0x78 gives 120 |
    // -128 = -8.
    if (shift < 64 && (b & 0x40)) v |= -(static_cast<int64_t>(1) << shift);
    return v;
  }
  const char* cstring() {
    const char* s = reinterpret_cast<const char*>(data_ + pos_);
    while (pos_ < size_ && data_[pos_] != 0) ++pos_;
    if (pos_ >= size_) {
      ok_ = false;
      return "";
    }
    ++pos_;
    return s;
  }
  // An encoded pointer; `dataBase` serves DW_EH_PE_datarel.
  uint64_t pointer(uint8_t encoding, uint64_t dataBase) {
    if (encoding == kPeOmit) return 0;
    // Taken before the value is read, because a pc-relative pointer counts from its own first
    // byte.
    uint64_t here = addressHere();
    uint64_t v;
    switch (encoding & 0x0F) {
      case kPeAbsptr: v = fixed<uint64_t>(); break;
      case kPeUleb128: v = uleb(); break;
      case kPeUdata2: v = fixed<uint16_t>(); break;
      case kPeUdata4: v = fixed<uint32_t>(); break;
      case kPeUdata8: v = fixed<uint64_t>(); break;
      case kPeSleb128: v = static_cast<uint64_t>(sleb()); break;
      case kPeSdata2: v = static_cast<uint64_t>(static_cast<int64_t>(fixed<int16_t>())); break;
      case kPeSdata4: v = static_cast<uint64_t>(static_cast<int64_t>(fixed<int32_t>())); break;
      case kPeSdata8: v = static_cast<uint64_t>(fixed<int64_t>()); break;
      default: ok_ = false; return 0;
    }
    switch (encoding & 0x70) {
      case 0: break;
      case kPePcrel: v += here; break;
      case kPeDatarel: v += dataBase; break;
      default: ok_ = false; return 0;  // text- and function-relative: not used by x86_64 toolchains
    }
    if (encoding & kPeIndirect) {
      uint64_t target = 0;
      // The target may lie outside the checked segment, so it is not read directly.
      if (platform::checkedRead(v, &target, sizeof target) != 0) ok_ = false;
      v = target;
    }
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t address_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A range of an image known to be mapped readable: its read-only load
// segment, checked once through checked reads of the ELF headers.
struct Span {
  uint64_t lo = 0;
  uint64_t hi = 0;
  // Compares with the room left instead of adding, so a huge size cannot wrap. With hi = 0x2000,
  // four bytes at 0x1FFC fit, but at 0x1FFD only three are left.
  bool holds(uint64_t address, uint64_t size) const {
    return address >= lo && address <= hi && size <= hi - address;
  }
};

// One CIE or FDE inside the image: its body after the length field(s).
struct Entry {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint64_t address = 0;
};

// Leaves e pointing into the image, without a copy. A 32-bit length of all ones announces a 64-bit
// length after it; a length of 0 is the section's terminator and is refused along with oversized
// entries.
bool readEntry(uint64_t at, const Span& span, Entry* e) {
  if (!span.holds(at, 4)) return false;
  uint32_t length32;
  std::memcpy(&length32, reinterpret_cast<const void*>(at), 4);
  uint64_t body = at + 4;
  uint64_t length = length32;
  if (length32 == 0xFFFFFFFFu) {
    if (!span.holds(body, 8)) return false;
    std::memcpy(&length, reinterpret_cast<const void*>(body), 8);
    body += 8;
  }
  if (length == 0 || length > kMaxEntry || !span.holds(body, length)) return false;
  e->bytes = reinterpret_cast<const uint8_t*>(body);
  e->size = static_cast<uint32_t>(length);
  e->address = body;
  return true;
}

// Checked spans of the images seen so far. Entries are replaced round-robin
// and read under a sequence number, so readers never wait and never use a
// half-written entry.
struct SpanCacheEntry {
  std::atomic<uint32_t> sequence{0};  // odd while being written
  std::atomic<uint64_t> key{0};       // the image's .eh_frame_hdr address
  // Part of the match along with the key, so that a different image later mapped with its header
  // at the same address does not inherit the old span unless its range is the same too.
  std::atomic<uint64_t> mapStart{0};
  std::atomic<uint64_t> mapEnd{0};
  std::atomic<uint64_t> lo{0};
  std::atomic<uint64_t> hi{0};
};
constexpr uint32_t kSpanCacheSize = 128;
constinit SpanCacheEntry g_spans[kSpanCacheSize];
std::atomic<uint32_t> g_spanNext{0};

bool cachedSpan(uint64_t hdr, uint64_t mapStart, uint64_t mapEnd, Span* out) {
  for (auto& e : g_spans) {
    uint32_t s1 = e.sequence.load(std::memory_order_acquire);
    if ((s1 & 1) != 0 || e.key.load(std::memory_order_relaxed) != hdr) continue;
    Span span{e.lo.load(std::memory_order_relaxed), e.hi.load(std::memory_order_relaxed)};
    bool same = e.mapStart.load(std::memory_order_relaxed) == mapStart &&
                e.mapEnd.load(std::memory_order_relaxed) == mapEnd;
    // Keeps the field loads before the second look at the sequence. If the number has moved, the
    // fields may mix two images and are not used.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.sequence.load(std::memory_order_relaxed) != s1 || !same) continue;
    *out = span;
    return true;
  }
  return false;
}

void rememberSpan(uint64_t hdr, uint64_t mapStart, uint64_t mapEnd, const Span& span) {
  SpanCacheEntry& e = g_spans[g_spanNext.fetch_add(1, std::memory_order_relaxed) % kSpanCacheSize];
  uint32_t s = e.sequence.load(std::memory_order_relaxed);
  if ((s & 1) != 0) return;  // another writer has it; the span is found again next time
  // Going from even to odd claims the entry. Of two writers that read the same number one wins,
  // and the other drops its span.
  if (!e.sequence.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel)) return;
  e.key.store(hdr, std::memory_order_relaxed);
  e.mapStart.store(mapStart, std::memory_order_relaxed);
  e.mapEnd.store(mapEnd, std::memory_order_relaxed);
  e.lo.store(span.lo, std::memory_order_relaxed);
  e.hi.store(span.hi, std::memory_order_relaxed);
  e.sequence.store(s + 2, std::memory_order_release);
}

// The image's program headers and load bias. Not from dlfo_map_start: for a
// program with holes between its segments the loader reports there the start
// of the segment holding the address, not the ELF header. The link map's load
// bias is exact; the main program's headers are in the auxiliary vector (a
// program linked at a fixed address has its header at its first segment,
// not at its zero bias); a library maps its header at its bias.
bool programHeaders(const struct dl_find_object& object, Elf64_Phdr* ph, int* count, uint64_t* bias) {
  if (object.dlfo_link_map == nullptr) return false;
  *bias = object.dlfo_link_map->l_addr;
  const uint64_t mainHeaders = getauxval(AT_PHDR);
  const uint64_t mainCount = getauxval(AT_PHNUM);
  if (mainHeaders != 0 && mainCount != 0 && mainCount <= 64 && getauxval(AT_PHENT) == sizeof(Elf64_Phdr) &&
      platform::checkedRead(mainHeaders, ph, sizeof(Elf64_Phdr) * mainCount) == 0) {
    for (uint64_t i = 0; i < mainCount; ++i) {
      // Matches when the image is the main program: with the headers at 0x555555554040 and a
      // p_vaddr of 0x40, the difference is the bias 0x555555554000. For a library the biases
      // differ and its own ELF header is read below.
      if (ph[i].p_type == PT_PHDR && mainHeaders - ph[i].p_vaddr == *bias) {
        *count = static_cast<int>(mainCount);
        return true;
      }
    }
  }
  Elf64_Ehdr eh;
  if (platform::checkedRead(*bias, &eh, sizeof eh) != 0 || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      eh.e_phnum > 64) {
    return false;
  }
  if (platform::checkedRead(*bias + eh.e_phoff, ph, sizeof(Elf64_Phdr) * eh.e_phnum) != 0) return false;
  *count = eh.e_phnum;
  return true;
}

// The readable load segment of the image that holds `hdr`, from its program
// headers read through checked reads.
bool findSpan(const struct dl_find_object& object, uint64_t hdr, Span* out) {
  const uint64_t mapStart = reinterpret_cast<uint64_t>(object.dlfo_map_start);
  const uint64_t mapEnd = reinterpret_cast<uint64_t>(object.dlfo_map_end);
  if (cachedSpan(hdr, mapStart, mapEnd, out)) return true;
  Elf64_Phdr ph[64];
  int count = 0;
  uint64_t bias = 0;
  if (!programHeaders(object, ph, &count, &bias)) return false;
  for (int i = 0; i < count; ++i) {
    if (ph[i].p_type != PT_LOAD || (ph[i].p_flags & PF_R) == 0) continue;
    Span span{bias + ph[i].p_vaddr, bias + ph[i].p_vaddr + ph[i].p_memsz};
    if (hdr < span.lo || hdr >= span.hi) continue;
    // The segment as mapped now: its first and last bytes are readable.
    uint8_t probe;
    if (platform::checkedRead(span.lo, &probe, 1) != 0 || platform::checkedRead(span.hi - 1, &probe, 1) != 0) {
      return false;
    }
    rememberSpan(hdr, mapStart, mapEnd, span);
    *out = span;
    return true;
  }
  return false;
}

// Unset means that no instruction named the register. Offset says that the value is saved in
// memory at CFA + offset, ValOffset that it is CFA + offset itself. Other covers values kept in
// another register or given by an expression, which are not evaluated here.
enum class Rule : uint8_t { Unset, Undefined, Same, Offset, ValOffset, Other };

struct RegRule {
  Rule rule = Rule::Unset;
  int64_t offset = 0;
};

// The rules in force at one pc. The default CFA, rsp + 8, is the state at a function's entry, when
// the call has just pushed the return address.
struct Row {
  int cfaReg = kRegRsp;
  int64_t cfaOffset = 8;
  bool cfaExpression = false;
  RegRule regs[kTrackedRegs];
};

struct Cie {
  uint64_t codeAlign = 1;
  int64_t dataAlign = -8;
  uint64_t raReg = kRegRa;
  uint8_t fdeEncoding = kPeAbsptr;
  bool hasAugmentationData = false;
  size_t instructionsStart = 0;
};

bool parseCie(const Entry& e, uint64_t dataBase, Cie* cie) {
  Reader r(e.bytes, e.size, e.address);
  if (r.fixed<uint32_t>() != 0) return false;  // CIE id in .eh_frame
  uint8_t version = r.fixed<uint8_t>();
  if (version != 1 && version != 3 && version != 4) return false;
  const char* aug = r.cstring();
  if (version == 4) {
    if (r.fixed<uint8_t>() != 8) return false;  // address size
    r.fixed<uint8_t>();                          // segment selector size
  }
  cie->codeAlign = r.uleb();
  cie->dataAlign = r.sleb();
  // Version 1 stores this register as a plain byte, later versions as ULEB128.
  cie->raReg = version == 1 ? r.fixed<uint8_t>() : r.uleb();
  if (aug[0] == 'z') {
    cie->hasAugmentationData = true;
    uint64_t augLength = r.uleb();
    size_t augEnd = r.pos() + static_cast<size_t>(augLength);
    bool known = true;
    for (const char* a = aug + 1; *a && known && r.ok(); ++a) {
      switch (*a) {
        case 'R': cie->fdeEncoding = r.fixed<uint8_t>(); break;
        case 'L': r.fixed<uint8_t>(); break;
        case 'P': {
          uint8_t enc = r.fixed<uint8_t>();
          // The personality pointer is decoded to get past it. Dropping the indirect bit avoids a
          // needless read of the place it points to.
          r.pointer(static_cast<uint8_t>(enc & ~kPeIndirect), dataBase);
          break;
        }
        case 'S':
        case 'B':
          break;
        default:
          known = false;  // the length still tells where the data ends
          break;
      }
    }
    r.seek(augEnd);
  } else if (aug[0] != '\0') {
    // Without a leading 'z' there is no length by which unknown augmentation data could be
    // skipped.
    return false;
  }
  cie->instructionsStart = r.pos();
  // raReg indexes Row::regs later, hence the range check.
  return r.ok() && cie->raReg < kTrackedRegs;
}

// Runs CFA instructions until the row that covers `target` is complete.
bool execute(Reader& r, size_t end, const Cie& cie, uint64_t target, uint64_t loc, Row* row, const Row* initial,
             uint64_t dataBase) {
  constexpr int kStackDepth = 8;
  Row stack[kStackDepth];
  int depth = 0;
  auto setRule = [&](uint64_t reg, Rule rule, int64_t offset) {
    if (reg < kTrackedRegs) row->regs[reg] = RegRule{rule, offset};
  };
  // For a function at 0x1000 and target 0x1003: advance 1 gives loc 0x1001, def_cfa_offset sets
  // 16, and the offset instruction for rbp with operand 2 and alignment -8 records CFA - 16.
  // Advance 3 then gives 0x1004, past the target, so the row is returned as it stands, before the
  // rules of the next one are applied.
  while (r.ok() && r.pos() < end) {
    uint8_t op = r.fixed<uint8_t>();
    uint8_t high = op & 0xC0;
    uint8_t low = op & 0x3F;
    if (high == 0x40) {  // advance_loc
      loc += low * cie.codeAlign;
      if (loc > target) return true;
      continue;
    }
    if (high == 0x80) {  // offset
      setRule(low, Rule::Offset, static_cast<int64_t>(r.uleb()) * cie.dataAlign);
      continue;
    }
    if (high == 0xC0) {  // restore
      // initial is null while the CIE's own instructions run, as there is no earlier row to go
      // back to.
      if (low < kTrackedRegs) row->regs[low] = initial != nullptr ? initial->regs[low] : RegRule{};
      continue;
    }
    switch (op) {
      case 0x00: break;  // nop
      case 0x01:         // set_loc
        loc = r.pointer(cie.fdeEncoding, dataBase);
        if (loc > target) return true;
        break;
      case 0x02:
        loc += r.fixed<uint8_t>() * cie.codeAlign;
        if (loc > target) return true;
        break;
      case 0x03:
        loc += r.fixed<uint16_t>() * cie.codeAlign;
        if (loc > target) return true;
        break;
      case 0x04:
        loc += r.fixed<uint32_t>() * cie.codeAlign;
        if (loc > target) return true;
        break;
      case 0x05: {  // offset_extended
        uint64_t reg = r.uleb();
        setRule(reg, Rule::Offset, static_cast<int64_t>(r.uleb()) * cie.dataAlign);
        break;
      }
      case 0x06: {  // restore_extended
        uint64_t reg = r.uleb();
        if (reg < kTrackedRegs) row->regs[reg] = initial != nullptr ? initial->regs[reg] : RegRule{};
        break;
      }
      case 0x07: setRule(r.uleb(), Rule::Undefined, 0); break;
      case 0x08: setRule(r.uleb(), Rule::Same, 0); break;
      case 0x09: {  // register
        uint64_t reg = r.uleb();
        r.uleb();
        setRule(reg, Rule::Other, 0);
        break;
      }
      case 0x0A:  // remember_state
        if (depth >= kStackDepth) return false;
        // Saves the whole row, the CFA included, so restore_state brings both back.
        stack[depth++] = *row;
        break;
      case 0x0B:  // restore_state
        if (depth == 0) return false;
        *row = stack[--depth];
        break;
      case 0x0C:  // def_cfa
        row->cfaReg = static_cast<int>(r.uleb());
        row->cfaOffset = static_cast<int64_t>(r.uleb());
        row->cfaExpression = false;
        break;
      case 0x0D:
        row->cfaReg = static_cast<int>(r.uleb());
        row->cfaExpression = false;
        break;
      // This offset is in bytes; the signed forms 0x12 and 0x13 are multiplied by the data
      // alignment.
      case 0x0E: row->cfaOffset = static_cast<int64_t>(r.uleb()); break;
      case 0x0F: {  // def_cfa_expression
        uint64_t n = r.uleb();
        // The expression is skipped, not evaluated. The flag makes wf_cfi_step fail unless a later
        // def_cfa names a register again before the target.
        r.seek(r.pos() + static_cast<size_t>(n));
        row->cfaExpression = true;
        break;
      }
      case 0x10: {  // expression
        uint64_t reg = r.uleb();
        uint64_t n = r.uleb();
        r.seek(r.pos() + static_cast<size_t>(n));
        setRule(reg, Rule::Other, 0);
        break;
      }
      case 0x11: {  // offset_extended_sf
        uint64_t reg = r.uleb();
        setRule(reg, Rule::Offset, r.sleb() * cie.dataAlign);
        break;
      }
      case 0x12:  // def_cfa_sf
        row->cfaReg = static_cast<int>(r.uleb());
        row->cfaOffset = r.sleb() * cie.dataAlign;
        row->cfaExpression = false;
        break;
      case 0x13: row->cfaOffset = r.sleb() * cie.dataAlign; break;
      case 0x14: {  // val_offset
        uint64_t reg = r.uleb();
        setRule(reg, Rule::ValOffset, static_cast<int64_t>(r.uleb()) * cie.dataAlign);
        break;
      }
      case 0x15: {  // val_offset_sf
        uint64_t reg = r.uleb();
        setRule(reg, Rule::ValOffset, r.sleb() * cie.dataAlign);
        break;
      }
      case 0x16: {  // val_expression
        uint64_t reg = r.uleb();
        uint64_t n = r.uleb();
        r.seek(r.pos() + static_cast<size_t>(n));
        setRule(reg, Rule::Other, 0);
        break;
      }
      case 0x2E: r.uleb(); break;  // GNU_args_size
      case 0x2F: {                 // GNU_negative_offset_extended
        uint64_t reg = r.uleb();
        setRule(reg, Rule::Offset, -static_cast<int64_t>(r.uleb()) * cie.dataAlign);
        break;
      }
      default:
        // The operands of an unknown instruction have no known length, so the rest cannot be
        // decoded.
        return false;
    }
  }
  // Running out of instructions is normal: the last row holds up to the end of the function.
  return r.ok();
}

struct Found {
  Entry fde;
  Entry cie;
  uint64_t pcBegin = 0;
  uint64_t dataBase = 0;
  size_t fdeInstructions = 0;
};

// Finds the FDE covering `pc` through the image's sorted search table
// (.eh_frame_hdr).
bool findFde(uint64_t pc, Found* out) {
  struct dl_find_object object;
  if (_dl_find_object(reinterpret_cast<void*>(pc), &object) != 0 || object.dlfo_eh_frame == nullptr) return false;
  const uint64_t hdr = reinterpret_cast<uint64_t>(object.dlfo_eh_frame);
  Span span;
  if (!findSpan(object, hdr, &span) || !span.holds(hdr, 4)) return false;
  const auto* head = reinterpret_cast<const uint8_t*>(hdr);
  if (head[0] != 1) return false;
  // The search table is usable only in its usual form: pairs of 32-bit
  // offsets from the start of the header.
  if (head[3] != (kPeDatarel | kPeSdata4)) return false;
  Reader hr(head + 4, static_cast<size_t>(span.hi - (hdr + 4)), hdr + 4);
  hr.pointer(head[1], hdr);  // the .eh_frame pointer
  uint64_t count = hr.pointer(head[2], hdr);
  // The limit also keeps count * sizeof(Pair) below from overflowing.
  if (!hr.ok() || count == 0 || count > (1u << 24)) return false;
  const uint64_t table = hdr + 4 + hr.pos();
  struct Pair {
    int32_t initial;
    int32_t fde;
  };
  if (!span.holds(table, count * sizeof(Pair))) return false;
  const auto* pairs = reinterpret_cast<const Pair*>(table);

  // With starts 0x1000, 0x1040 and 0x1100 and pc 0x1050, lo and hi go 0, 3 then 1, 3 then 1, 2,
  // and pair 1 is the answer. A pc below the first start leaves lo at 0, which the check after the
  // loop catches.
  uint64_t lo = 0, hi = count;  // the answer is the last pair whose start <= pc
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (hdr + static_cast<int64_t>(pairs[mid].initial) <= pc) lo = mid;
    else hi = mid;
  }
  if (hdr + static_cast<int64_t>(pairs[lo].initial) > pc) return false;

  const uint64_t fdeAt = hdr + static_cast<int64_t>(pairs[lo].fde);
  if (!readEntry(fdeAt, span, &out->fde)) return false;
  Reader fr(out->fde.bytes, out->fde.size, out->fde.address);
  // The distance back from this field to the CIE. As the field opens the FDE's body, it is
  // subtracted from fde.address; a 0 here would mark a CIE.
  uint32_t ciePointer = fr.fixed<uint32_t>();
  if (!fr.ok() || ciePointer == 0 || ciePointer > out->fde.address) return false;
  if (!readEntry(out->fde.address - ciePointer, span, &out->cie)) return false;
  out->dataBase = hdr;
  Cie cie;
  if (!parseCie(out->cie, hdr, &cie)) return false;
  uint64_t pcBegin = fr.pointer(cie.fdeEncoding, hdr);
  // A length, not an address, so just the format nibble applies.
  uint64_t pcRange = fr.pointer(static_cast<uint8_t>(cie.fdeEncoding & 0x0F), hdr);
  if (cie.hasAugmentationData) {
    uint64_t n = fr.uleb();
    fr.seek(fr.pos() + static_cast<size_t>(n));
  }
  // The search knows starts only; a pc in a gap behind the found function is turned away here.
  if (!fr.ok() || pc < pcBegin || pc - pcBegin >= pcRange) return false;
  out->pcBegin = pcBegin;
  out->fdeInstructions = fr.pos();
  return true;
}

}  // namespace

// Does the lookup without running any instructions, so true does not promise that a step succeeds.
bool wf_cfi_has_info(uint64_t pc, bool exactPc) {
  if (pc == 0) return false;
  Found f;
  return findFde(exactPc ? pc : pc - 1, &f);
}

// NoInfo means that no usable FDE was found or an argument was null or zero; Failed means that
// there is one but its rules or the stack memory could not be used. caller is written at the very
// end, so it is untouched unless the result is Stepped.
WFUnwindStep wf_cfi_step(const WFUnwindFrame& frame, bool exactPc, WFUnwindFrame* caller, WFStackMemory* stack) {
  if (frame.pc == 0 || caller == nullptr || stack == nullptr) return WFUnwindStep::NoInfo;
  // A return address points after the call; the call itself may be the last
  // instruction of its function, so look up the byte before.
  const uint64_t target = exactPc ? frame.pc : frame.pc - 1;
  Found f;
  if (!findFde(target, &f)) return WFUnwindStep::NoInfo;
  Cie cie;
  if (!parseCie(f.cie, f.dataBase, &cie)) return WFUnwindStep::Failed;

  Row initial;
  Reader cr(f.cie.bytes, f.cie.size, f.cie.address);
  cr.seek(cie.instructionsStart);
  // The maximal target lets the CIE's instructions run to their end. Their row is both the FDE's
  // starting point and what its restore instructions go back to.
  if (!execute(cr, f.cie.size, cie, UINT64_MAX, 0, &initial, nullptr, f.dataBase)) return WFUnwindStep::Failed;
  Row row = initial;
  Reader fr(f.fde.bytes, f.fde.size, f.fde.address);
  fr.seek(f.fdeInstructions);
  if (!execute(fr, f.fde.size, cie, target, f.pcBegin, &row, &initial, f.dataBase)) return WFUnwindStep::Failed;

  const RegRule& ra = row.regs[cie.raReg];
  // By convention, an undefined return address marks the outermost frame, such as a thread's
  // entry. Tested first, since such a frame needs no usable CFA.
  if (ra.rule == Rule::Undefined) return WFUnwindStep::Outermost;
  if (row.cfaExpression) return WFUnwindStep::Failed;
  uint64_t base;
  if (row.cfaReg == kRegRsp) base = frame.sp;
  else if (row.cfaReg == kRegRbp) base = frame.fp;
  else return WFUnwindStep::Failed;
  // With rbp = 0x7000 and a CFA of rbp + 16 this is 0x7010; the return address is then typically
  // at 0x7008 and the caller's rbp at 0x7000.
  const uint64_t cfa = base + static_cast<uint64_t>(row.cfaOffset);
  // Demanding a higher address makes sp grow with each step, so damaged data cannot send a walk in
  // circles.
  if (cfa <= frame.sp) return WFUnwindStep::Failed;  // the caller's frame lies above

  if (ra.rule != Rule::Offset) return WFUnwindStep::Failed;
  uint64_t returnAddress = 0;
  if (!stack->read(cfa + static_cast<uint64_t>(ra.offset), &returnAddress, 8)) return WFUnwindStep::Failed;
  // Unless a rule says otherwise, the function has left rbp alone and the caller's value is the
  // current one.
  uint64_t fp = frame.fp;
  const RegRule& rbp = row.regs[kRegRbp];
  if (rbp.rule == Rule::Offset) {
    if (!stack->read(cfa + static_cast<uint64_t>(rbp.offset), &fp, 8)) return WFUnwindStep::Failed;
  } else if (rbp.rule == Rule::ValOffset) {
    fp = cfa + static_cast<uint64_t>(rbp.offset);
  } else if (rbp.rule == Rule::Undefined) {
    fp = 0;
  }
  caller->pc = returnAddress;
  caller->sp = cfa;
  caller->fp = fp;
  return WFUnwindStep::Stepped;
}

// Keeps the last two pages loaded, replaced in turn, as neighbouring reads mostly hit the same
// ones. The pointer is good until its slot is reused, so read() copies before asking for another
// page.
const uint8_t* WFStackMemory::page(uint64_t base) {
  for (Page& p : pages_) {
    if (p.valid && p.base == base) return p.bytes;
  }
  Page& p = pages_[next_];
  next_ = (next_ + 1) % 2;
  p.valid = platform::checkedRead(base, p.bytes, kPageSize) == 0;
  p.base = base;
  return p.valid ? p.bytes : nullptr;
}

bool WFStackMemory::read(uint64_t address, void* out, size_t size) {
  auto* dst = static_cast<uint8_t*>(out);
  if (copyBytes_ != nullptr) {
    // With a copy of the stack set, reads outside it fail and do not turn to live memory. The
    // start is checked first, so the subtraction cannot wrap: in 0x100 bytes, eight at offset 0xF8
    // fit, at 0xFC they do not.
    if (address < copyBase_ || address - copyBase_ > copySize_ || size > copySize_ - (address - copyBase_)) {
      return false;
    }
    std::memcpy(dst, copyBytes_ + (address - copyBase_), size);
    return true;
  }
  while (size > 0) {
    if (address + size < address) return false;
    uint64_t base = address & ~static_cast<uint64_t>(kPageSize - 1);
    const uint8_t* bytes = page(base);
    if (bytes == nullptr) return false;
    size_t offset = static_cast<size_t>(address - base);
    // Takes what is left of this page at most. With 4 KiB pages, eight bytes at 0x7FFC are read as
    // four there and four at 0x8000; if the second page fails, out is partly written.
    size_t n = kPageSize - offset < size ? kPageSize - offset : size;
    std::memcpy(dst, bytes + offset, n);
    dst += n;
    address += n;
    size -= n;
  }
  return true;
}
