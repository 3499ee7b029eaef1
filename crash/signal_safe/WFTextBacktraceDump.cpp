// The crash and stuck writers of the plain-text backtrace file: static
// buffers, checked reads and system calls only, so that they run in a signal
// handler that interrupted the allocator, the loader or any lock holder.
#include "crash/signal_safe/WFTextBacktraceDump.h"

#include <elf.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "crash/signal_safe/WFCrashStageOne.h"
#include "crash/signal_safe/WFCrashWatchdogArm.h"
#include "crash/signal_safe/WFMachSafeHelpers.h"
#include "crash/signal_safe/WFTextBacktraceDumpState.h"
#include "crash/signal_safe/WFThreadSuspend.h"
#include "foundation/tessellite/TesselLiteRawLog.h"
#include "foundation/tessellite/TesselLiteSimpleWriter.h"
#include "platform/loader.h"
#include "platform/threads.h"

namespace wf_text_backtrace {

std::atomic<const char*> g_baseTexts[kBaseTextCount];
std::atomic<uint64_t> g_appLaunchTime{0};
char g_userIdBuffers[2][kUserIdCapacity];
std::atomic<int> g_userIdActive{-1};
std::atomic<tessellite::TesselLiteSimpleWriter*> g_writer{nullptr};
char g_writerPath[PATH_MAX];
std::atomic<tessellite::TesselLiteSimpleWriter*> g_unnamedWriter{nullptr};
char g_unnamedPath[PATH_MAX];
std::atomic<const r_debug*> g_rDebug{nullptr};
uintptr_t g_mainPhdr = 0;
size_t g_mainPhnum = 0;
const char* g_mainPath = "";

}  // namespace wf_text_backtrace

namespace {

using namespace wf_text_backtrace;

constexpr const char* kBaseTextKeys[kBaseTextCount] = {
    "ExceptionUUID:", "AppID:",     "BundleID:",  "Process:",    "Path:",       "DeviceID:",
    "DeviceModel:",   "IDFV:",      "OSVersion:", "AppVersion:", "SDKVersion:",
};

std::atomic_flag g_firstIn = ATOMIC_FLAG_INIT;
// The full report of this run's crash is stored; and the file a dump of a
// stopped handling went into, to be removed once it is.
std::atomic<bool> g_reportStored{false};
std::atomic<const char*> g_unreportedPath{nullptr};

// One line at a time into the static buffer, cut at 1023 bytes, then one
// append. Only the writer that took the one-shot flag uses these buffers.
constexpr size_t kLineCapacity = 1024;
char g_line[kLineCapacity];
constexpr uint32_t kMaxFrames = 500;
uint64_t g_frames[kMaxFrames];
constexpr int kMaxThreads = 4096;
uint32_t g_tids[kMaxThreads];
uint32_t g_batch[kWFThreadCaptureBatch];
char g_threadName[256];
char g_imagePath[512];
char g_uuid[33];
constexpr size_t kMaxPhdrs = 64;
ElfW(Phdr) g_phdrs[kMaxPhdrs];
uint8_t g_note[1024];

class Line {
 public:
  Line() { g_line[0] = '\0'; }
  Line& text(const char* s) {
    if (s == nullptr) return *this;
    while (*s != '\0' && length_ < kLineCapacity - 1) g_line[length_++] = *s++;
    return *this;
  }
  Line& unsignedDecimal(uint64_t v) { return text(tessellite::RawNumber(v).c_str()); }
  Line& decimal(int64_t v) { return text(tessellite::RawNumber(v).c_str()); }
  // "0x" and 16 lower-case digits: never "(nil)", never shorter than the
  // reader's 10-character minimum for an address.
  Line& address(uint64_t v) {
    static const char kDigits[] = "0123456789abcdef";
    text("0x");
    for (int shift = 60; shift >= 0 && length_ < kLineCapacity - 1; shift -= 4) {
      g_line[length_++] = kDigits[(v >> shift) & 0xF];
    }
    return *this;
  }
  // A line cut at the buffer's end still ends the line: a lost line break
  // would run it into the next one (the empty line that ends the headers).
  void writeTo(tessellite::TesselLiteSimpleWriter* writer) {
    if (length_ == kLineCapacity - 1 && g_line[length_ - 1] != '\n') g_line[length_ - 1] = '\n';
    writer->write(g_line, length_);
  }

