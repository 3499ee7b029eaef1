// WFBoundedRegex: a case-insensitive regular-expression search whose cost is
// bounded whatever the pattern and the text, for patterns that come from the
// collection server and texts that come from the game, tested on the game's
// thread. The pattern is compiled once into a small automaton and run
// breadth-first (one pass over the text, every possible match position at
// once): no backtracking, so no pattern can take exponential time, and no
// recursion over the text, so no text can exhaust the stack. Only the first
// kMaxSearchLength characters of a text are searched.
//
//   std::string error;
//   auto re = WFBoundedRegex::compile("time ?out|socket \\d+", &error);
//   if (!re) log(error);                        // unsupported or malformed
//   else if (re->search(reason)) drop();
//
// Syntax: literals, ".", classes "[a-z_]" / "[^...]" with \d \w \s inside,
// \d \D \w \W \s \S, \b \B, ^ $ \A \z \Z, groups "(...)" and "(?:...)",
// "|", the quantifiers * + ? {n} {n,} {n,m} (a lazy "?" after one is
// accepted: only whether there is a match counts), escapes of punctuation,
// \t \n \r \f \v \e \0 \xHH \uHHHH, and a leading "(?i)". Back-references,
// look-around, other inline flags, possessive quantifiers, \p{...} and
// nested classes are refused at compile time. Letters fold in ASCII only.
//
// A compiled expression is immutable and may be searched from any thread at
// once. Never throws; not for signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class WFBoundedRegex {
 public:
  // Characters (code points) of a text that a search looks at.
  static constexpr size_t kMaxSearchLength = 512;
  // Longest pattern accepted, and the size of the automaton it may grow to
  // once counted repetitions are spelt out.
  static constexpr size_t kMaxPatternLength = 1024;
  static constexpr size_t kMaxProgramSize = 4096;

  // Null, with the reason in `error` (when given), for a pattern that is
  // malformed, uses something unsupported or is too large.
  static std::shared_ptr<const WFBoundedRegex> compile(const std::string& pattern, std::string* error);

  // Whether the pattern matches anywhere in the first kMaxSearchLength
  // characters of the UTF-8 text (invalid bytes count as one character
  // each). "$" and \z match at the end only when the text was not cut.
  bool search(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

  struct Inst;

 private:
  WFBoundedRegex() = default;

  std::string pattern_;
  std::vector<Inst> program_;
};

// One instruction of the automaton (public only for the compiler in the
// source file).
struct WFBoundedRegex::Inst {
  enum class Op : uint8_t { Char, Any, Class, Split, Jump, Match, Begin, End, WordBoundary, NotWordBoundary };
  Op op = Op::Match;
  bool negated = false;      // Class
  uint32_t ch = 0;           // Char (already folded)
  int32_t x = 0, y = 0;      // Split, Jump targets
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // Class
};
