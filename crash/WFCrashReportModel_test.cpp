/*
 * Pins down the report model's visible behaviour: the exact register dump, which setters ignore
 * empty lists, what a fresh model returns, when the identifier becomes fixed, and reads during
 * writes. Most cases build their own model; the identifier case also changes the class-wide
 * session UUID and puts it back to none at its end.
 */
#include "crash/WFCrashReportModel.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each register's content equals its position, so a misplaced one shows up in the dump.
std::vector<WFRegisters> registers(size_t n) {
  std::vector<WFRegisters> out;
  for (size_t i = 0; i < n; ++i) {
    WFRegisters r;
    r.setName("r" + std::to_string(i));
    r.setContent(i);
    out.push_back(r);
  }
  return out;
}

TEST(WFCrashReportModel, ThreadStateLayout) {
  WFCrashReportModel empty;
  EXPECT_EQ(empty.threadState(), "Thread 0 crashed with X86_64 Thread State (64-bit):");

  WFCrashReportModel m;
  auto crashed = std::make_shared<WFThreadInfo>();
  crashed->setIndex(5);
  m.setCrashedThread(crashed);
  m.setRegisterList(registers(21));
  std::string dump = m.threadState();
  std::vector<std::string> lines;
  size_t start = 0, nl;
  // The loop takes only lines that end in a break; the dump's last line has none and is added
  // after it.
  while ((nl = dump.find('\n', start)) != std::string::npos) {
    lines.push_back(dump.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(dump.substr(start));
  // One header, five full rows of four, and one row for the 21st register.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Thread 5 crashed with X86_64 Thread State (64-bit):");
  // r0 has no 0x because printf's # flag adds no prefix to zero; the width of 18 is filled with
  // zeros instead.
  EXPECT_EQ(lines[1], "      r0:000000000000000000      r1:0x0000000000000001      r2:0x0000000000000002"
                      "      r3:0x0000000000000003");
  // A register takes 27 characters: the name padded to 8, a colon and 18 for the value, so a full
  // row has 108.
  for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(lines[i].size(), 4u * 27) << i;
  EXPECT_EQ(lines[6], "     r20:0x0000000000000014");
}

TEST(WFCrashReportModel, ListSettersIgnoreEmptyLists) {
  WFCrashReportModel m;
  auto t = std::make_shared<WFThreadInfo>();
  t->setName("main");
  m.setThreadList({t});
  // The empty list must not wipe the thread set just before.
  m.setThreadList({});
  ASSERT_EQ(m.threads().size(), 1u);
  EXPECT_EQ(m.threads()[0]->name(), "main");

  m.setRegisterList(registers(2));
  m.setRegisterList({});
  EXPECT_EQ(m.registers().size(), 2u);

  WFBinImage img;
  img.setName("a");
  m.setImageList({img});
  m.setImageList({});
  EXPECT_EQ(m.images().size(), 1u);
  // The plain setter replaces even with an empty list.
  m.setImages({});
  EXPECT_TRUE(m.images().empty());
}

TEST(WFCrashReportModel, ThreadIndexWrapsPast255) {
  WFThreadInfo t;
  // 259 does not fit in uint8_t and keeps its low eight bits, 259 - 256 = 3.
  t.setIndex(static_cast<uint8_t>(256 + 3));
  EXPECT_EQ(t.index(), 3);
}

TEST(WFCrashReportModel, FreshModelReadsEmpty) {
  WFCrashReportModel m;
  EXPECT_FALSE(m.isHandlingCrash());
  EXPECT_EQ(m.crashType(), 0);
  EXPECT_EQ(m.crashedTime(), 0);
  EXPECT_FALSE(m.crashName());
  EXPECT_FALSE(m.faultAddress());
  EXPECT_FALSE(m.crashedThread());
  EXPECT_FALSE(m.uncaughtException());
  EXPECT_FALSE(m.textCodeDataArray());
  EXPECT_TRUE(m.threads().empty());
  // Both calls must return the same object, not two equal ones.
  EXPECT_EQ(&WFCrashReportModel::sharedReport(), &WFCrashReportModel::sharedReport());
}

// The session UUID is class-wide state: the cases run in order in one test.
TEST(WFCrashReportModel, IdentifierTakesTheSessionUuidOrMakesOneOnce) {
  // Clears whatever an earlier test may have left, so the first model has to generate its own.
  WFCrashReportModel::setCrashUuidOfThisSession(std::nullopt);
  WFCrashReportModel noSession;
  std::string generated = noSession.identifier();
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(noSession.identifier(), generated);

  // An empty session value counts as none, so this model generates a UUID that differs from the
  // first.
  WFCrashReportModel::setCrashUuidOfThisSession(std::string());
  WFCrashReportModel emptySession;
  EXPECT_NE(emptySession.identifier(), generated);
  EXPECT_EQ(emptySession.identifier().size(), 36u);

  WFCrashReportModel::setCrashUuidOfThisSession(std::string("SESSION-UUID"));
  EXPECT_EQ(WFCrashReportModel::crashUuidOfThisSession(), "SESSION-UUID");
  WFCrashReportModel a, b;
  EXPECT_EQ(a.identifier(), "SESSION-UUID");
  EXPECT_EQ(b.identifier(), "SESSION-UUID");
  // Fixed on first read: a later session value does not change it.
  WFCrashReportModel::setCrashUuidOfThisSession(std::string("OTHER"));
  EXPECT_EQ(a.identifier(), "SESSION-UUID");
  // Generated identifiers stay fixed too, though two session values were set since.
  EXPECT_EQ(noSession.identifier(), generated);
  WFCrashReportModel::setCrashUuidOfThisSession(std::nullopt);
}

// Readers on other threads see whole values while the crashing thread writes.
TEST(WFCrashReportModel, ConcurrentReadersSeeWholeValues) {
  WFCrashReportModel m;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto name = m.crashName();
      // The name is absent until the first write; after that, anything but these two would be a
      // mix of old and new text.
      if (name) ASSERT_TRUE(*name == "SIGSEGV" || *name == "SIGBUS");
      auto threads = m.threads();
      for (const auto& t : threads) ASSERT_TRUE(t);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    m.setCrashName(std::string(i % 2 ? "SIGSEGV" : "SIGBUS"));
    // New objects each round, so the old list is replaced while the reader may still be walking
    // the one it took.
    m.setThreadList({std::make_shared<WFThreadInfo>(), std::make_shared<WFThreadInfo>()});
  }
  // Has to come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