 private:
  size_t length_ = 0;
};

bool readMemory(uintptr_t address, void* out, size_t size) {
  return address != 0 && wf_mach_memcpy(address, out, size) == 0;
}

// A C text of the loader's, page by page so that a text ending just before
// an unmapped page is still read.
bool readText(uintptr_t address, char* out, size_t capacity) {
  size_t length = 0;
  while (address != 0 && length < capacity - 1) {
    size_t pageLeft = 4096 - (address & 4095);
    size_t chunk = capacity - 1 - length < pageLeft ? capacity - 1 - length : pageLeft;
    if (!readMemory(address, out + length, chunk)) break;
    void* nul = std::memchr(out + length, '\0', chunk);
    if (nul != nullptr) return true;
    length += chunk;
    address += chunk;
  }
  out[length] = '\0';
  return length > 0;
}

const char* lastPathComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The GNU build-id of a note segment copied into `notes`, its first 16 bytes
// (zero-padded) as 32 hex digits; 32 zeros without one, so the image line
// keeps its five words.
const char* buildIdText(const uint8_t* notes, size_t size, size_t align) {
  uint8_t key[16] = {};
  const uint8_t* id = nullptr;
  size_t idSize = 0;
  if (notes != nullptr && platform::findGnuBuildId(notes, size, align, &id, &idSize)) {
    std::memcpy(key, id, idSize < 16 ? idSize : 16);
  }
  return wf_mach_binary_image_uuid(key, g_uuid);
}

const char* archOfMachine(uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return wf_mach_binary_image_arch(0x1000007, 3);
    case EM_AARCH64: return wf_mach_binary_image_arch(0x100000C, 0);
    case EM_386: return wf_mach_binary_image_arch(7, 3);
    default: return wf_mach_binary_image_arch(0, 0);
  }
}

uint16_t runningMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#else
  return EM_NONE;
#endif
}

// One image line from one entry of the loader's list: the start of its
// lowest load segment, the end of its highest (the same bounds the loader
// helpers report), the build-id and the architecture.
void writeImage(tessellite::TesselLiteSimpleWriter* writer, const link_map& entry, bool isMain) {
  uintptr_t bias = entry.l_addr;
  uintptr_t phdrAddress = 0;
  size_t phnum = 0;
  uint16_t machine = runningMachine();
  const char* path;
  if (isMain) {
    phdrAddress = g_mainPhdr;
    phnum = g_mainPhnum;
    path = g_mainPath;
  } else {
    ElfW(Ehdr) eh;
    if (readMemory(bias, &eh, sizeof(eh)) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(ElfW(Phdr))) {
      phdrAddress = bias + eh.e_phoff;
      phnum = eh.e_phnum;
      machine = eh.e_machine;
    }
    path = readText(reinterpret_cast<uintptr_t>(entry.l_name), g_imagePath, sizeof(g_imagePath)) ? g_imagePath : "";
  }
  if (phnum > kMaxPhdrs) phnum = kMaxPhdrs;
  if (phnum > 0 && !readMemory(phdrAddress, g_phdrs, phnum * sizeof(ElfW(Phdr)))) phnum = 0;

  uintptr_t lowest = UINTPTR_MAX;
  uintptr_t end = 0;
  const char* uuid = nullptr;
  for (size_t i = 0; i < phnum; ++i) {
    const ElfW(Phdr)& ph = g_phdrs[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t start = bias + ph.p_vaddr - ph.p_offset;
      if (start < lowest) lowest = start;
      if (bias + ph.p_vaddr + ph.p_memsz > end) end = bias + ph.p_vaddr + ph.p_memsz;
    } else if (ph.p_type == PT_NOTE && uuid == nullptr) {
      size_t size = ph.p_memsz < sizeof(g_note) ? ph.p_memsz : sizeof(g_note);
      if (readMemory(bias + ph.p_vaddr, g_note, size)) {
        const char* text = buildIdText(g_note, size, ph.p_align);
        if (std::strcmp(text, "00000000000000000000000000000000") != 0) uuid = text;
      }
    }
  }
  uintptr_t base = lowest == UINTPTR_MAX ? bias : lowest;
  if (isMain) {
    ElfW(Ehdr) eh;
    if (readMemory(base, &eh, sizeof(eh)) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0) machine = eh.e_machine;
  }
  if (uuid == nullptr) uuid = buildIdText(nullptr, 0, 4);
  uintptr_t last = end > base ? end - 1 : base;
  const char* name = path[0] != '\0' ? lastPathComponent(path) : "???";
  Line().text(name).text(" ").text(uuid).text(" ").address(base).text(" ").address(last).text(" ").text(
      archOfMachine(machine)).text("\n").writeTo(writer);
}

