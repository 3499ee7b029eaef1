// UTF-8 repair for the console module's wire strings: the collection server
// decodes with a full protobuf runtime, which refuses a whole packet over one
// string field that is not UTF-8, and the game hands its texts over as they
// are.
//
//   upload->set_expname(platform::validUTF8(name));  // bad bytes become U+FFFD
//   map->insert({consoleEscapedUTF8(key), value});    // bad bytes become "\xHH"
//
// Which bytes are well-formed is platform/utf8.h's rule, shared with the
// plug-in (header-only: nothing of it is linked).
//
// Pure, thread-safe, never throws; allocates.
#pragma once

#include <string>
#include <string_view>

namespace Altocum::Wrenfall {

// For texts that must stay apart, such as map keys: well-formed text comes
// back unchanged; in any other text each backslash is doubled and each byte
// that does not begin a well-formed sequence becomes "\x" and two upper-case
// hexadecimal digits. Two texts that are not UTF-8 so never give the same
// result; a well-formed text can still equal the result of one that is not.
std::string consoleEscapedUTF8(std::string_view text);

}  // namespace Altocum::Wrenfall
