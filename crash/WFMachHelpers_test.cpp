/*
 * Checks the stack, thread, naming and image helpers against the live test process and against
 * stacks made by hand. The frame walk tests build chains of known addresses, so each expected
 * entry can be computed, and then damage single records to see where the walk ends. The other
 * tests use facts the process can confirm about itself: its own path, the addresses of its test
 * functions, a sleeping worker thread and the loaded C library. Several expectations hold for
 * x86-64 Linux only, such as the architecture name and the register fields used.
 */
#include "crash/WFMachHelpers.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crash/testing/capture_test_support.h"

namespace {

// A frame-pointer chain built in ordinary memory: record i holds the address
// of record i+1 (the outermost holds 0) and a return address. Records lie at
// rising addresses, as on a real stack.
class SyntheticChain {
 public:
  // The two spare words keep the vector non-empty for a chain of no records. The records hold raw
  // addresses into memory_, so it must not be resized after this, and a copied chain would still
  // point into the original.
  explicit SyntheticChain(size_t records) : memory_(records * 2 + 2, 0) {
    for (size_t i = 0; i < records; ++i) {
      uint64_t* r = record(i);
      r[0] = i + 1 < records ? reinterpret_cast<uint64_t>(record(i + 1)) : 0;
      r[1] = returnAddress(i);
    }
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.ss.rip = kIp;
    ctx_.ss.rbp = records > 0 ? reinterpret_cast<uint64_t>(record(0)) : 0;
  }
  static constexpr uint64_t kIp = 0x401000;
  // Each record gets its own address, so an entry in a walk tells which record it came from: index
  // 3 gives 0x500030.
  static uint64_t returnAddress(size_t i) { return 0x500000 + i * 0x10; }
  uint64_t* record(size_t i) { return &memory_[2 * i]; }
  wf_machine_context* context() { return &ctx_; }