void writeImages(tessellite::TesselLiteSimpleWriter* writer) {
  const r_debug* debug = g_rDebug.load(std::memory_order_acquire);
  r_debug state;
  if (debug == nullptr || !readMemory(reinterpret_cast<uintptr_t>(debug), &state, sizeof(state))) return;
  uintptr_t current = reinterpret_cast<uintptr_t>(state.r_map);
  // A list changed under the walk (a dlclose on a running thread) ends it
  // rather than looping.
  for (int i = 0; current != 0 && i < 8192; ++i) {
    link_map entry;
    if (!readMemory(current, &entry, sizeof(entry))) break;
    writeImage(writer, entry, i == 0);
    current = reinterpret_cast<uintptr_t>(entry.l_next);
  }
}

// `crashTimeMs` 0: now. `expuid`, when given, in place of this run's.
void writeCommonInfo(tessellite::TesselLiteSimpleWriter* writer, uint64_t crashTimeMs,
                     const char* expuid = nullptr) {
  for (int i = 0; i < kBaseTextCount; ++i) {
    const char* value = i == kExpuid && expuid != nullptr ? expuid : g_baseTexts[i].load(std::memory_order_acquire);
    if (value != nullptr) {
      Line().text(kBaseTextKeys[i]).text(value).text("\n").writeTo(writer);
    }
    // The user id comes last of the texts.
    if (i == kSdkVersion) {
      int active = g_userIdActive.load(std::memory_order_acquire);
      if (active >= 0) Line().text("UserId:").text(g_userIdBuffers[active]).text("\n").writeTo(writer);
    }
  }
  Line().text("AppLaunchTime:").unsignedDecimal(g_appLaunchTime.load()).text("\n").writeTo(writer);
  uint64_t ms = crashTimeMs;
  if (ms == 0) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  }
  Line().text("AppCrashTime:").unsignedDecimal(ms).text("\n").writeTo(writer);
}

void writeThread(tessellite::TesselLiteSimpleWriter* writer, int position, uint32_t tid, bool triggered,
                 const wf_machine_context* context) {
  const char* name = platform::threadName(tid, g_threadName, sizeof(g_threadName)) && g_threadName[0] != '\0'
                         ? g_threadName
                         : "null";
  Line line;
  line.text("thread:").decimal(position).text(" name:").text(name).text(" ");
  if (triggered) line.text("triggered");
  line.text("\n").writeTo(writer);
  uint32_t count = kMaxFrames;
  if (context == nullptr || wf_mach_thread_backtrace(tid, context, g_frames, &count) == nullptr) count = 0;
  for (uint32_t i = 0; i < count; ++i) Line().address(g_frames[i]).text("\n").writeTo(writer);
}

// Every thread in the kernel's list order, the others held a batch at a
// time (side by side, released before the next batch) so the dump stays
// short with many threads. A thread that cannot be held gets no entry. The
// `known` thread, given with its registers, is walked from them and never
// held: the crashed thread, which its signal handler holds already.
void writeThreads(tessellite::TesselLiteSimpleWriter* writer, uint32_t self, uint32_t triggeredTid, uint32_t knownTid,
                  const wf_machine_context* knownContext) {
  int count = platform::listThreads(g_tids, kMaxThreads);
  if (count < 0) return;
  if (count > kMaxThreads) count = kMaxThreads;
  uint8_t held[kWFThreadCaptureBatch];
  for (int first = 0; first < count; first += static_cast<int>(kWFThreadCaptureBatch)) {
    size_t n = static_cast<size_t>(count - first) < kWFThreadCaptureBatch ? static_cast<size_t>(count - first)
                                                                           : kWFThreadCaptureBatch;
    // Port 0 is never held.
    for (size_t i = 0; i < n; ++i) {
      g_batch[i] = knownContext != nullptr && g_tids[first + i] == knownTid ? 0 : g_tids[first + i];
    }
    WFCrashBeginThreadCaptures(g_batch, n, held);
    for (size_t i = 0; i < n; ++i) {
      uint32_t tid = g_tids[first + i];
      int position = first + static_cast<int>(i);
      WFCrashWatchdogProgress();
      if (knownContext != nullptr && tid == knownTid) {
        writeThread(writer, position, tid, tid == triggeredTid, knownContext);
      } else if (tid == self) {
        wf_machine_context own;
        writeThread(writer, position, tid, tid == triggeredTid, wf_mach_machine_context(tid, &own));
      } else if (held[i] != 0) {
        wf_machine_context context;
        writeThread(writer, position, tid, tid == triggeredTid, wf_mach_machine_context(tid, &context));
      }
    }
    WFCrashEndThreadCaptures(g_batch, n, held);
  }
}

