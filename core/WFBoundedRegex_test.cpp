#include "core/WFBoundedRegex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <regex>
#include <string>
#include <vector>

namespace {

bool searches(const std::string& pattern, const std::string& text) {
  std::string error;
  auto re = WFBoundedRegex::compile(pattern, &error);
  EXPECT_TRUE(re) << pattern << ": " << error;
  return re && re->search(text);
}

TEST(WFBoundedRegex, Search_AgreesWithTheStandardEngineOnShortTexts) {
  // Patterns of the common syntax, each tried on every text; the standard
  // engine (case-insensitive ECMAScript) is the reference.
  const std::vector<std::string> patterns = {
      "timeout",          "time ?out",         "^Net",            "error$",        "a.c",
      "[0-9]+ms",         "\\d{3,}",           "socket\\s+\\d+",  "(foo|bar)baz",  "\\bnil\\b",
      "[^a-z]",           "x*",                "(ab)+c",          "a{2}b",         "colou?r",
      "\\.lua:\\d+",      "[A-F0-9]{8}",       "(?:lost|closed) connection",     "\\Bend",
      "^$",               "[\\w.]+@\\w+",      "a|b|c",           "(a|ab)(c|bcd)", "\\(x\\)",
  };
  const std::vector<std::string> texts = {
      "",
      "Request TIMEOUT after 30s",
      "net: time out",
      "network error",
      "abc abd a-c",
      "took 250ms",
      "code 12 and 12345",
      "SOCKET   42 refused",
      "barbaz",
      "value is nil here",
      "nilly",
      "lowercase",
      "ababc",
      "aab",
      "the color",
      "main.lua:12 in update",
      "deadBEEF00",
      "Lost connection to host",
      "weekend",
      "call (x) now",
      "mail me@host now",
      "abcd",
  };
  for (const std::string& p : patterns) {
    const std::regex reference(p, std::regex::ECMAScript | std::regex::icase);
    for (const std::string& t : texts) {
      SCOPED_TRACE("/" + p + "/ on \"" + t + "\"");
      EXPECT_EQ(searches(p, t), std::regex_search(t, reference));
    }
  }
}

TEST(WFBoundedRegex, Compile_RefusesWhatItCannotRunSafely) {
  const char* refused[] = {
      "(a",       "a)",       "[abc",       "*a",        "a{2,1}",    "(\\w)\\1",  "(?=x)",     "(?<n>x)",
      "(?s).",    "a++",      "\\p{L}",     "[[a]]",     "\\",        "[z-a]",     "\\xZZ",     "a{1001}",
      "\\q",
  };
  for (const char* pattern : refused) {
    SCOPED_TRACE(pattern);
    std::string error;
    EXPECT_FALSE(WFBoundedRegex::compile(pattern, &error));
    EXPECT_FALSE(error.empty());
  }
  // Too long, and too large once counted repetitions are spelt out.
  EXPECT_FALSE(WFBoundedRegex::compile(std::string(WFBoundedRegex::kMaxPatternLength + 1, 'a'), nullptr));
  EXPECT_FALSE(WFBoundedRegex::compile("(abcdefgh){900}", nullptr));
  // A leading case flag and a lazy quantifier are fine.
  EXPECT_TRUE(searches("(?i)ERROR.*?end", "an error at the end"));
}

TEST(WFBoundedRegex, Search_LooksAtTheFirstCharactersOnly) {
  const std::string head(WFBoundedRegex::kMaxSearchLength - 3, 'x');
  EXPECT_TRUE(searches("abc", head + "abc"));
  EXPECT_FALSE(searches("abc", head + "xabc"));
  // "$" does not match where the text was cut.
  EXPECT_FALSE(searches("x$", std::string(WFBoundedRegex::kMaxSearchLength + 10, 'x')));
  EXPECT_TRUE(searches("x$", std::string(WFBoundedRegex::kMaxSearchLength, 'x')));
  // Characters, not bytes: 510 two-byte characters then the key.
  std::string wide;
  for (int i = 0; i < 510; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(searches("ab", wide + "ab"));
  EXPECT_TRUE(searches("^.{3}$", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // Invalid bytes are characters of their own, not errors.
  EXPECT_TRUE(searches("a.b", std::string("a\xFF") + "b"));
}

struct HostileCase {
  std::string pattern;
  std::string text;
  bool match;
};

void* runHostile(void* arg) {
  auto* c = static_cast<HostileCase*>(arg);
  auto re = WFBoundedRegex::compile(c->pattern, nullptr);
  c->match = re && re->search(c->text);
  return nullptr;
}

TEST(WFBoundedRegex, Search_HostilePatternsOnLongTextsFinishOnASmallStack) {
  // Patterns that make a backtracking engine take exponential time or recurse
  // once per character, on a megabyte of text, on a 64 KiB stack.
  const std::string longText(1 << 20, 'a');
  HostileCase cases[] = {
      {"(a+)+b", longText, false},
      {"(a|aa)*c", longText, false},
      {"(.*)*x$", longText, false},
      {"(a*)*a{20}", longText, true},
  };
  for (HostileCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    const bool expected = c.match;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &runHostile, &c), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(c.match, expected);
  }
}

}  // namespace
