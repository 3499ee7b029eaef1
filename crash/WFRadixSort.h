// Sorts records by their unsigned 64-bit `value`, a byte at a time, skipping
// the bytes that all values share (most of them: an image spans a few
// megabytes). Stable: records of equal value keep their order. Symbol tables
// are sorted on a crashed thread, where a comparison sort of an image's
// symbols was a tenth of that thread's work for the whole report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

template <class Record>
void wfRadixSortByValue(std::vector<Record>& records) {
  if (records.size() < 2) return;
  constexpr int kDigits = sizeof(uint64_t);
  std::vector<std::array<size_t, 256>> counts(kDigits);
  for (auto& c : counts) c.fill(0);
  for (const Record& r : records) {
    for (int d = 0; d < kDigits; ++d) ++counts[static_cast<size_t>(d)][(static_cast<uint64_t>(r.value) >> (8 * d)) & 0xff];
  }
  std::vector<Record> sorted(records.size());
  for (int d = 0; d < kDigits; ++d) {
    std::array<size_t, 256>& c = counts[static_cast<size_t>(d)];
    if (c[(static_cast<uint64_t>(records[0].value) >> (8 * d)) & 0xff] == records.size()) continue;
    size_t at = 0;
    for (size_t& n : c) {
      const size_t here = n;
      n = at;
      at += here;
    }
    for (const Record& r : records) sorted[c[(static_cast<uint64_t>(r.value) >> (8 * d)) & 0xff]++] = r;
    records.swap(sorted);
  }
}