// The event block of a crash: its signal, with its code and fault address
// when they are known, and the empty line.
void writeSignalLines(tessellite::TesselLiteSimpleWriter* writer, int32_t signo, bool hasInfo, int32_t code,
                      uint64_t address) {
  Line().text("SignalNo:").decimal(signo).text("\n").writeTo(writer);
  if (hasInfo) {
    Line().text("SignalCode:").decimal(code).text("\n").writeTo(writer);
    Line().text("SignalAddress:").address(address).text("\n").writeTo(writer);
  }
  writer->write("\n", 1);
}

void writeTail(tessellite::TesselLiteSimpleWriter* writer) {
  writer->write("\n", 1);
  writeImages(writer);
  writer->write("\nEOF", 4);
}

uint32_t ownTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// The one-shot flag is spent by the first call even when no file is open.
tessellite::TesselLiteSimpleWriter* takeTheDump() {
  if (g_firstIn.test_and_set(std::memory_order_acq_rel)) return nullptr;
  tessellite::TesselLiteSimpleWriter* writer = g_writer.load(std::memory_order_acquire);
  if (writer == nullptr || !writer->openSuccessfully()) return nullptr;
  return writer;
}

// The crash dump of the calling thread's crash; `expuid` as writeCommonInfo's.
void writeCrashDump(tessellite::TesselLiteSimpleWriter* writer, int32_t signo, siginfo_t* info, void* context,
                    const char* expuid) {
  writeCommonInfo(writer, 0, expuid);
  writeSignalLines(writer, signo, info != nullptr, info != nullptr ? info->si_code : 0,
                   info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  uint32_t self = ownTid();
  wf_machine_context signalContext;
  const wf_machine_context* selfContext = nullptr;
  if (context != nullptr) {
    platform::machineContextFromUcontext(context, &signalContext);
    selfContext = &signalContext;
  }
  writeThreads(writer, self, self, self, selfContext);
  writeTail(writer);
}

}  // namespace

void wf_write_crash_backtrace_to_mmap(int32_t signo, siginfo_t* info, void* context) {
  tessellite::TesselLiteSimpleWriter* writer = takeTheDump();
  if (writer == nullptr) return;
  wf_text_backtrace_write_crash_dump(writer, signo, info, context);
  writer->close();
}

void wf_text_backtrace_write_crash_dump(tessellite::TesselLiteSimpleWriter* writer, int32_t signo, siginfo_t* info,
                                        void* context) {
  writeCrashDump(writer, signo, info, context, nullptr);
}

void wf_write_unreported_crash_backtrace() {
  if (g_reportStored.load()) return;
  const WFCrashStageOneScene* scene = WFCrashStageOneClaimedScene();
  // The crash-record file carries this crash already ("B29").
  if (scene == nullptr || scene->recordsWritten.load()) return;
  // A dump is there already: the first stage's, with the dump switch on.
  if (g_firstIn.test_and_set(std::memory_order_acq_rel)) return;
  tessellite::TesselLiteSimpleWriter* writer = g_writer.load(std::memory_order_acquire);
  const char* path = g_writerPath;
  if (writer == nullptr || !writer->openSuccessfully()) {
    writer = g_unnamedWriter.load(std::memory_order_acquire);
    path = g_unnamedPath;
    // Named before it is written: what is written before the process ends
    // is kept, however far it got.
    if (writer == nullptr || !writer->openAs(path)) return;
  }
  g_unreportedPath.store(path);
  writeCommonInfo(writer, scene->timeMs);
  // An exception's handling ends with SIGABRT.
  writeSignalLines(writer, scene->signo > 0 ? scene->signo : SIGABRT, scene->hasInfo, scene->code,
                   scene->faultAddress);
  // Without a signal context the crashed thread is held like the others: it
  // runs no handler of a signal.
  writeThreads(writer, ownTid(), scene->thread, scene->thread, scene->hasContext ? &scene->context : nullptr);
  writeTail(writer);
  writer->close();
  // The report was stored meanwhile.
  if (g_reportStored.load()) ::unlink(path);
}

