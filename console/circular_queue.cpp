/*
 * Keeps the most recent bytes in one heap buffer, with a single write position and no count of
 * bytes stored. Inserting writes at that position and moves it on modulo the capacity; locating
 * starts its search there, at the oldest byte, and returns a buffer position that reading accepts
 * as its start. Until the ring has wrapped, the zeros from creation still lie ahead of the write
 * position and count as data.
 */
#include "console/circular_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Altocum::Wrenfall {

circular_queue* createCircularQueue(uint32_t capacity) {
  auto* ring = static_cast<circular_queue*>(std::malloc(sizeof(circular_queue)));
  if (!ring) return nullptr;
  // calloc may return null for a size of 0, which would look like a failed allocation, so an empty
  // ring still gets one byte.
  ring->buffer = static_cast<uint8_t*>(std::calloc(capacity ? capacity : 1, 1));
  if (!ring->buffer) {
    std::free(ring);
    return nullptr;
  }
  ring->capacity = capacity;
  ring->writePos = 0;
  return ring;
}

void freeCircularQueue(circular_queue* ring) {
  if (!ring) return;
  std::free(ring->buffer);
  std::free(ring);
}

void insertCircularQueue(circular_queue* ring, const void* bytes, uint32_t length) {
  // Too long an input is dropped whole, not cut. This test also keeps a capacity of 0 away from
  // the modulo below.
  if (!ring || !bytes || length == 0 || length > ring->capacity) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  // Two copies at most: up to the end of the buffer, then from its start.
  const uint32_t first = std::min(length, ring->capacity - ring->writePos);
  // With capacity 8, position 6 and length 5, two bytes go to 6 and 7, three to 0 to 2, and the
  // position becomes 11 % 8 = 3.
  std::memcpy(ring->buffer + ring->writePos, in, first);
  std::memcpy(ring->buffer, in + first, length - first);
  ring->writePos = (ring->writePos + length) % ring->capacity;
}

int32_t locateCircularQueue(const circular_queue* ring, const void* pattern, uint32_t length) {
  if (!ring || !pattern || length == 0 || ring->capacity == 0 || length > ring->capacity) return -1;
  const auto* p = static_cast<const uint8_t*>(pattern);
  const uint32_t cap = ring->capacity;
  for (uint32_t i = 0; i < cap; ++i) {
    const uint32_t start = (ring->writePos + i) % cap;
    uint32_t k = 0;
    while (k < length && ring->buffer[(start + k) % cap] == p[k]) ++k;
    if (k == length) return static_cast<int32_t>(start);
  }
  return -1;
}

int32_t readCircularQueue(const circular_queue* ring, void* output, uint32_t start, uint32_t end) {
  if (!ring || !output) return -1;
  auto* out = static_cast<uint8_t*>(output);
  const uint32_t cap = ring->capacity;
  if (cap == 0) {
    out[0] = 0;
    return 0;
  }
  uint32_t n = 0;
  uint32_t pos = start % cap;
  end %= cap;
  // The end is tested only after a byte is copied, so equal start and end give capacity - 1 bytes.
  // The last place in the output is left for the zero.
  while (n < cap - 1) {
    out[n++] = ring->buffer[pos];
    pos = (pos + 1) % cap;
    if (pos == end) break;
  }
  out[n] = 0;
  return static_cast<int32_t>(n);
}

}  // namespace Altocum::Wrenfall
