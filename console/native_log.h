// The console module's recent game-log lines: one 30720-byte ring, created at
// the first kept line, each line "%m-%d %H:%M:%S <letter> <tag> <message>\n".
// The oldest bytes are overwritten; the read-out drops the partial line at
// the overwrite point. Game threads append; the upload worker reads the lines
// into an exception record as the attachment "wrenfalllog.txt".
//
//   appendNativeLog("W", "net", "timeout");
//   getNativeLog(&exceptionUpload);     // adds the attachment when the ring exists
//
// Thread-safe: every change and read of the ring holds one mutex; a line is
// formatted before the mutex is taken. Not async-signal-safe.
#pragma once

#include <cstdint>

#include "report/schema/VessaPkgLite.pb.h"

namespace Altocum::Wrenfall {

inline constexpr uint32_t kNativeLogCapacity = 30720;

// False for a null argument or a line that cannot be formatted. A line longer
// than the ring keeps only its line break.
bool appendNativeLog(const char* level, const char* tag, const char* message);
// The text's bytes as they are (no time, no line break); false for null.
bool appendWholeNativeLog(const char* text);
// The whole lines, oldest first, zero-terminated. False when the ring does
// not exist, for a null output, or when `size` is below the ring's capacity.
bool getNativeLog(char* output, int size);
// Appends the attachment "wrenfalllog.txt" (type 1) when the ring exists.
void getNativeLog(QRV_PB::ExceptionUpload* record);
void closeNativeLog();

}  // namespace Altocum::Wrenfall
