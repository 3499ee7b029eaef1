// The frame of the raw TCP exchange with the collection server: a 4-byte
// big-endian payload length, then the payload. The same frame goes both ways.
//
//   std::string wire = wf_tcpFrame(body);
//   WFTcpFrameDecoder reader;
//   while (reader.state() == WFTcpFrameDecoder::State::kNeedMore) reader.feed(nextBytes());
//   if (reader.state() == WFTcpFrameDecoder::State::kComplete) use(reader.payload());
//
// The decoder accepts its input in pieces of any size (the length itself may
// arrive split), stops at the end of the frame and refuses an empty or
// oversized announcement. Pure, no I/O; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/WFError.h"

// A reply is a gzipped answer envelope: a few kilobytes. Anything announcing
// more is not one of ours.
inline constexpr size_t kWFTcpMaxReplySize = 8u << 20;

// The frame for `payload`; nullopt when it does not fit the 32-bit length.
std::optional<std::string> wf_tcpFrame(std::string_view payload);

class WFTcpFrameDecoder {
 public:
  enum class State { kNeedMore, kComplete, kError };

  explicit WFTcpFrameDecoder(size_t maxPayload = kWFTcpMaxReplySize) : maxPayload_(maxPayload) {}

  // Takes bytes up to the end of the frame and returns the new state. Bytes
  // behind the frame are not part of it: they are counted in `ignoredBytes`.
  State feed(std::string_view bytes);

  State state() const { return state_; }
  // Set once the 4 length bytes are in.
  std::optional<uint32_t> announcedSize() const { return announced_; }
  // Bytes still missing before the frame is complete (at least 1 while
  // kNeedMore; 0 otherwise).
  size_t bytesWanted() const;
  const std::string& payload() const { return payload_; }
  std::string takePayload() { return std::move(payload_); }
  size_t ignoredBytes() const { return ignored_; }
  // Why the frame was refused (kError only).
  const std::optional<WFError>& error() const { return error_; }

 private:
  size_t maxPayload_;
  State state_ = State::kNeedMore;
  unsigned char header_[4] = {};
  size_t headerBytes_ = 0;
  std::optional<uint32_t> announced_;
  std::string payload_;
  size_t ignored_ = 0;
  std::optional<WFError> error_;
};
