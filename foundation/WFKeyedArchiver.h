// WFKeyedArchiver: turns a store object into the bytes of a file and back, so
// that everything reads back as what was saved. The file is JSON text:
//
//   {"archiver":"WFKeyedArchiver","version":1,"root":<value>}
//
// A value is JSON, with three tagged forms for what JSON cannot say: raw data
// {"$data":"<base64>"}, a protobuf message {"$message":{"type":"<full name>",
// "bytes":"<base64>"}} and a non-finite double {"$double":"nan"|"inf"|"-inf"}.
// A dictionary key that begins with "$" is written with one more "$", so a
// one-key object whose key begins with a single "$" is always a tag. Integers
// stay integers and doubles stay doubles, written with enough digits to read
// back bit for bit. A message comes back as its generated class, rebuilt by
// full name from the generated descriptor pool.
//
//   std::string err;
//   std::optional<std::string> bytes = WFKeyedArchiver::archivedDataWithRootObject(obj, &err);
//   WFStoreObject back = WFKeyedArchiver::unarchiveObjectWithData(*bytes, &err);
//
// Errors are returned (nullopt / nil plus a reason in *error), never thrown.
// Texts must be UTF-8: a text that is not cannot be archived (store bytes as
// raw data instead). Not for signal handlers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/WFStoreObject.h"

class WFKeyedArchiver {
 public:
  using Dictionary = std::map<std::string, WFStoreObject>;

  // The archive of an archivable object (not nil, not opaque).
  static std::optional<std::string> archivedDataWithRootObject(const WFStoreObject& object,
                                                               std::string* error = nullptr);
  // The root object of an archive; nil when the bytes are not an archive of
  // this format or the root cannot be rebuilt. A dictionary root must hold
  // only plain values here (see unarchiveDictionaryWithData).
  static WFStoreObject unarchiveObjectWithData(std::string_view data, std::string* error = nullptr);

  // A dictionary from texts to store objects (the settings dictionary, whose
  // values may be messages or raw data).
  static std::optional<std::string> archivedDataWithDictionary(const Dictionary& dictionary,
                                                               std::string* error = nullptr);
  // nullopt when the bytes are not an archive or its root is not a
  // dictionary. Entries that cannot be rebuilt (an unknown message type, a
  // malformed tag) are left out and described in *skipped, one line each.
  static std::optional<Dictionary> unarchiveDictionaryWithData(
      std::string_view data, std::string* error = nullptr,
      std::vector<std::string>* skipped = nullptr);

  // Pieces for a writer that keeps a dictionary's entries encoded, so that
  // changing one entry re-encodes only that entry:
  // the JSON text of one encoded value (nullopt when it cannot be archived),
  static std::optional<std::string> encodedEntry(const WFStoreObject& value, std::string* error = nullptr);
  // and the archive of a dictionary whose values are such texts. Keys must be
  // UTF-8 (platform::isValidUTF8).
  static std::string archiveWithEncodedEntries(const std::map<std::string, std::string>& entries);

  static std::string base64Encode(std::string_view bytes);
  static std::optional<std::string> base64Decode(std::string_view text);
};
