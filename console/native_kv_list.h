// The game's own key/value pairs for the console module's exception records:
// a list in which a key occurs once, newest first, sent in an exception
// record's value map under "C03_" followed by the key. No limit on the number
// or the length of entries; nothing is kept on disk.
//
//   putNativeKeyValue("level", "3");          // replaces an earlier "level"
//   getNativeKeyValueList(record.mutable_valuemap());
//
// Thread-safe: every access holds one mutex, a put from the removal of the
// old entry to the link of the new one. Not async-signal-safe.
#pragma once

#include <string>

#include <google/protobuf/map.h>

namespace Altocum::Wrenfall {

void putNativeKeyValue(const char* key, const char* value);
// False for a null key, a list never set up, or a key that is not there.
// With an output of `size` above 0, the old value is copied into it, cut to fit.
bool removeNativeKeyValue(const char* key, char* output, int size);
// Inserts every pair (newest first; a key the map holds already stays as it
// is, with a debug line); false when the list was never set up. Keys go out
// as consoleEscapedUTF8 gives them (console/console_utf8.h), values with bad
// bytes replaced.
bool getNativeKeyValueList(google::protobuf::Map<std::string, std::string>* map);
void freeNativeKeyValueList();

}  // namespace Altocum::Wrenfall