 private:
  std::vector<uint64_t> memory_;
  wf_machine_context ctx_;
};

// The outermost record, whose link is 0, adds no entry. Five records therefore give the
// instruction pointer and return addresses 0 to 3, five entries in all.
TEST(WFMachHelpersFrameWalk, ChainOfNRecords_YieldsIpAndNMinusOneReturns) {
  for (size_t n : {1u, 2u, 5u, 40u}) {
    SCOPED_TRACE(n);
    SyntheticChain chain(n);
    uint64_t out[64];
    uint32_t got = wf_mach_thread_frame_walk(chain.context(), out, 0, 64);
    ASSERT_EQ(got, n);
    EXPECT_EQ(out[0], SyntheticChain::kIp);
    for (size_t i = 1; i < n; ++i) EXPECT_EQ(out[i], SyntheticChain::returnAddress(i - 1));
    // The depth pass and the walk agree, which keeps skipping exact.
    EXPECT_EQ(wf_mach_backtrace_depth(chain.context()), n);
  }
}

// Both chains overflow the 500 entries of the buffer. At 700 the innermost 500 are kept, starting
// with the instruction pointer. At 900 the first 400 are skipped, so entries 400 to 899 remain.
TEST(WFMachHelpersFrameWalk, DeepChains_KeepOutermostWhenDeeperThan800) {
  struct Case {
    size_t records;
    uint32_t firstEntryIndex;  // position in the full walk of the first entry kept
  } cases[] = {{700, 0}, {900, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    SyntheticChain chain(c.records);
    std::vector<uint64_t> out(500);
    uint32_t count = 500;
    ASSERT_NE(wf_mach_thread_backtrace(0, chain.context(), out.data(), &count), nullptr);
    ASSERT_EQ(count, 500u);
    // Entry 0 of a full walk is the instruction pointer, so entry k is return address k - 1: entry
    // 400 is returnAddress(399), and the last one, 899, is returnAddress(898).
    uint64_t expectedFirst = c.firstEntryIndex == 0 ? SyntheticChain::kIp
                                                    : SyntheticChain::returnAddress(c.firstEntryIndex - 1);
    EXPECT_EQ(out[0], expectedFirst);
    if (c.records == 900) {
      EXPECT_EQ(out[499], SyntheticChain::returnAddress(898));
    }
  }
}

TEST(WFMachHelpersFrameWalk, EdgeContexts) {
  uint64_t out[8];
  uint32_t count = 8;
  // No context: null, count untouched.
  EXPECT_EQ(wf_mach_thread_backtrace(0, nullptr, out, &count), nullptr);
  EXPECT_EQ(count, 8u);

  // rbp 0: no entries although the instruction pointer is known.
  SyntheticChain none(0);
  // The walk and the depth differ here: without a frame pointer the walk gives nothing, while the
  // depth still counts the instruction pointer.
  EXPECT_EQ(wf_mach_thread_frame_walk(none.context(), out, 0, 8), 0u);
  EXPECT_EQ(wf_mach_backtrace_depth(none.context()), 1u);
  // No entries is not a failure: the result is non-null, and the count goes in as the capacity 8
  // and comes back as 0.
  ASSERT_NE(wf_mach_thread_backtrace(0, none.context(), out, &count), nullptr);
  EXPECT_EQ(count, 0u);

  // Instruction pointer 0: depth 0.
  SyntheticChain chain(4);
  chain.context()->ss.rip = 0;
  EXPECT_EQ(wf_mach_backtrace_depth(chain.context()), 0u);

  // Capacity 0 and 1.
  SyntheticChain four(4);
  EXPECT_EQ(wf_mach_thread_frame_walk(four.context(), out, 0, 0), 0u);
  EXPECT_EQ(wf_mach_thread_frame_walk(four.context(), out, 0, 1), 1u);
  EXPECT_EQ(out[0], SyntheticChain::kIp);

  // Skip 2 starts at the second return address.
  EXPECT_EQ(wf_mach_thread_frame_walk(four.context(), out, 2, 8), 2u);
  EXPECT_EQ(out[0], SyntheticChain::returnAddress(1));
}

TEST(WFMachHelpersFrameWalk, HighBitsMaskedAndCorruptChainsEndTheWalk) {
  SyntheticChain chain(3);
  // Sets the top 16 bits, which lie above the 48-bit user addresses; the walk must hand back the
  // plain 0x500000.
  chain.record(0)[1] |= 0xFFFF000000000000ULL;
  uint64_t out[16];
  ASSERT_EQ(wf_mach_thread_frame_walk(chain.context(), out, 0, 16), 3u);
  EXPECT_EQ(out[1], SyntheticChain::returnAddress(0));

  // A record that points to itself would repeat forever; one pointing into
  // unmapped memory cannot be read. Both end the walk.
  SyntheticChain loop(3);
  // The walk has the instruction pointer and return address 0 by the time it reaches record 1.
  // That record's own return address is not reported, because its link cannot be followed.
  loop.record(1)[0] = reinterpret_cast<uint64_t>(loop.record(1));
  EXPECT_EQ(wf_mach_thread_frame_walk(loop.context(), out, 0, 16), 2u);
  EXPECT_EQ(wf_mach_backtrace_depth(loop.context()), 2u);

  SyntheticChain wild(3);
  wild.record(1)[0] = 0x10;  // below the record: also not followable
  EXPECT_EQ(wf_mach_thread_frame_walk(wild.context(), out, 0, 16), 2u);
  wild.record(1)[0] = 0x7ffffffff000ULL;  // above, aligned, unmapped
  EXPECT_EQ(wf_mach_thread_frame_walk(wild.context(), out, 0, 16), 2u);
}

// The calling thread's context describes the caller of the helper, so a walk
// made while this frame is alive starts here.
__attribute__((noinline)) uint32_t walkHere(uint64_t* out, uint32_t capacity, uint64_t* hereAddress) {
  wf_machine_context ctx;
  if (wf_mach_machine_context(wf_mach_thread_self(), &ctx) == nullptr) return 0;
  *hereAddress = reinterpret_cast<uint64_t>(&walkHere);
  // In: the room in `out`; out: the number of entries written.
  uint32_t count = capacity;
  wf_mach_thread_backtrace(0, &ctx, out, &count);
  return count;
}

TEST(WFMachHelpersThreads, SelfContext_WalkStartsInCaller) {
  uint64_t out[64];
  uint64_t here = 0;
  uint32_t n = walkHere(out, 64, &here);
  ASSERT_GE(n, 2u);
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(out[0]), &info), 0);
  // The first entry lies inside walkHere, the second in this test.
  EXPECT_GE(out[0], here);
  // The bound of 512 bytes assumes that walkHere compiles to less code than that.
  EXPECT_LT(out[0], here + 512);

