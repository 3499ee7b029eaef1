/*
 * Compiles a pattern into a list of instructions and tells whether it matches anywhere in a text,
 * without backtracking and without regard to ASCII case. Parser turns the decoded pattern into a
 * tree of Node, Emitter flattens the tree into Inst entries, and compile appends the Match
 * instruction that ends them. search then follows all possible states side by side, one character
 * at a time. Nesting, repeat counts, program size and searched length are capped, and failures
 * come back as null or false rather than as exceptions.
 */
#include "core/WFBoundedRegex.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace {

using Inst = WFBoundedRegex::Inst;
using Op = Inst::Op;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Deep nesting would make the parser itself recurse deeply.
constexpr int kMaxNesting = 64;
constexpr uint32_t kMaxRepeat = 1000;

// Only the ASCII letters change: A is 65 and a is 97, hence the 32. Other letters, such as É,
// match only in the case they are written in.
uint32_t fold(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
uint32_t upper(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// \b and \B use this test while \w uses wordRanges; the two must cover the same characters, or \b
// would no longer fall at the edges of \w+.
bool isWordChar(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isLineTerminator(uint32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Allocated at first use and never deleted, so no destructor at process exit can take the ranges
// from a thread that is still compiling. The next two functions do the same.
const Ranges& digitRanges() {
  static const Ranges* r = new Ranges{{'0', '9'}};
  return *r;
}
const Ranges& wordRanges() {
  static const Ranges* r = new Ranges{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  return *r;
}
const Ranges& spaceRanges() {
  static const Ranges* r = new Ranges{{'\t', '\r'}, {' ', ' '}, {0x85, 0x85}, {0xA0, 0xA0}, {0x2028, 0x2029}};
  return *r;
}

// Decodes one UTF-8 character at `i`; an invalid byte is one character of
// its own (U+FFFD).
uint32_t decodeUtf8(std::string_view s, size_t& i) {
  // char may be signed; without the cast a byte such as 0xC3 would be negative and count as below
  // 0x80.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text must be caught before the loop reads past it: for a
  // two-byte lead at the last index, i + 1 equals the size.
  if (i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, which is é.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

// ---- syntax tree ------------------------------------------------------------

struct Node {
  // Char uses ch; Class uses ranges and negated; Concat and Alt use kids; Repeat uses min, max and
  // its single kid. End also holds before a final line terminator, EndStrict only at the very end.
  enum class Kind { Empty, Char, Any, Class, Concat, Alt, Repeat, Begin, End, EndStrict, WordB, NotWordB };
  Kind kind = Kind::Empty;
  uint32_t ch = 0;
  bool negated = false;
  Ranges ranges;
  std::vector<std::unique_ptr<Node>> kids;
  uint32_t min = 0;
  uint32_t max = 0;  // UINT32_MAX: unbounded
};
using NodePtr = std::unique_ptr<Node>;

NodePtr makeNode(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

NodePtr makeClass(const Ranges& ranges, bool negated) {
  NodePtr n = makeNode(Node::Kind::Class);
  n->ranges = ranges;
  n->negated = negated;
  return n;
}

// Recursive descent: parseAlt calls parseConcat, which calls parseRepeat, which calls parseAtom,
// and a group leads back to parseAlt one level deeper. A null node means failure and is handed up
// at once, with the reason in error_.
class Parser {
 public:
  explicit Parser(std::string_view pattern) {
    // Decoding everything first lets the parser look ahead by whole characters; the positions in
    // error messages therefore count characters, not bytes.
    for (size_t i = 0; i < pattern.size();) chars_.push_back(decodeUtf8(pattern, i));
  }

  NodePtr parse(std::string* error) {
    // A leading "(?i)" asks for what every search does anyway.
    if (chars_.size() >= 4 && chars_[0] == '(' && chars_[1] == '?' && chars_[2] == 'i' && chars_[3] == ')') pos_ = 4;
    NodePtr root = parseAlt(0);
    if (!error_.empty() || !root) {
      if (error) *error = error_.empty() ? "malformed pattern" : error_;
      return nullptr;
    }
    // parseAlt stops at a ')' that no group opened. For a)b it returns after a with pos_ at 1,
    // which is reported here.
    if (pos_ != chars_.size()) {
      if (error) *error = "unbalanced ')' at " + std::to_string(pos_);
      return nullptr;
    }
    return root;
  }

 private:
  bool atEnd() const { return pos_ >= chars_.size(); }
  uint32_t peek() const { return atEnd() ? 0 : chars_[pos_]; }
  // The first error is kept, so an outer level cannot replace the message of an inner one. The
  // result is false so that a bool caller can return it directly.
  bool fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at " + std::to_string(pos_);
    return false;
  }

  NodePtr parseAlt(int depth) {
    // The whole pattern is depth 0 and each group adds 1, so 64 nested groups pass and the 65th
    // fails.
    if (depth > kMaxNesting) {
      fail("nesting too deep");
      return nullptr;
    }
    NodePtr first = parseConcat(depth);
    if (!first) return nullptr;
    // A single alternative is returned without an Alt around it. In a| the second one is an empty
    // Concat, which matches the empty text.
    if (peek() != '|' || atEnd()) return first;
    NodePtr alt = makeNode(Node::Kind::Alt);
    alt->kids.push_back(std::move(first));
    while (!atEnd() && peek() == '|') {
      ++pos_;
      NodePtr next = parseConcat(depth);
      if (!next) return nullptr;
      alt->kids.push_back(std::move(next));
    }
    return alt;
  }

  NodePtr parseConcat(int depth) {
    NodePtr concat = makeNode(Node::Kind::Concat);
    while (!atEnd() && peek() != '|' && peek() != ')') {
      NodePtr atom = parseRepeat(depth);
      if (!atom) return nullptr;
      concat->kids.push_back(std::move(atom));
    }
    return concat;
  }

  NodePtr parseRepeat(int depth) {
    NodePtr atom = parseAtom(depth);
    if (!atom) return nullptr;
    // Quantifiers can stack: a{2}{3} wraps the first Repeat in a second one and asks for six a.
    while (!atEnd()) {
      uint32_t min = 0;
      uint32_t max = 0;
      const uint32_t c = peek();
      if (c == '*') {
        min = 0, max = UINT32_MAX;
        ++pos_;
      } else if (c == '+') {
        min = 1, max = UINT32_MAX;
        ++pos_;
      } else if (c == '?') {
        min = 0, max = 1;
        ++pos_;
      } else if (c == '{' && parseInterval(&min, &max)) {
        // parsed
      } else {
        // Reached by a character that is no quantifier and by a brace that parseInterval refused.
        // Without an error such a brace is an ordinary character, left for the next parseAtom.
        if (!error_.empty()) return nullptr;
        break;
      }
      // A bare ^ or \b cannot be repeated. A group comes back as a Concat or Alt node, so (^)*
      // passes this test, and the mark table in search keeps its loop from spinning.
      if (isAssertion(*atom)) {
        fail("nothing to repeat");
        return nullptr;
      }
      if (!atEnd() && peek() == '?') {
        ++pos_;  // lazy: the same language, and only a yes/no is asked
      } else if (!atEnd() && peek() == '+') {
        fail("possessive quantifiers are not supported");
        return nullptr;
      }
      NodePtr rep = makeNode(Node::Kind::Repeat);
      rep->min = min;
      rep->max = max;
      rep->kids.push_back(std::move(atom));
      atom = std::move(rep);
    }
    return atom;
  }

  static bool isAssertion(const Node& n) {
    return n.kind == Node::Kind::Begin || n.kind == Node::Kind::End || n.kind == Node::Kind::EndStrict ||
           n.kind == Node::Kind::WordB || n.kind == Node::Kind::NotWordB;
  }

  // "{n}", "{n,}", "{n,m}"; a "{" that starts none of them is a literal.
  bool parseInterval(uint32_t* min, uint32_t* max) {
    // Reads with its own index and moves pos_ only on success, so in a{x} nothing is used up and
    // the brace is read again as a literal. Once a digit has been read, as in a{2x, a malformed
    // rest fails the pattern instead.
    size_t p = pos_ + 1;
    auto number = [&](uint32_t* out) {
      size_t start = p;
      uint64_t v = 0;
      while (p < chars_.size() && chars_[p] >= '0' && chars_[p] <= '9') {
        v = v * 10 + (chars_[p] - '0');
        // Held at 1001 so that no digit string, however long, can overflow v, while the limit test
        // below still refuses it.
        if (v > kMaxRepeat) v = kMaxRepeat + 1;
        ++p;
      }
      *out = static_cast<uint32_t>(v);
      return p > start;
    };
    if (!number(min)) return false;
    if (p < chars_.size() && chars_[p] == '}') {
      *max = *min;
    } else if (p < chars_.size() && chars_[p] == ',') {
      ++p;
      if (!number(max)) *max = UINT32_MAX;
      if (p >= chars_.size() || chars_[p] != '}') return fail("malformed interval");
    } else {
      return fail("malformed interval");
    }
    if (*min > kMaxRepeat || (*max != UINT32_MAX && *max > kMaxRepeat)) return fail("repeat count too large");
    if (*max < *min) return fail("interval out of order");
    pos_ = p + 1;
    return true;
  }

  NodePtr parseAtom(int depth) {
    const uint32_t c = chars_[pos_++];
    switch (c) {
      case '(': {
        if (!atEnd() && peek() == '?') {
          if (pos_ + 1 < chars_.size() && chars_[pos_ + 1] == ':') {
            pos_ += 2;
          } else {
            fail("look-around, named groups and inline flags are not supported");
            return nullptr;
          }
        }
        // Groups capture nothing: (x) and (?:x) give the same tree.
        NodePtr inner = parseAlt(depth + 1);
        if (!inner) return nullptr;
        if (atEnd() || peek() != ')') {
          fail("missing ')'");
          return nullptr;
        }
        ++pos_;
        return inner;
      }
      case '[':
        return parseClass();
      case '.':
        return makeNode(Node::Kind::Any);
      case '^':
        return makeNode(Node::Kind::Begin);
      case '$':
        return makeNode(Node::Kind::End);
      case '\\':
        return parseEscape();
      case '*':
      case '+':
      case '?':
        fail("nothing to repeat");
        return nullptr;
      default: {
        NodePtr n = makeNode(Node::Kind::Char);
        // Folded because search folds the text: K is stored as k and would otherwise match
        // nothing.
        n->ch = fold(c);
        return n;
      }
    }
  }

  // The character of an escape that stands for one character; false (with
  // the error set) when the escape is unsupported.
  bool escapedChar(uint32_t c, uint32_t* out) {
    switch (c) {
      case 't': *out = '\t'; return true;
      case 'n': *out = '\n'; return true;
      case 'r': *out = '\r'; return true;
      case 'f': *out = '\f'; return true;
      case 'v': *out = '\v'; return true;
      case 'a': *out = 0x07; return true;
      case 'e': *out = 0x1B; return true;
      case '0': {
        uint32_t v = 0;
        // Up to three octal digits may follow the 0: \012 gives 1 * 8 + 2 = 10, a line feed, and
        // \0 alone gives 0.
        for (int k = 0; k < 3 && !atEnd() && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + (chars_[pos_++] - '0');
        *out = v;
        return true;
      }
      case 'x':
      case 'u': {
        const bool braced = c == 'x' && !atEnd() && peek() == '{';
        if (braced) ++pos_;
        const int digits = braced ? 6 : (c == 'x' ? 2 : 4);
        uint32_t v = 0;
        int n = 0;
        for (; n < digits && !atEnd(); ++n) {
          const uint32_t h = peek();
          uint32_t d;
          if (h >= '0' && h <= '9') d = h - '0';
          else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
          else break;
          v = v * 16 + d;
          ++pos_;
        }
        if (braced) {
          if (atEnd() || peek() != '}' || n == 0) return fail("malformed \\x{...}");
          ++pos_;
        } else if (n != digits) {
          return fail("malformed hexadecimal escape");
        }
        *out = v;
        return true;
      }
      default:
        break;
    }
    if (c >= '1' && c <= '9') return fail("back-references are not supported");
    // A letter with no meaning here fails rather than standing for itself, so \p is reported
    // instead of silently matching p.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return fail(std::string("unsupported escape \\") + char(c));
    *out = c;  // an escaped punctuation mark or any other character
    return true;
  }

  NodePtr parseEscape() {
    if (atEnd()) {
      fail("trailing backslash");
      return nullptr;
    }
    const uint32_t c = chars_[pos_++];
    switch (c) {
      case 'd': return makeClass(digitRanges(), false);
      case 'D': return makeClass(digitRanges(), true);
      case 'w': return makeClass(wordRanges(), false);
      case 'W': return makeClass(wordRanges(), true);
      case 's': return makeClass(spaceRanges(), false);
      case 'S': return makeClass(spaceRanges(), true);
      case 'b': return makeNode(Node::Kind::WordB);
      case 'B': return makeNode(Node::Kind::NotWordB);
      case 'A': return makeNode(Node::Kind::Begin);
      case 'z': return makeNode(Node::Kind::EndStrict);
      case 'Z': return makeNode(Node::Kind::End);
      default: break;
    }
    uint32_t ch = 0;
    if (!escapedChar(c, &ch)) return nullptr;
    NodePtr n = makeNode(Node::Kind::Char);
    n->ch = fold(ch);
    return n;
  }

  NodePtr parseClass() {
    NodePtr n = makeNode(Node::Kind::Class);
    if (!atEnd() && peek() == '^') {
      n->negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (atEnd()) {
        fail("missing ']'");
        return nullptr;
      }
      uint32_t c = chars_[pos_++];
      // A ] right after [ or [^ is a literal: []a] holds ] and a.
      if (c == ']' && !first) break;
      first = false;
      if (c == '[') {
        fail("nested classes are not supported");
        return nullptr;
      }
      if (c == '\\') {
        if (atEnd()) {
          fail("trailing backslash");
          return nullptr;
        }
        const uint32_t e = chars_[pos_++];
        // A shorthand adds its ranges and ends this round, so it cannot start a range: in [\d-z]
        // the hyphen is read next, as a character of its own.
        const Ranges* shorthand = e == 'd' ? &digitRanges() : e == 'w' ? &wordRanges() : e == 's' ? &spaceRanges() : nullptr;
        if (shorthand) {
          n->ranges.insert(n->ranges.end(), shorthand->begin(), shorthand->end());
          continue;
        }
        if (e == 'D' || e == 'W' || e == 'S' || e == 'b' || e == 'B') {
          fail("this escape is not supported in a class");
          return nullptr;
        }
        if (!escapedChar(e, &c)) return nullptr;
      }
      uint32_t last = c;
      // A hyphen makes a range only between two characters; in [a-] the closing bracket follows
      // it, so a and - are taken singly.
      if (pos_ + 1 < chars_.size() && peek() == '-' && chars_[pos_ + 1] != ']') {
        ++pos_;
        last = chars_[pos_++];
        if (last == '\\') {
          if (atEnd()) {
            fail("trailing backslash");
            return nullptr;
          }
          if (!escapedChar(chars_[pos_++], &last)) return nullptr;
        } else if (last == '[') {
          fail("nested classes are not supported");
          return nullptr;
        }
        if (last < c) {
          fail("class range out of order");
          return nullptr;
        }
      }
      // Ranges keep the case they were written in, and classContains tries both cases instead.
      // Folding the ends would turn [Z-a] into z to a, which is empty.
      n->ranges.emplace_back(c, last);
    }
    return n;
  }

  std::vector<uint32_t> chars_;
  size_t pos_ = 0;
  std::string error_;
};

// ---- automaton --------------------------------------------------------------

class Emitter {
 public:
  explicit Emitter(std::vector<Inst>* program) : program_(program) {}

  // Appends code for n that is entered at its first instruction and left just past its last, so
  // pieces join by standing next to each other. False means that the program is full and cannot be
  // used.
  bool emit(const Node& n) {
    if (program_->size() > WFBoundedRegex::kMaxProgramSize) return false;
    switch (n.kind) {
      case Node::Kind::Empty:
        return true;
      case Node::Kind::Char: {
        Inst i;
        i.op = Op::Char;
        i.ch = n.ch;
        return push(std::move(i));
      }
      case Node::Kind::Any:
        return push(simple(Op::Any));
      case Node::Kind::Class: {
        Inst i;
        i.op = Op::Class;
        i.negated = n.negated;
        i.ranges = n.ranges;
        return push(std::move(i));
      }
      case Node::Kind::Begin:
        return push(simple(Op::Begin));
      case Node::Kind::End: {
        Inst i = simple(Op::End);
        i.x = 0;  // before a final line terminator too
        return push(std::move(i));
      }
      case Node::Kind::EndStrict: {
        Inst i = simple(Op::End);
        i.x = 1;
        return push(std::move(i));
      }
      case Node::Kind::WordB:
        return push(simple(Op::WordBoundary));
      case Node::Kind::NotWordB:
        return push(simple(Op::NotWordBoundary));
      case Node::Kind::Concat:
        for (const NodePtr& k : n.kids) {
          if (!emit(*k)) return false;
        }
        return true;
      case Node::Kind::Alt: {
        // a|b becomes 0 Split to 1 or 3, 1 Char a, 2 Jump to 4, 3 Char b. The jumps are collected
        // because their target, the end of the last alternative, is known only once all are
        // written.
        std::vector<size_t> jumps;
        for (size_t k = 0; k < n.kids.size(); ++k) {
          size_t split = 0;
          const bool last = k + 1 == n.kids.size();
          if (!last) {
            split = program_->size();
            if (!push(simple(Op::Split))) return false;
            (*program_)[split].x = static_cast<int32_t>(program_->size());
          }
          if (!emit(*n.kids[k])) return false;
          if (!last) {
            jumps.push_back(program_->size());
            if (!push(simple(Op::Jump))) return false;
            (*program_)[split].y = static_cast<int32_t>(program_->size());
          }
        }
        for (size_t j : jumps) (*program_)[j].x = static_cast<int32_t>(program_->size());
        return true;
      }
      case Node::Kind::Repeat: {
        const Node& body = *n.kids.front();
        // The required copies come first: a{2,3} gives Char a twice, then a Split at 2 that goes
        // to a third copy at 3 or past it to 4.
        for (uint32_t k = 0; k < n.min; ++k) {
          if (!emit(body)) return false;
        }
        if (n.max == UINT32_MAX) {
          // a+ gives 0 Char a, 1 Split to 2 or 4, 2 Char a, 3 Jump back to 1. The exit is filled
          // in after the Jump is written.
          const size_t split = program_->size();
          if (!push(simple(Op::Split))) return false;
          (*program_)[split].x = static_cast<int32_t>(program_->size());
          if (!emit(body)) return false;
          Inst back = simple(Op::Jump);
          back.x = static_cast<int32_t>(split);
          if (!push(std::move(back))) return false;
          (*program_)[split].y = static_cast<int32_t>(program_->size());
          return true;
        }
        for (uint32_t k = n.min; k < n.max; ++k) {
          const size_t split = program_->size();
          if (!push(simple(Op::Split))) return false;
          (*program_)[split].x = static_cast<int32_t>(program_->size());
          if (!emit(body)) return false;
          (*program_)[split].y = static_cast<int32_t>(program_->size());
        }
        return true;
      }
    }
    return false;
  }

 private:
  static Inst simple(Op op) {
    Inst i;
    i.op = op;
    return i;
  }
  bool push(Inst i) {
    // Nested counts multiply: (a{1000}){1000} asks for a million copies, although each count alone
    // is allowed.
    if (program_->size() >= WFBoundedRegex::kMaxProgramSize) return false;
    program_->push_back(std::move(i));
    return true;
  }

  std::vector<Inst>* program_;
};

bool classContains(const Inst& inst, uint32_t c) {
  // The input is folded to lower case; a class written in upper case (or
  // negated) must still see the letter.
  const uint32_t u = upper(c);
  bool in = false;
  for (const auto& [lo, hi] : inst.ranges) {
    if ((c >= lo && c <= hi) || (u >= lo && u <= hi)) {
      in = true;
      break;
    }
  }
  // For [^A] and the letter A in the text, folded to a, the upper form lies in the range, so in is
  // true and the class refuses it.
  return in != inst.negated;
}

}  // namespace

std::shared_ptr<const WFBoundedRegex> WFBoundedRegex::compile(const std::string& pattern, std::string* error) {
  try {
    if (pattern.size() > kMaxPatternLength) {
      if (error) *error = "pattern longer than " + std::to_string(kMaxPatternLength) + " bytes";
      return nullptr;
    }
    Parser parser(pattern);
    NodePtr root = parser.parse(error);
    if (!root) return nullptr;
    std::shared_ptr<WFBoundedRegex> re(new WFBoundedRegex);
    re->pattern_ = pattern;
    Emitter emitter(&re->program_);
    Inst match;
    match.op = Op::Match;
    // push allows an exactly full program, but Match still needs a place, so that case is refused
    // too.
    if (!emitter.emit(*root) || re->program_.size() >= kMaxProgramSize) {
      if (error) *error = "pattern too complex";
      return nullptr;
    }
    re->program_.push_back(std::move(match));
    return re;
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
  } catch (...) {
    if (error) *error = "malformed pattern";
  }
  return nullptr;
}

// Changes nothing in the object: the working state is local and program_ is only read, so one
// compiled pattern can serve several searches at once.
bool WFBoundedRegex::search(std::string_view text) const {
  try {
    // Decode (and fold) at most kMaxSearchLength characters.
    std::vector<uint32_t> input;
    input.reserve(std::min(text.size(), kMaxSearchLength));
    size_t i = 0;
    while (i < text.size() && input.size() < kMaxSearchLength) input.push_back(fold(decodeUtf8(text, i)));
    // With part of the text left out, the last decoded character is not the real end, so $, \z and
    // \Z must fail.
    const bool cut = i < text.size();
    const size_t n = input.size();
    const size_t size = program_.size();

    // Breadth-first over the automaton: `mark` keeps each state once per
    // position, so a step costs at most one visit per instruction.
    std::vector<int32_t> current, next, stack;
    // Holds the last position at which each instruction was reached. Positions only grow, so it
    // needs no clearing, and SIZE_MAX equals none of them.
    std::vector<size_t> mark(size, SIZE_MAX);
    current.reserve(size);
    next.reserve(size);
    stack.reserve(size);

    auto assertionHolds = [&](const Inst& inst, size_t pos) {
      const uint32_t before = pos > 0 ? input[pos - 1] : 0;
      const uint32_t after = pos < n ? input[pos] : 0;
      switch (inst.op) {
        case Op::Begin:
          return pos == 0;
        case Op::End:
          if (cut) return false;
          if (pos == n) return true;
          // "$" and \Z also match before one final line terminator.
          return inst.x == 0 && pos + 1 == n && isLineTerminator(input[pos]);
        case Op::WordBoundary:
        case Op::NotWordBoundary: {
          // In foo bar, position 3 has o before and a space after, so it is a boundary. The
          // outside of the text counts as no word character, so an empty text has none.
          const bool boundary = (pos > 0 && isWordChar(before)) != (pos < n && isWordChar(after));
          return inst.op == Op::WordBoundary ? boundary : !boundary;
        }
        default:
          return false;
      }
    };

    // Follows jumps, splits and assertions from `pc` at `pos`; consuming
    // states go to `list`. True when the match state is reached.
    auto add = [&](std::vector<int32_t>& list, int32_t pc, size_t pos) {
      stack.clear();
      stack.push_back(pc);
      while (!stack.empty()) {
        const int32_t at = stack.back();
        stack.pop_back();
        // This also ends loops that consume nothing: in (a*)* the inner exit jumps back to the
        // outer Split, which is already marked at this position.
        if (mark[static_cast<size_t>(at)] == pos) continue;
        mark[static_cast<size_t>(at)] = pos;
        const Inst& inst = program_[static_cast<size_t>(at)];
        switch (inst.op) {
          case Op::Match:
            return true;
          case Op::Jump:
            stack.push_back(inst.x);
            break;
          case Op::Split:
            stack.push_back(inst.y);
            stack.push_back(inst.x);
            break;
          case Op::Begin:
          case Op::End:
          case Op::WordBoundary:
          case Op::NotWordBoundary:
            if (assertionHolds(inst, pos)) stack.push_back(at + 1);
            break;
          default:
            list.push_back(at);
            break;
        }
      }
      return false;
    };

    // At the top of a round, current holds the states carried over from the previous character.
    // They are marked with this same position, so adding instruction 0 for a new attempt enters
    // none of them twice. The test for the end comes after that add, so a match at the very end,
    // or in an empty text, is still found.
    for (size_t pos = 0;; ++pos) {
      // A match may start at every position.
      if (add(current, 0, pos)) return true;
      if (pos == n || current.empty()) {
        if (pos == n) return false;
        continue;
      }
      const uint32_t c = input[pos];
      next.clear();
      for (int32_t pc : current) {
        const Inst& inst = program_[static_cast<size_t>(pc)];
        bool step = false;
        switch (inst.op) {
          case Op::Char:
            step = inst.ch == c;
            break;
          case Op::Any:
            step = !isLineTerminator(c);
            break;
          case Op::Class:
            step = classContains(inst, c);
            break;
          default:
            break;
        }
        // A consuming instruction continues with the one after it, at the next position. Reaching
        // Match ends the search at once, since where the match lies is not reported.
        if (step && add(next, pc + 1, pos + 1)) return true;
      }
      current.swap(next);
    }
  } catch (...) {
    // Out of memory for the work lists: no match rather than an exception
    // on the game's thread.
    return false;
  }
}
