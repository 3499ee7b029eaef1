/*
 * Drives uncaught and caught exceptions through the terminate handler and the throw hook. Cases
 * that end the process run as death tests: a child installs the handler, throws on a fresh thread,
 * and its exit status tells which way control went, 3 for the callback and 4 for the terminate
 * handler that was there before. The text printed to stderr then shows the type name, the reason
 * and the function of the first frame. The remaining tests run in the test process itself, so they
 * must put the terminate handler back.
 */
#include "crash/WFCrashCPPHandler.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/exception.h"

// Exported, so that the loader names them in the frames the callback prints.
extern "C" __attribute__((visibility("default"), noinline)) void wf_cpp_test_thrower() {
  throw std::runtime_error("bad level");
}
extern "C" __attribute__((visibility("default"), noinline)) void wf_cpp_test_caught_throw() {
  try {
    // The throw passes the hook and leaves this thread's record behind; catching the exception
    // does not clear it.
    wf_cpp_test_thrower();
  } catch (const std::exception&) {
  }
}

namespace {

// The callback prints what it received and ends the process with status 3.
void printingCallback(const WFCPPExceptionInfo* info) {
  Dl_info where{};
  const char* symbol = "?";
  // The symbol stays "?" when there are no frames or the loader knows no name for the address.
  if (info->frameCount > 0 && dladdr(reinterpret_cast<void*>(info->frames[0]), &where) != 0 &&
      where.dli_sname != nullptr) {
    symbol = where.dli_sname;
  }
  std::fprintf(stderr, "name=[%s] reason=[%s] frame0=[%s]\n", info->name,
               info->reason != nullptr ? info->reason : "(null)", symbol);
  std::fflush(stderr);
  // _exit flushes no stdio buffers, hence the flush before it. Ending here also keeps control from
  // returning to the terminate handler, which would go on to the previous one and end with status
  // 4.
  _exit(3);
}

void previousTerminate() {
  std::fprintf(stderr, "previous terminate\n");
  std::fflush(stderr);
  _exit(4);
}

// Runs the body on a thread of its own: the death test's statement is
// inside a catch-all, a thread entry is not.
template <class F>
void onBareThread(F body) {
  std::thread(body).join();
}

void terminateWith(void (*thrower)()) {
  // Must come before the install, which saves the handler it finds as the one to hand over to.
  std::set_terminate(&previousTerminate);
  wf_installCPPExceptionHandler(&printingCallback);
  onBareThread(thrower);
}

// The expected texts are used as regular expressions, so brackets and the like need a backslash:
// "name=[int]" becomes "name=\[int\]".
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// A non-const array, so that throwing it matches the handler's char* clause; a string literal is
// const and does not.
char g_mutableText[] = "mutable text";

// Two pages: the first readable, the second not. Text placed at the end of
// the first has no terminating zero before the unreadable page.
char* twoPagesSecondUnreadable() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  mprotect(static_cast<char*>(p) + page, page, PROT_NONE);
  return static_cast<char*>(p);
}
[[noreturn]] void throwUnterminatedText() {
  char* pages = twoPagesSecondUnreadable();
  // Exactly three bytes remain before the unreadable page. The copy reads those three, fails on
  // the next page and keeps "abc".
  char* text = pages + sysconf(_SC_PAGESIZE) - 3;
  std::memcpy(text, "abc", 3);
  throw text;
}
[[noreturn]] void throwUnreadableText() {
  // The very first read fails, so the reason is empty but not null: it prints as "[]", not as
  // "[(null)]".
  throw twoPagesSecondUnreadable() + sysconf(_SC_PAGESIZE);
}
[[noreturn]] void throwLongText() {
  // 4999 characters and a terminating zero. The reason buffer holds 1000 bytes, so 999 characters
  // and its own zero remain.
  static char text[5000];
  std::memset(text, 'x', sizeof text - 1);
  throw static_cast<char*>(text);
}
// Matches no typed catch clause of the handler, so it ends in the catch-all: the name is the
// demangled type and the reason is null.
struct Custom {
  int v;
};