  wf_thread_state_t state;
  ASSERT_TRUE(wf_thread_state(wf_mach_thread_self(), &state));
  EXPECT_NE(state.rsp, 0u);
  // An unknown flavor is refused, and so is the right flavor when the last argument is 41.
  EXPECT_FALSE(wf_mach_thread_get_state(wf_mach_thread_self(), &state, 99, 100));
  EXPECT_FALSE(wf_mach_thread_get_state(wf_mach_thread_self(), &state, WF_THREAD_STATE_FLAVOR, 41));
  EXPECT_FALSE(wf_mach_thread_state(0, nullptr));
  // A thread that is neither held nor the caller has no readable state.
  wf_testing::SleepingWorker other;
  wf_machine_context ctx;
  EXPECT_EQ(wf_mach_machine_context(other.tid(), &ctx), nullptr);
  EXPECT_EQ(wf_mach_link_register(&ctx), 0u);
}

TEST(WFMachHelpersThreads, ThreadName) {
  wf_testing::SleepingWorker worker("wf-named");
  char name[256];
  ASSERT_TRUE(wf_mach_thread_name(worker.tid(), name, sizeof name));
  EXPECT_STREQ(name, "wf-named");
  // This id is far above the largest thread id Linux gives out, so no thread can have it.
  EXPECT_FALSE(wf_mach_thread_name(0x7FFFFFF0u, name, sizeof name));
  EXPECT_FALSE(wf_mach_thread_queue_name(worker.tid(), name, sizeof name));  // runs no queue
}

TEST(WFMachHelpersStacks, StackSizeAndDumpCap) {
  int local = 0;
  // The stack grows down and its upper end stays put, so this size can be compared with the one
  // wf_stack_from_thread_state finds later for the same address.
  uint64_t size = wf_mach_stack_size(reinterpret_cast<uint64_t>(&local));
  EXPECT_GT(size, 0u);
  wf_thread_state_t state = {};
  state.rsp = reinterpret_cast<uint64_t>(&local);
  wf_stack_info info = wf_stack_from_thread_state(&state);
  EXPECT_EQ(info.stackPointer, state.rsp);
  EXPECT_EQ(info.length, size < WF_MAX_STACK_DUMP_SIZE ? size : WF_MAX_STACK_DUMP_SIZE);
  EXPECT_EQ(wf_mach_stack_size(16), 0u);  // below every mapping: the next region starts above
  uint64_t word = 0;
  // The checked copy returns 0 on success. Address 16 lies in the unmapped first page, so the
  // second copy must report an error instead of faulting.
  EXPECT_EQ(wf_mach_memcpy(reinterpret_cast<uint64_t>(&local), &word, sizeof(int)), 0);
  EXPECT_NE(wf_mach_memcpy(16, &word, sizeof word), 0);
}

// An unknown code gives an empty text, not null. Codes are named only under a known signal:
// SI_TKILL has a name with SIGABRT but none with SIGUSR1, whose own name is "Unknown".
TEST(WFMachHelpersNames, SignalAndCodeNamesFollowThisSystemsConstants) {
  struct Case {
    int signal;
    int code;
    const char* name;
    const char* codeName;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"},
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGSEGV, SI_KERNEL, "SIGSEGV", "SI_KERNEL"},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGFPE, FPE_FLTINV, "SIGFPE", "FPE_FLTINV"},
      {SIGILL, ILL_ILLOPC, "SIGILL", "ILL_ILLOPC"},
      {SIGILL, ILL_PRVOPC, "SIGILL", "ILL_PRVOPC"},
      {SIGTRAP, TRAP_BRKPT, "SIGTRAP", "TRAP_BRKPT"},
      {SIGTRAP, 77, "SIGTRAP", ""},
      {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL"},
      {SIGABRT, 3, "SIGABRT", ""},
      {SIGSEGV, SI_USER, "SIGSEGV", "SI_USER"},
      {SIGKILL, 0, "Unknown", ""},
      {SIGUSR1, SI_TKILL, "Unknown", ""},
      {0, 0, "Unknown", ""},
      {64, 1, "Unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + "/" + std::to_string(c.code));
    EXPECT_STREQ(wf_mach_bsdsignal_name(c.signal), c.name);
    EXPECT_STREQ(wf_mach_bsdsignal_code_name(c.signal, c.code), c.codeName);
  }
}