void wf_textBacktraceCrashReportStored() {
  g_reportStored.store(true);
  if (const char* path = g_unreportedPath.load()) ::unlink(path);
}

namespace {

std::atomic_flag g_childIn = ATOMIC_FLAG_INIT;
alignas(tessellite::TesselLiteSimpleWriter) unsigned char g_childWriterRoom[sizeof(tessellite::TesselLiteSimpleWriter)];
char g_childPath[PATH_MAX];
char g_childId[37];

// A version-4 id in the form of this run's, from the kernel's random bytes
// (the time and process id when it has none to give).
void makeChildId() {
  uint8_t b[16] = {};
  if (::syscall(SYS_getrandom, b, sizeof b, 0x1 /* GRND_NONBLOCK */) != static_cast<long>(sizeof b)) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t mix[2] = {static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec),
                             static_cast<uint64_t>(::getpid())};
    std::memcpy(b, mix, sizeof b);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) g_childId[at++] = '-';
    g_childId[at++] = kHex[b[i] >> 4];
    g_childId[at++] = kHex[b[i] & 0x0f];
  }
  g_childId[at] = '\0';
}

// "<folder of this run's files>/backtrace_<seconds>_<id>.tessel"; false
// when no file of this run gave the folder.
bool makeChildPath() {
  const char* sibling = g_unnamedPath[0] != '\0' ? g_unnamedPath : g_writerPath;
  const char* slash = std::strrchr(sibling, '/');
  if (slash == nullptr) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const tessellite::RawNumber seconds(static_cast<int64_t>(now.tv_sec));
  const size_t folder = static_cast<size_t>(slash - sibling);
  const char* pieces[] = {"/backtrace_", seconds.c_str(), "_", g_childId, ".tessel"};
  size_t length = folder;
  for (const char* piece : pieces) length += std::strlen(piece);
  if (length >= sizeof g_childPath) return false;
  std::memcpy(g_childPath, sibling, folder);
  size_t at = folder;
  for (const char* piece : pieces) {
    const size_t n = std::strlen(piece);
    std::memcpy(g_childPath + at, piece, n);
    at += n;
  }
  g_childPath[at] = '\0';
  return true;
}

}  // namespace

void wf_write_forked_child_backtrace(int32_t signo, siginfo_t* info, void* context) {
  if (g_childIn.test_and_set(std::memory_order_acq_rel)) return;
  makeChildId();
  if (!makeChildPath()) {
    tessellite::rawLogError({" [NoneMallocBacktrace] no folder for a forked child's backtrace"});
    return;
  }
  // Made here, in room kept for it: the writer allocates nothing.
  auto* writer = new (g_childWriterRoom) tessellite::TesselLiteSimpleWriter(g_childPath, 0, /*updateTime=*/false);
  if (writer->openSuccessfully()) writeCrashDump(writer, signo > 0 ? signo : SIGABRT, info, context, g_childId);
  writer->close();
}

void wf_write_stuck_backtrace_to_mmap(const char* name, const char* message, int32_t threadId) {
  tessellite::TesselLiteSimpleWriter* writer = takeTheDump();
  if (writer == nullptr) return;
  writeCommonInfo(writer, 0);
  if (name != nullptr) Line().text("ExpName:").text(name).text("\n").writeTo(writer);
  if (message != nullptr) Line().text("ExpMsg:").text(message).text("\n").writeTo(writer);
  writer->write("\n", 1);
  // A thread id is sign-extended from 32 bits; no kernel thread id matches
  // a negative one.
  int64_t wanted = threadId;
  uint32_t triggered = wanted > 0 ? static_cast<uint32_t>(wanted) : 0;
  writeThreads(writer, ownTid(), triggered, 0, nullptr);
  writeTail(writer);
  writer->close();
}