struct TerminateCase {
  const char* label;
  void (*thrower)();
  const char* name;
  std::string reason;
};

// Lets a failure message show the case's label instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TerminateCase& c) { return os << c.label; }

class CPPTerminateTest : public ::testing::TestWithParam<TerminateCase> {
 protected:
  // The threadsafe style starts the test binary anew for each death test, so the child begins with
  // no handler installed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(CPPTerminateTest, NamesTypeAndValue) {
  const TerminateCase& c = GetParam();
  const std::string expected =
      escape(std::string("name=[") + c.name + "] reason=[" + c.reason + "]");
  EXPECT_EXIT(terminateWith(c.thrower), ::testing::ExitedWithCode(3), expected);
}

// The numeric rows use values that a wrong conversion would change: 200, 60000 and 4000000000
// would turn negative if read as signed types of the same width, and 'A' is reported by its code,
// 65. The labels become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, CPPTerminateTest,
    ::testing::Values(
        TerminateCase{"std_exception", [] { throw std::runtime_error("bad level"); }, "std::runtime_error",
                      "bad level"},
        TerminateCase{"exception_pointer", [] { throw static_cast<const std::exception*>(new std::logic_error("ptr")); },
                      "std::exception const*", "ptr"},
        TerminateCase{"char", [] { throw 'A'; }, "char", "65"},
        TerminateCase{"short", [] { throw static_cast<short>(-3); }, "short", "-3"},
        TerminateCase{"int", [] { throw 42; }, "int", "42"},
        TerminateCase{"long", [] { throw -5L; }, "long", "-5"},
        TerminateCase{"long_long", [] { throw 7LL; }, "long long", "7"},
        TerminateCase{"unsigned_char", [] { throw static_cast<unsigned char>(200); }, "unsigned char", "200"},
        TerminateCase{"unsigned_short", [] { throw static_cast<unsigned short>(60000); }, "unsigned short",
                      "60000"},
        TerminateCase{"unsigned_int", [] { throw 4000000000u; }, "unsigned int", "4000000000"},
        TerminateCase{"unsigned_long", [] { throw 9UL; }, "unsigned long", "9"},
        TerminateCase{"unsigned_long_long", [] { throw 18446744073709551615ULL; }, "unsigned long long",
                      "18446744073709551615"},
        TerminateCase{"float", [] { throw 1.5f; }, "float", "1.500000"},
        TerminateCase{"double", [] { throw 1.5; }, "double", "1.500000"},
        TerminateCase{"long_double", [] { throw 2.25L; }, "long double", "2.250000"},
        TerminateCase{"char_pointer", [] { throw static_cast<char*>(g_mutableText); }, "char*", "mutable text"},
        // A thrown char* is the game's pointer: read without faulting and
        // never past the reason's room.
        TerminateCase{"char_pointer_unterminated", &throwUnterminatedText, "char*", "abc"},
        TerminateCase{"char_pointer_unreadable", &throwUnreadableText, "char*", ""},
        TerminateCase{"char_pointer_long", &throwLongText, "char*", std::string(999, 'x')},
        TerminateCase{"string_literal", [] { throw "literal"; }, "char const*", "(null)"},
        TerminateCase{"other_type", [] { throw Custom{1}; }, "(anonymous namespace)::Custom", "(null)"}),
    [](const ::testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.label); });

class CPPHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Changes no terminate handler when nothing is installed, as after a death test, whose install
  // happened in the child only.
  void TearDown() override { wf_uninstallCPPExceptionHandler(); }
};

TEST_F(CPPHandlerTest, ThrowSiteOfTheTerminatingException) {
  EXPECT_EXIT(terminateWith(&wf_cpp_test_thrower), ::testing::ExitedWithCode(3),
              escape("frame0=[wf_cpp_test_thrower]"));
}

