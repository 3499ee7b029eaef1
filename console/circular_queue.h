// A byte ring of fixed size that overwrites its oldest bytes: the store of
// the console module's recent game-log lines (console/native_log.h).
//
//   circular_queue* ring = createCircularQueue(30720);
//   insertCircularQueue(ring, bytes, n);          // wraps, overwriting the oldest
//   int32_t at = locateCircularQueue(ring, "\n", 1);
//   readCircularQueue(ring, out, start, end);     // out holds capacity bytes
//   freeCircularQueue(ring);
//
// Not thread-safe: the caller serialises every use of one ring.
#pragma once

#include <cstdint>

namespace Altocum::Wrenfall {

struct circular_queue {
  uint32_t capacity;
  uint8_t* buffer;  // capacity bytes, zero-filled at creation
  uint32_t writePos;  // the next byte's place; once wrapped, the oldest byte's
};

// Null when either allocation fails.
circular_queue* createCircularQueue(uint32_t capacity);
void freeCircularQueue(circular_queue* ring);
// Nothing happens for a null ring or bytes, length 0, or a length above the
// capacity.
void insertCircularQueue(circular_queue* ring, const void* bytes, uint32_t length);
// The first position, from the oldest byte on, where `pattern` starts (it may
// wrap); -1 when none, or for a null ring or pattern, length 0, a length above
// the capacity or a capacity of 0.
int32_t locateCircularQueue(const circular_queue* ring, const void* pattern, uint32_t length);
// Copies from `start` on, wrapping, up to (not including) `end`, at most
// capacity - 1 bytes (a start equal to the end copies that many), then a zero
// byte. The number of bytes copied, or -1 for a null ring or output.
int32_t readCircularQueue(const circular_queue* ring, void* output, uint32_t start, uint32_t end);

}  // namespace Altocum::Wrenfall
