// One thread of a crash or stack report: its identity, its frames (from the
// frame-pointer walk, the crashed thread's own backtrace, an uncaught
// exception's call stack) and optionally raw stack bytes, plus the stack
// text lines that reports and record files carry.
//
//   auto t = std::make_shared<WFThreadInfo>();
//   t->setIndex(static_cast<uint8_t>(position));   // wraps past 255
//   t->setStackFrames(frames);
//   for (const std::string& line : t->callStackSymbols()) ...
//
// Plain fields without locks: a thread record is filled by one capturer and
// then handed over whole. Not for signal handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crash/WFStackFrame.h"

class WFThreadInfo {
 public:
  uint8_t index() const { return index_; }
  void setIndex(uint8_t v) { index_ = v; }
  bool isHighLightedThread() const { return highLightThread_; }
  void setHighLightThread(bool v) { highLightThread_ = v; }
  // Nothing sets it; kept for the report's field.
  bool isMainThread() const { return mainThread_; }
  void setMainThread(bool v) { mainThread_ = v; }
  uint64_t threadId() const { return threadId_; }
  void setThreadId(uint64_t v) { threadId_ = v; }
  const std::string& name() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }

  const std::vector<WFStackFrame>& stackFrames() const { return stackFrames_; }
  void setStackFrames(std::vector<WFStackFrame> v) { stackFrames_ = std::move(v); }
  const std::vector<WFStackFrame>& backtrace() const { return backtrace_; }
  void setBacktrace(std::vector<WFStackFrame> v) { backtrace_ = std::move(v); }
  const std::vector<WFStackFrame>& exceptionCallStack() const { return exceptionCallStack_; }
  void setExceptionCallStack(std::vector<WFStackFrame> v) { exceptionCallStack_ = std::move(v); }

  // Raw stack bytes from the stack pointer upward (at most 16 KiB), nil when
  // not captured.
  const std::optional<std::string>& stackData() const { return stackData_; }
  void setStackData(std::optional<std::string> v) { stackData_ = std::move(v); }
  uint64_t stackBeginAddress() const { return stackBeginAddress_; }
  void setStackBeginAddress(uint64_t v) { stackBeginAddress_ = v; }
  // Raw return addresses when the server symbolicates; nil otherwise.
  const std::optional<std::vector<uint64_t>>& backtraceAddress() const { return backtraceAddress_; }
  void setBacktraceAddress(std::optional<std::vector<uint64_t>> v) { backtraceAddress_ = std::move(v); }

  // frameSymbol lines of stackFrames, or of backtrace when that gives none.
  std::vector<std::string> callStackSymbols() const;
  // The same two sources rendered with frame (always base + offset).
  std::vector<std::string> callStack() const;
  // frameSymbol lines of exceptionCallStack; else frame lines of stackFrames;
  // else frame lines of backtrace.
  std::vector<std::string> exceptionCallStackSymbols() const;

 private:
  uint8_t index_ = 0;
  bool highLightThread_ = false;
  bool mainThread_ = false;
  uint64_t threadId_ = 0;
  std::string name_;
  std::vector<WFStackFrame> stackFrames_;
  std::vector<WFStackFrame> backtrace_;
  std::vector<WFStackFrame> exceptionCallStack_;
  std::optional<std::string> stackData_;
  uint64_t stackBeginAddress_ = 0;
  std::optional<std::vector<uint64_t>> backtraceAddress_;
};