TEST_F(CPPHandlerTest, EarlierCaughtThrowIsNotTakenForTheTerminatingOne) {
  // The thread's latest recorded throw was caught; the exception that ends in
  // terminate never passed the hook, so the stack at terminate stands in.
  auto run = [] {
    std::set_terminate(&previousTerminate);
    wf_installCPPExceptionHandler(&printingCallback);
    onBareThread([] {
      wf_cpp_test_caught_throw();
      // rethrow_exception does not go through __cxa_throw, so the record still describes the
      // runtime_error. Even if the new object reuses its memory, the type comparison rejects the
      // record.
      std::rethrow_exception(std::make_exception_ptr(std::logic_error("never thrown here")));
    });
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "name=\\[std::logic_error\\] reason=\\[never thrown here\\]");
  // A first letter other than w rules out both wf_cpp_test functions, whose frames the stale
  // record would have given.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "frame0=\\[[^w]");
}

TEST_F(CPPHandlerTest, PlatformExceptionGoesToThePreviousTerminateHandler) {
  auto run = [] {
    std::set_terminate(&previousTerminate);
    wf_installCPPExceptionHandler(&printingCallback);
    // The hook records nothing for this type, and the terminate handler passes it on without
    // calling the callback, hence status 4 and not 3.
    onBareThread([] { platform::raise(platform::Exception("NSGenericException", "platform")); });
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(4), "previous terminate");
}

TEST_F(CPPHandlerTest, TerminateWithoutExceptionGoesToThePreviousHandler) {
  auto run = [] {
    std::set_terminate(&previousTerminate);
    wf_installCPPExceptionHandler(&printingCallback);
    onBareThread([] { std::terminate(); });
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(4), "previous terminate");
}

// Two separate functions, so that the pointer comparisons below can tell which handler was saved.
void firstTerminate() { std::abort(); }
void secondTerminate() { std::abort(); }

TEST_F(CPPHandlerTest, InstallKeepsTheFirstSavedHandlerAndUninstallRestoresIt) {
  std::terminate_handler before = std::set_terminate(&firstTerminate);
  // The second round shows that an uninstall leaves a state from which a new install works in the
  // same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(wf_installCPPExceptionHandler(&printingCallback));
    EXPECT_EQ(std::get_terminate(), &WFCPPExceptionTerminate);
    // If the second install saved the handler it finds now, the saved one would be our own, and
    // the uninstall below could not restore firstTerminate.
    std::set_terminate(&WFCPPExceptionTerminate);
    EXPECT_TRUE(wf_installCPPExceptionHandler(&printingCallback));
    EXPECT_TRUE(wf_uninstallCPPExceptionHandler());
    EXPECT_EQ(std::get_terminate(), &firstTerminate);
    // A repeated uninstall finds nothing installed and must leave the current handler alone.
    EXPECT_TRUE(wf_uninstallCPPExceptionHandler());
    EXPECT_EQ(std::get_terminate(), &firstTerminate);
  }
  // Once uninstalled, the next install has to save the handler of that moment, not the one kept
  // from the earlier rounds.
  std::set_terminate(&secondTerminate);
  wf_installCPPExceptionHandler(&printingCallback);
  wf_uninstallCPPExceptionHandler();
  EXPECT_EQ(std::get_terminate(), &secondTerminate);
  std::set_terminate(before);
}

TEST_F(CPPHandlerTest, CaughtThrowsPassThroughTheHook) {
  wf_installCPPExceptionHandler(&printingCallback);
  // The first recorded throw on a thread allocates its record and later ones reuse it, so the loop
  // covers both paths.
  for (int i = 0; i < 3; ++i) {
    try {
      wf_cpp_test_thrower();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad level");
    }
  }
  // This type skips the recording, but the hook must still forward the throw for the catch clause
  // to see it.
  try {
    platform::raise(platform::Exception("N", "R"));
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "N");
  }
}

}  // namespace
