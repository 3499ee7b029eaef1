/*
 * Looks a code point up by binary search in a table of ranges, sorted and without overlap.
 */
#include "report/WFUTF8.h"

#include <algorithm>
#include <iterator>

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kAlphanumericRanges[] = {
#include "report/WFUnicodeAlnum.inc"
};

}  // namespace

bool wf_isUnicodeAlphanumeric(char32_t codePoint) {
  const auto* end = std::end(kAlphanumericRanges);
  const auto* it = std::upper_bound(std::begin(kAlphanumericRanges), end, codePoint,
                                    [](char32_t cp, const CodePointRange& r) { return cp < r.first; });
  if (it == std::begin(kAlphanumericRanges)) return false;
  // Only the last range starting at or before codePoint can contain it.
  --it;
  return codePoint <= it->last;
}
