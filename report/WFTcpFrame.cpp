/*
 * Puts a payload behind its length and reads such a frame back from pieces of any size. The
 * decoder gathers the four length bytes, checks the announced size and then fills the payload.
 * Once it has left kNeedMore it only counts further bytes, so each frame needs a new decoder.
 */
#include "report/WFTcpFrame.h"

#include <algorithm>
#include <limits>

namespace {
constexpr char kFrameDomain[] = "WFTcpFrame";
}

std::optional<std::string> wf_tcpFrame(std::string_view payload) {
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  // Each cast keeps the low eight bits: a length of 0x010203 goes out as 00 01 02 03.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

size_t WFTcpFrameDecoder::bytesWanted() const {
  if (state_ != State::kNeedMore) return 0;
  if (!announced_) return 4 - headerBytes_;
  // Can't wrap below zero, because feed never appends more than was announced.
  return *announced_ - payload_.size();
}

WFTcpFrameDecoder::State WFTcpFrameDecoder::feed(std::string_view bytes) {
  if (state_ != State::kNeedMore) {
    ignored_ += bytes.size();
    return state_;
  }
  while (!bytes.empty() && state_ == State::kNeedMore) {
    if (!announced_) {
      const size_t take = std::min(bytes.size(), 4 - headerBytes_);
      for (size_t i = 0; i < take; ++i) header_[headerBytes_++] = static_cast<unsigned char>(bytes[i]);
      bytes.remove_prefix(take);
      if (headerBytes_ < 4) break;
      const uint32_t n = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) |
                         (uint32_t{header_[2]} << 8) | uint32_t{header_[3]};
      announced_ = n;
      if (n == 0) {
        state_ = State::kError;
        error_ = WFError{kFrameDomain, -1, "empty frame"};
        break;
      }
      if (n > maxPayload_) {
        state_ = State::kError;
        error_ = WFError{kFrameDomain, -1, "frame of " + std::to_string(n) + " bytes exceeds the limit"};
        break;
      }
      // Reserved only after the limit check, so an announcement can't claim more memory than
      // maxPayload_.
      payload_.reserve(n);
      continue;
    }
    const size_t take = std::min(bytes.size(), static_cast<size_t>(*announced_) - payload_.size());
    payload_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (payload_.size() == *announced_) state_ = State::kComplete;
  }
  ignored_ += bytes.size();
  return state_;
}
