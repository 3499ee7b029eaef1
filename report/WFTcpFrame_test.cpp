/*
 * Checks the frame encoder against literal bytes, then feeds its output to the decoder in
 * different pieces. Further cases cover bytes behind the frame, refused lengths and the number of
 * bytes still wanted.
 */
#include "report/WFTcpFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using State = WFTcpFrameDecoder::State;

std::string frameOf(const std::string& payload) { return *wf_tcpFrame(payload); }

TEST(WFTcpFrame, Encode_BigEndianLengthThenPayload) {
  // The explicit size is needed because the text starts with zero bytes. The literal is split
  // since the hex escape would otherwise take in "abc".
  EXPECT_EQ(frameOf("abc"), std::string("\x00\x00\x00\x03" "abc", 7));
  // 66051 bytes, chosen so that the four length bytes all differ and a wrong order shows.
  const std::string big(0x010203, 'x');
  EXPECT_EQ(frameOf(big).substr(0, 4), std::string("\x00\x01\x02\x03", 4));
}

TEST(WFTcpFrame, Decoder_AssemblesAnySplitOfTheFrame) {
  const std::string payload = "0123456789";
  const std::string wire = frameOf(payload);
  // The wire is 14 bytes long: 4 for the length and 10 of payload. Thirteen single bytes thus
  // leave one for the final feed, the only one that may complete the frame.
  struct Split {
    const char* name;
    std::vector<size_t> pieces;  // sizes; the rest comes as one last piece
  } splits[] = {
      {"whole", {}},
      {"length in two halves", {2, 2}},
      {"one byte at a time", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"payload as 6 and 4", {4, 6}},
      {"length and first payload byte together", {5}},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.name);
    WFTcpFrameDecoder reader;
    size_t at = 0;
    for (size_t n : s.pieces) {
      EXPECT_EQ(reader.feed(std::string_view(wire).substr(at, n)), State::kNeedMore);
      at += n;
    }
    EXPECT_EQ(reader.feed(std::string_view(wire).substr(at)), State::kComplete);
    EXPECT_EQ(reader.payload(), payload);
    EXPECT_EQ(reader.announcedSize(), 10u);
    EXPECT_EQ(reader.bytesWanted(), 0u);
  }
}

TEST(WFTcpFrame, Decoder_StopsAtTheEndOfTheFrame) {
  WFTcpFrameDecoder reader;
  EXPECT_EQ(reader.feed(frameOf("hello") + "trailing"), State::kComplete);
  EXPECT_EQ(reader.payload(), "hello");
  EXPECT_EQ(reader.ignoredBytes(), 8u);
  EXPECT_EQ(reader.feed("more"), State::kComplete);
  EXPECT_EQ(reader.payload(), "hello");
}

TEST(WFTcpFrame, Decoder_RefusesEmptyAndOversizedAnnouncements) {
  {
    WFTcpFrameDecoder reader;
    EXPECT_EQ(reader.feed(std::string("\0\0\0\0", 4)), State::kError);
    ASSERT_TRUE(reader.error());
    EXPECT_EQ(reader.error()->message, "empty frame");
  }
  {
    WFTcpFrameDecoder reader(1024);
    // Announces 0x0401, or 1025 bytes, one more than the limit.
    EXPECT_EQ(reader.feed(std::string("\x00\x00\x04\x01", 4)), State::kError);
    ASSERT_TRUE(reader.error());
  }
  {
    // The default limit refuses what no answer is ever near.
    WFTcpFrameDecoder reader;
    EXPECT_EQ(reader.feed("\xff\xff\xff\xff"), State::kError);
  }
}

TEST(WFTcpFrame, Decoder_WantsOnlyWhatIsMissing) {
  WFTcpFrameDecoder reader;
  EXPECT_EQ(reader.bytesWanted(), 4u);
  reader.feed(std::string("\x00\x00", 2));
  EXPECT_EQ(reader.bytesWanted(), 2u);
  reader.feed(std::string("\x00\x05" "ab", 4));
  // Five announced minus the two received.
  EXPECT_EQ(reader.bytesWanted(), 3u);
}

}  // namespace