TEST(WFMachHelpersNames, ArchitectureAndUuidTexts) {
  // The subtype matters for type 12, where 6, 9 and 11 have names of their own and 3 falls back to
  // "arm-unknown". The other types are listed with one subtype each.
  struct Case {
    int32_t type;
    int32_t subtype;
    const char* name;
  } cases[] = {{7, 0, "i386"},          {12, 6, "armv6"},  {12, 9, "armv7"},    {12, 11, "armv7s"},
               {12, 3, "arm-unknown"},  {18, 0, "powerpc"}, {0x1000007, 3, "x86_64"}, {0x100000C, 0, "arm64"},
               {99, 0, "unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(wf_mach_binary_image_arch(c.type, c.subtype), c.name);

  // The leading 0x00 and 0x01 check that each byte keeps both digits ("0001"), and the last byte
  // that all 16 are written; 32 digits and the terminator fill the 33 chars.
  const uint8_t bytes[16] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30,
                             0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xff};
  char out[33];
  EXPECT_STREQ(wf_mach_binary_image_uuid(bytes, out), "0001abcdef102030405060708090a0ff");
}

std::string selfPath() {
  char buf[PATH_MAX];
  // readlink does not terminate the text, so the string is built from the returned length. On
  // failure the path is empty.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Accepts lowercase digits only, as the uuid texts are written; an empty text, given for an image
// without a build-id, fails on its length.
bool isHex32(const char* s) {
  if (s == nullptr || std::strlen(s) != 32) return false;
  for (const char* p = s; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

// The callback is a plain function pointer and cannot capture, so what it sees has to go into
// globals. They are never freed, which avoids destructors running at exit.
std::vector<wf_binary_image_info>* g_seen = new std::vector<wf_binary_image_info>;
std::vector<std::string>* g_seenUuids = new std::vector<std::string>;

TEST(WFMachHelpersImages, LoadBinaryImage_IntoArrayOrCallback) {
  std::vector<wf_binary_image_info> records(4);
  ASSERT_EQ(wf_mach_load_binary_image(records.data(), 4, nullptr, nullptr), 0);
  // The main program is expected first in the loader's order; the checks below and in the other
  // image tests rely on that.
  const wf_binary_image_info& exe = records[0];
  EXPECT_STREQ(exe.path, selfPath().c_str());
  EXPECT_EQ(std::string(exe.name), selfPath().substr(selfPath().rfind('/') + 1));
  EXPECT_TRUE(isHex32(exe.uuid)) << exe.uuid;
  EXPECT_STREQ(exe.arch, "x86_64");
  EXPECT_EQ(exe.isSystem, 0);
  auto fn = reinterpret_cast<uint64_t>(&wf_capture_test_level1);
  EXPECT_LE(exe.base, fn);
  // Strictly less is enough although base + size is the image's last address, since the function
  // is longer than one byte.
  EXPECT_LT(fn, exe.base + exe.size);
  // The texts stay valid after the call (static storage).
  std::string uuid0 = exe.uuid;
  // A second listing meets the same build-id again; the text handed out first must be unchanged
  // afterwards.
  std::vector<wf_binary_image_info> again(1);
  wf_mach_load_binary_image(again.data(), 1, nullptr, nullptr);
  EXPECT_EQ(uuid0, exe.uuid);

  bool sawLibc = false;
  for (const auto& r : records) {
    // Records beyond the number of loaded images are not written and keep a null path, while a
    // filled record has at least an empty one.
    if (r.path != nullptr && std::strstr(r.path, "libc.so") != nullptr) {
      sawLibc = true;
      EXPECT_EQ(r.isSystem, 1);
      EXPECT_STREQ(r.name, "libc.so.6");
    }
  }
  // The C library may come after the first four images, so the search is repeated over a list long
  // enough for the whole process.
  std::vector<wf_binary_image_info> all(256);
  ASSERT_EQ(wf_mach_load_binary_image(all.data(), 256, nullptr, nullptr), 0);
  for (const auto& r : all) {
    if (r.path != nullptr && std::strstr(r.path, "libc.so") != nullptr) sawLibc = true;
  }
  EXPECT_TRUE(sawLibc);

  // Through the callback, with one caller buffer for the uuid text.
  g_seen->clear();
  g_seenUuids->clear();
  char uuidBuffer[33];
  ASSERT_EQ(wf_mach_load_binary_image(nullptr, 3,
                                      [](wf_binary_image_info info) {
                                        g_seen->push_back(info);
                                        // Copies the text at once: all records point into
                                        // uuidBuffer, which the next image overwrites, so after
                                        // the call the pointers in g_seen show only the last uuid.
                                        g_seenUuids->push_back(info.uuid);
                                      },
                                      uuidBuffer),
            0);
  // More than three images are loaded, so exactly three calls show that `count` also limits the
  // callback.
  ASSERT_EQ(g_seen->size(), 3u);
  EXPECT_EQ((*g_seenUuids)[0], uuid0);
  // A count of 0 succeeds without an array or a callback, because images are loaded.
  EXPECT_EQ(wf_mach_load_binary_image(nullptr, 0, nullptr, nullptr), 0);
}

TEST(WFMachHelpersImages, TextSectionsHoldTheCode) {
  EXPECT_EQ(wf_textSections(nullptr), nullptr);
  uint32_t count = 0;
  wf_text_section* sections = wf_textSections(&count);
  ASSERT_NE(sections, nullptr);
  ASSERT_GT(count, 2u);
  auto fn = reinterpret_cast<uint64_t>(&wf_capture_test_level2);
  EXPECT_LE(sections[0].start, fn);
  // Here start + size is the first address after the code, unlike the image records, where base +
  // size is the last address.
  EXPECT_LT(fn, sections[0].start + sections[0].size);
  std::free(sections);
}

TEST(WFMachHelpersImages, LoadCommandPointerNeedsAnElfHeader) {
  std::vector<wf_binary_image_info> records(1);
  ASSERT_EQ(wf_mach_load_binary_image(records.data(), 1, nullptr, nullptr), 0);
  // An image's ELF header is mapped at its base, so the base from the record serves as the header
  // pointer.
  const void* header = reinterpret_cast<const void*>(records[0].base);
  EXPECT_NE(wf_mach_load_command_pointer(header), nullptr);
  // The array is zero-filled up to 64 bytes, the size of a 64-bit ELF header, so reading a whole
  // header from it stays in bounds.
  const char notElf[64] = "\xCF\xFA\xED\xFE";
  EXPECT_EQ(wf_mach_load_command_pointer(notElf), nullptr);
  EXPECT_EQ(wf_mach_load_command_pointer(nullptr), nullptr);
}

TEST(WFMachHelpersImages, Symbolicate_ResolvesExportedFunctionsOnly) {
  // The offset of 4 puts the address inside the function, so the lookup has to find the start by
  // itself; 0x10 belongs to no image.
  uint64_t addresses[2] = {reinterpret_cast<uint64_t>(&wf_capture_test_level3) + 4, 0x10};
  wf_address_symbol_info infos[2];
  wf_mach_backtrace_symbolicate(addresses, infos, 2);
  ASSERT_EQ(infos[0].found, 1);
  EXPECT_STREQ(infos[0].symbolName, "wf_capture_test_level3");
  EXPECT_EQ(infos[0].symbolAddress, reinterpret_cast<uintptr_t>(&wf_capture_test_level3));
  // The full path is expected even if the test was started by a bare name, since the main
  // program's path is replaced by its real one.
  EXPECT_STREQ(infos[0].imagePath, selfPath().c_str());
  EXPECT_EQ(infos[1].found, 0);
}

}  // namespace
