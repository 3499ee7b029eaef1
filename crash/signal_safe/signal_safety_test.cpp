// The first stage of the crash path calls only async-signal-safe functions:
// every undefined symbol of its library (and of the mapped-file writer
// units it calls, checked together with it) must be defined among them or
// be on the allow-list below, each with the reason it is safe. The list
// follows signal-safety(7); the few names beyond it are Linux system-call
// wrappers or runtime glue that keep no user-space state.
#include <gtest/gtest.h>

#include "tests/support/nm_symbols.h"
#include "tests/support/sanitizer_runtime.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Allowed {
  const char* name;
  const char* reason;
};

// Keep each entry's reason: an entry without one does not belong here.
const Allowed kAllowed[] = {
    // signal-safety(7)
    {"clock_gettime", "signal-safety(7)"},
    {"alarm", "signal-safety(7): a forked child's watchdog when no kernel timer can be made"},
    {"close", "signal-safety(7)"},
    {"fstat", "signal-safety(7)"},
    {"ftruncate", "signal-safety(7)"},
    {"getpid", "signal-safety(7)"},
    {"linkat", "signal-safety(7): names the crash-record file made ahead"},
    {"lseek", "signal-safety(7)"},
    {"memchr", "signal-safety(7)"},
    {"memcmp", "signal-safety(7)"},
    {"memcpy", "signal-safety(7)"},
    {"memmove", "signal-safety(7)"},
    {"memset", "signal-safety(7)"},
    {"open", "signal-safety(7)"},
    {"poll", "signal-safety(7): a zero time-out before each console write"},
    {"read", "signal-safety(7)"},
    {"sem_post", "signal-safety(7): wakes the watchdog thread"},
    {"stat", "signal-safety(7)"},
    {"strcmp", "signal-safety(7)"},
    {"strlen", "signal-safety(7)"},
    {"strncmp", "signal-safety(7)"},
    {"strrchr", "signal-safety(7)"},
    {"strstr", "signal-safety(7)"},
    {"unlink", "signal-safety(7)"},
    {"write", "signal-safety(7)"},
    // Linux system calls that signal-safety(7) does not name (it lists POSIX
    // functions): each is one trap into the kernel with no user-space state.
    {"mmap", "system call: maps the crash-record file"},
    {"munmap", "system call: remaps the crash-record file when it grows"},
    {"msync", "system call: flushes the crash-record file"},
    {"sched_yield", "system call: bounded waits for another crashing thread"},
    {"syscall", "system-call trampoline (gettid, statfs)"},
    {"getpagesize", "returns a value the loader stored at start-up"},
    {"__errno_location", "address of the thread's errno; no state"},
    {"strerrordesc_np", "returns a pointer into a constant table; unlike strerror, no locale or buffer"},
    {"_dl_find_object", "the loader's lock-free lookup of an address's image, async-signal-safe by its contract"},
    {"getauxval", "reads the auxiliary vector the C library stored at start-up"},
    // Compiler and runtime glue.
    {"_Unwind_Resume", "named by cleanup tables; runs only when an exception passes, which this code never throws"},
    {"__gxx_personality_v0", "named by cleanup tables; as above"},
    {"_GLOBAL_OFFSET_TABLE_", "made by the linker: a table of addresses, no code"},
    {"__stack_chk_fail", "stack protector: ends the process on a smashed stack"},
    // One relaxed atomic load in foundation/WFConstants.cpp.
    {"WFConstants::isDebugLogEnabled()", "a relaxed atomic load"},
    // Functions of wf_platform called by the thread hold, the stack walk and
    // the text backtrace writer, in units that also hold code for after the
    // crash (so not checked whole here), each reviewed alone.
    {"platform::checkedRead(unsigned long, void*, unsigned long)", "one process_vm_readv on this process"},
    {"platform::suspendedThreadContext(unsigned int, platform::MachineContext*)",
     "copies the registers a held thread's signal handler saved"},
    {"platform::listThreads(unsigned int*, int)", "getdents64 on /proc/self/task into the caller's array"},
    {"platform::threadName(unsigned int, char*, unsigned long)", "open, read and close of /proc/self/task/<tid>/comm"},
    {"platform::machineContextFromUcontext(void const*, platform::MachineContext*)", "copies registers"},
    {"platform::findGnuBuildId(unsigned char const*, unsigned long, unsigned long, unsigned char const**, unsigned long*)",
     "reads only the given note bytes"},
    {"platform::currentThreadId()", "one gettid system call"},
    {"platform::threadExists(unsigned int)", "one tgkill with signal 0"},
    {"platform::suspendThread(unsigned int, unsigned int)", "tgkill, then a bounded futex wait for the answer"},
    {"platform::suspendThreads(unsigned int const*, unsigned long, platform::SuspendResult*, unsigned int)",
     "as suspendThread, for a batch"},
    {"platform::resumeThread(unsigned int)", "an atomic store and a futex wake"},
};

