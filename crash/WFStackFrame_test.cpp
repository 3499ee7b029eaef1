/*
 * Compares the printed forms of stack frames, thread call stacks, registers and binary images with
 * expected text. makeFrame builds the frames for the first two tests. The frame table spells out
 * whole lines, padding included. The thread test takes its expected strings from the frames' own
 * methods, so it checks which source and which form is picked, not the characters.
 */
#include "crash/WFStackFrame.h"

#include <gtest/gtest.h>

#include "crash/WFBinImage.h"
#include "crash/WFRegisters.h"
#include "crash/WFThreadInfo.h"

namespace {

// The offset is passed in, not derived, so callers keep it equal to load minus base:
// 0x7f00004012a0 - 0x7f0000400000 = 0x12a0 = 4768.
WFStackFrame makeFrame(uint8_t index, std::optional<std::string> module, uint64_t load, uint64_t base,
                       uint64_t offset, std::optional<std::string> symbol) {
  WFStackFrame f;
  f.setIndex(index);
  f.setModule(std::move(module));
  f.setLoadAddress(load);
  f.setBaseAddress(base);
  f.setOffset(offset);
  f.setSymbol(std::move(symbol));
  return f;
}

// The module is padded to 30 columns, so "libgame.so" is followed by 20 blanks of padding and one
// separator. debugDescription does not pad the module, shows a missing one as "(null)" and leaves
// the symbol out.
TEST(WFStackFrameText, LineFormsColumnForColumn) {
  struct Case {
    const char* name;
    WFStackFrame frame;
    const char* frameSymbol;
    const char* frame_;
    const char* debug;
  } cases[] = {
      {"short module, no symbol",
       makeFrame(0, "libgame.so", 0x7f00004012a0, 0x7f0000400000, 4768, std::nullopt),
       "0  libgame.so                     0x00007f00004012a0 0x00007f0000400000 + 4768",
       "0  libgame.so                     0x00007f00004012a0 0x00007f0000400000 + 4768",
       "0  libgame.so 0x00007f00004012a0 0x00007f0000400000 + 4768"},
      {"symbol replaces base and offset only in frameSymbol",
       makeFrame(12, "libgame.so", 0x4012a0, 0x400000, 4768, "GameLoop::tick + 16"),
       "12 libgame.so                     0x00000000004012a0 GameLoop::tick + 16",
       "12 libgame.so                     0x00000000004012a0 0x0000000000400000 + 4768",
       "12 libgame.so 0x00000000004012a0 0x0000000000400000 + 4768"},
      {"module of exactly 30 characters gets no padding",
       makeFrame(3, "abcdefghijklmnopqrstuvwxyz0123", 1, 1, 0, std::nullopt),
       "3  abcdefghijklmnopqrstuvwxyz0123 0x0000000000000001 0x0000000000000001 + 0",
       "3  abcdefghijklmnopqrstuvwxyz0123 0x0000000000000001 0x0000000000000001 + 0",
       "3  abcdefghijklmnopqrstuvwxyz0123 0x0000000000000001 0x0000000000000001 + 0"},
      {"longer module is not cut",
       makeFrame(4, "abcdefghijklmnopqrstuvwxyz0123456", 1, 1, 0, std::nullopt),
       "4  abcdefghijklmnopqrstuvwxyz0123456 0x0000000000000001 0x0000000000000001 + 0",
       "4  abcdefghijklmnopqrstuvwxyz0123456 0x0000000000000001 0x0000000000000001 + 0",
       "4  abcdefghijklmnopqrstuvwxyz0123456 0x0000000000000001 0x0000000000000001 + 0"},
      {"no module: 30 blanks, one column narrower; zero addresses print as 18 zeros",
       makeFrame(255, std::nullopt, 0, 0, 0, std::nullopt),
       "255                               000000000000000000 000000000000000000 + 0",
       "255                               000000000000000000 000000000000000000 + 0",
       "255 (null) 000000000000000000 000000000000000000 + 0"},
      {"module width counts characters, not bytes",
       makeFrame(1, "j\xC3\xA9u", 2, 1, 1, std::nullopt),
       "1  j\xC3\xA9u                            0x0000000000000002 0x0000000000000001 + 1",
       "1  j\xC3\xA9u                            0x0000000000000002 0x0000000000000001 + 1",
       "1  j\xC3\xA9u 0x0000000000000002 0x0000000000000001 + 1"},
  };
  for (const auto& c : cases) {
    // All rows share the checks below, so a failure needs the row's name to be traced to its case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame.frameSymbol(), c.frameSymbol);
    EXPECT_EQ(c.frame.frame(), c.frame_);
    EXPECT_EQ(c.frame.debugDescription(), c.debug);
  }
}

TEST(WFThreadInfoText, FallsBackThroughTheFrameSources) {
  // Modules, addresses and symbols all differ, so a returned line identifies its source. Each
  // frame has a symbol, so the form shows too: for the first, frameSymbol() ends in "f + 1" and
  // frame() in "000000000000000000 + 16".
  WFStackFrame sym = makeFrame(0, "a", 16, 0, 16, "f + 1");
  WFStackFrame bt = makeFrame(0, "b", 32, 0, 32, "g + 2");
  WFStackFrame ex = makeFrame(0, "c", 48, 0, 48, "h + 3");

  WFThreadInfo empty;
  EXPECT_TRUE(empty.callStackSymbols().empty());
  EXPECT_TRUE(empty.callStack().empty());
  EXPECT_TRUE(empty.exceptionCallStackSymbols().empty());

  WFThreadInfo onlyBacktrace;
  onlyBacktrace.setBacktrace({bt});
  EXPECT_EQ(onlyBacktrace.callStackSymbols(), std::vector<std::string>{bt.frameSymbol()});
  EXPECT_EQ(onlyBacktrace.callStack(), std::vector<std::string>{bt.frame()});
  // Without an exception stack the thread's own frames stand in, but as frame() lines with base
  // and offset, unlike callStackSymbols(), which keeps the symbol.
  EXPECT_EQ(onlyBacktrace.exceptionCallStackSymbols(), std::vector<std::string>{bt.frame()});

  // Stack frames win over the backtrace. The exception's own stack wins for the exception lines,
  // which then carry symbols.
  WFThreadInfo all;
  all.setStackFrames({sym});
  all.setBacktrace({bt});
  all.setExceptionCallStack({ex});
  EXPECT_EQ(all.callStackSymbols(), std::vector<std::string>{sym.frameSymbol()});
  EXPECT_EQ(all.callStack(), std::vector<std::string>{sym.frame()});
  EXPECT_EQ(all.exceptionCallStackSymbols(), std::vector<std::string>{ex.frameSymbol()});

  WFThreadInfo noException;
  noException.setStackFrames({sym});
  EXPECT_EQ(noException.exceptionCallStackSymbols(), std::vector<std::string>{sym.frame()});
}

// Short names are filled from the left: "rax" gets five blanks and "(null)" two. The ten
// characters of "longername" overrun the column uncut. A zero value has no "0x" and fills the same
// 18 columns with zeros.
TEST(WFRegistersText, NameRightAlignedInEightColumns) {
  struct Case {
    std::optional<std::string> name;
    uint64_t value;
    const char* expected;
  } cases[] = {
      {"rax", 0x1234, "     rax:0x0000000000001234"},
      {"rflags", 0, "  rflags:000000000000000000"},
      {"longername", ~0ull, "longername:0xffffffffffffffff"},
      {std::nullopt, 1, "  (null):0x0000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    WFRegisters r;
    r.setName(c.name);
    r.setContent(c.value);
    EXPECT_EQ(r.description(), c.expected);
    EXPECT_EQ(r.category(), 0u);
  }
}

TEST(WFBinImageText, ImageLineAndAddressFormat) {
  WFBinImage img;
  img.setBaseAddress(0x7f0000400000);
  img.setEndAddress(0x7f00004fffff);
  img.setName("libgame.so");
  img.setArch("x86_64");
  img.setUuid("9f1c00112233445566778899aabbccdd");
  img.setPath("/opt/game/libgame.so");
  EXPECT_EQ(img.debugDescription(),
            "0x00007f0000400000 - 0x00007f00004fffff libgame.so x86_64 <9f1c00112233445566778899aabbccdd> "
            "/opt/game/libgame.so");
  EXPECT_EQ(WFBinImage::formatAddress(0), "000000000000000000");
  EXPECT_EQ(WFBinImage::formatAddress(0x10), "0x0000000000000010");
  WFBinImage zero;
  // Unset texts print as nothing, not as "(null)", but their separators stay: three blanks before
  // "<>" and one after it.
  EXPECT_EQ(zero.debugDescription(), "000000000000000000 - 000000000000000000   <> ");
}

}  // namespace
