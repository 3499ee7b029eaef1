/*
 * Renders a thread's stored frames as text, one line per frame in stored order, and falls back
 * from one frame list to the next.
 */
#include "crash/WFThreadInfo.h"

namespace {

std::vector<std::string> lines(const std::vector<WFStackFrame>& frames, bool withSymbols) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(withSymbols ? f.frameSymbol() : f.frame());
  return out;
}

}  // namespace

std::vector<std::string> WFThreadInfo::callStackSymbols() const {
  auto out = lines(stackFrames_, true);
  // Since each frame gives one line, an empty result means that the list itself held no frames.
  if (out.empty()) out = lines(backtrace_, true);
  return out;
}

std::vector<std::string> WFThreadInfo::callStack() const {
  auto out = lines(stackFrames_, false);
  if (out.empty()) out = lines(backtrace_, false);
  return out;
}

std::vector<std::string> WFThreadInfo::exceptionCallStackSymbols() const {
  auto out = lines(exceptionCallStack_, true);
  if (out.empty()) out = lines(stackFrames_, false);
  if (out.empty()) out = lines(backtrace_, false);
  return out;
}