struct Archive {
  std::string path;
  std::set<std::string> members;  // empty: every member
};

struct SymbolSets {
  std::set<std::string> defined;
  std::map<std::string, std::string> undefined;  // name -> the member that needs it
};

// The symbols of the chosen members of each archive.
bool collect(const std::vector<Archive>& archives, SymbolSets* out, std::set<std::string>* seenMembers) {
  for (const Archive& archive : archives) {
    std::vector<wftest::NmSymbol> symbols;
    if (!wftest::readNmSymbols(archive.path, &symbols)) return false;
    for (const wftest::NmSymbol& symbol : symbols) {
      if (!archive.members.empty() && archive.members.count(symbol.member) == 0) continue;
      seenMembers->insert(symbol.member);
      if (symbol.type == 'U' || symbol.type == 'w') {
        out->undefined.emplace(symbol.name, symbol.member);
      } else {
        out->defined.insert(symbol.name);
      }
    }
  }
  return true;
}

// The undefined names that are neither defined among the archives nor
// allowed, each with the member that needs it.
std::map<std::string, std::string> violations(const std::vector<Archive>& archives, std::set<std::string>* members) {
  SymbolSets sets;
  std::set<std::string> seen;
  EXPECT_TRUE(collect(archives, &sets, &seen)) << "nm failed";
  if (members != nullptr) *members = seen;
  std::set<std::string> allowed;
  for (const Allowed& a : kAllowed) allowed.insert(a.name);
  std::map<std::string, std::string> bad;
  for (const auto& [name, member] : sets.undefined) {
    if (sets.defined.count(name) == 0 && allowed.count(name) == 0 && !wf_testing::isSanitizerRuntimeSymbol(name)) bad.emplace(name, member);
  }
  return bad;
}

std::string describe(const std::map<std::string, std::string>& bad) {
  std::ostringstream out;
  for (const auto& [name, member] : bad) out << "  " << name << "  (needed by " << member << ")\n";
  return out.str();
}

// The first stage's library, with the mapped-file writer units of
// foundation that it calls.
std::vector<Archive> stageOne() {
  return {{WF_SIGNAL_SAFE_ARCHIVE, {}},
          {WF_FOUNDATION_ARCHIVE,
           {"TesselLiteWriter.cpp.o", "TesselLiteMemoryFile.cpp.o", "TesselLiteWriterSupport.cpp.o",
            "TesselLiteRawLog.cpp.o", "MemoryFileHeader.cpp.o", "WFTesselLiteUtlityCrashWriter.cpp.o",
            "TesselLiteSimpleWriter.cpp.o"}}};
}

TEST(SignalSafetyTest, StageOneCallsOnlyAsyncSignalSafeFunctions) {
  std::set<std::string> members;
  const std::map<std::string, std::string> bad = violations(stageOne(), &members);
  // Every named foundation unit was found: a renamed one must not drop out
  // of the check silently.
  EXPECT_EQ(members.count("TesselLiteWriter.cpp.o"), 1u);
  EXPECT_EQ(members.count("WFTesselLiteUtlityCrashWriter.cpp.o"), 1u);
  EXPECT_EQ(members.count("WFCrashStageOne.cpp.o"), 1u);
  EXPECT_EQ(members.count("WFTextBacktraceDump.cpp.o"), 1u);
  EXPECT_EQ(members.count("WFThreadSuspend.cpp.o"), 1u);
  EXPECT_EQ(members.count("WFCfiUnwinder.cpp.o"), 1u);
  EXPECT_EQ(members.count("WFMachSafeHelpers.cpp.o"), 1u);
  EXPECT_TRUE(bad.empty()) << "calls that are not async-signal-safe:\n" << describe(bad);
}

TEST(SignalSafetyTest, TheCheckFindsAnAllocation) {
  std::vector<Archive> archives = stageOne();
  archives.push_back({WF_SIGNAL_SAFETY_PROBE_ARCHIVE, {}});
  const std::map<std::string, std::string> bad = violations(archives, nullptr);
  EXPECT_EQ(bad.count("malloc"), 1u) << describe(bad);
}

TEST(SignalSafetyTest, EveryAllowedNameSaysWhy) {
  for (const Allowed& a : kAllowed) {
    SCOPED_TRACE(a.name);
    EXPECT_GT(std::string(a.reason).size(), 8u);
  }
}

}  // namespace
