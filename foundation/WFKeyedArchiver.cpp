/*
 * Turns store objects into JSON archive text and rebuilds them from it. Writing runs through
 * encodeRoot, which picks a form by the object's kind, then a dump to text, then archiveText,
 * which adds the header; reading runs through parseArchive, which checks that header, then
 * decodeRoot. The two halves mirror each other, so a change to a tag or to the "$" key rule in one
 * needs the same change in the other. A failure travels outward as an empty optional with a reason
 * in *error. No state is kept between calls.
 */
#include "foundation/WFKeyedArchiver.h"
#include "platform/utf8.h"

#include <cmath>
#include <limits>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace {

// archiveText pastes this between quotes without escaping, so it must hold no character that JSON
// would escape. parseArchive compares it exactly.
constexpr const char kArchiverName[] = "WFKeyedArchiver";
// parseArchive accepts only an equal number, so raising this makes existing archives unreadable
// unless the check there also admits the older value.
constexpr int64_t kArchiveVersion = 1;
// Deeper values are refused both ways: the encoder and decoder recurse, and a
// corrupt file must not be able to exhaust the stack.
constexpr int kMaxDepth = 256;

// Each tag is one "$" and a name. escapeKey makes sure that a caller's own key never takes this
// shape.
constexpr const char kTagData[] = "$data";
constexpr const char kTagMessage[] = "$message";
constexpr const char kTagDouble[] = "$double";

// Writes only on failure and never clears the text, so success has to be judged by the returned
// value, not by an old string in *error.
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// "$data" becomes "$$data", "$" becomes "$$" and "$$x" becomes "$$$x". Reading strips exactly one
// "$", so the mapping is reversible and two different keys cannot collide.
std::string escapeKey(const std::string& key) { return key.empty() || key[0] != '$' ? key : "$" + key; }

// A lone "$" is too short to be a tag, and "$$data" is an escaped caller key. An object with two
// or more keys is not a tag even if one starts with a single "$"; decodeValue then refuses that
// key.
bool isTag(const WFValue& v) {
  if (!v.is_object() || v.size() != 1) return false;
  const std::string& k = v.begin().key();
  return k.size() >= 2 && k[0] == '$' && k[1] != '$';
}

std::optional<WFValue> encodeMessage(const google::protobuf::Message& m, std::string* error) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  // Only a generated class can be rebuilt by name at read time.
  if (google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(d->full_name()) != d) {
    setError(error, "message type " + d->full_name() + " is not a generated type");
    return std::nullopt;
  }
  std::string bytes;
  // The partial calls, here and on reading, skip the check for required fields, so a message with
  // some of them unset can still be saved and restored.
  if (!m.SerializePartialToString(&bytes)) {
    setError(error, "message of type " + d->full_name() + " cannot be serialized");
    return std::nullopt;
  }
  // A message that would not parse back (a text field that is not UTF-8, for
  // one) is refused now rather than found unreadable at the next launch.
  std::unique_ptr<google::protobuf::Message> check(m.New());
  if (!check->ParsePartialFromString(bytes)) {
    setError(error, "message of type " + d->full_name() + " would not read back");
    return std::nullopt;
  }
  WFValue inner = WFValue::object();
  // decodeMessage looks the class up by this name, so renaming a message type makes archives that
  // hold it unreadable.
  inner["type"] = d->full_name();
  inner["bytes"] = WFKeyedArchiver::base64Encode(bytes);
  WFValue tag = WFValue::object();
  tag[kTagMessage] = std::move(inner);
  return tag;
}

// Builds a new tree in which every part can be written as JSON. Scalars pass through, containers
// recurse, and the first element that fails abandons the whole value. For example {"a":[<byte
// 0x01>]} becomes {"a":[{"$data":"AQ=="}]}.
std::optional<WFValue> encodeValue(const WFValue& v, int depth, std::string* error) {
  // The root is depth 0, so a value at depth 256 still passes and one at 257 is refused.
  if (depth > kMaxDepth) {
    setError(error, "value nested too deeply");
    return std::nullopt;
  }
  switch (v.type()) {
    case WFValue::value_t::null:
    case WFValue::value_t::boolean:
    case WFValue::value_t::number_integer:
    case WFValue::value_t::number_unsigned:
      return v;
    case WFValue::value_t::number_float: {
      double d = v.get<double>();
      // A plain dump would write a non-finite number as null and lose it, hence the tag.
      if (std::isfinite(d)) return v;
      WFValue tag = WFValue::object();
      tag[kTagDouble] = std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf");
      return tag;
    }
    case WFValue::value_t::string:
      // dump() throws on such text; checking first gives a plain reason.
      if (!platform::isValidUTF8(v.get_ref<const std::string&>())) {
        setError(error, "text is not valid UTF-8");
        return std::nullopt;
      }
      return v;
    // Dumped as it is, binary would turn into an ordinary JSON object and read back as a
    // dictionary, so it is tagged as base64 text.
    case WFValue::value_t::binary: {
      const auto& bin = v.get_binary();
      WFValue tag = WFValue::object();
      tag[kTagData] = WFKeyedArchiver::base64Encode(
          std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return tag;
    }
    case WFValue::value_t::array: {
      WFValue out = WFValue::array();
      for (const auto& e : v) {
        auto enc = encodeValue(e, depth + 1, error);
        if (!enc) return std::nullopt;
        out.push_back(std::move(*enc));
      }
      return out;
    }
    case WFValue::value_t::object: {
      WFValue out = WFValue::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!platform::isValidUTF8(it.key())) {
          setError(error, "dictionary key is not valid UTF-8");
          return std::nullopt;
        }
        auto enc = encodeValue(it.value(), depth + 1, error);
        if (!enc) return std::nullopt;
        out[escapeKey(it.key())] = std::move(*enc);
      }
      return out;
    }
    // Marks a failed parse and holds no value, so it falls through to the error below.
    case WFValue::value_t::discarded:
      break;
  }
  setError(error, "value of no type");
  return std::nullopt;
}

// Messages are encoded only here, as the root of an archive or as a direct dictionary entry;
// encodeValue never writes a message tag.
std::optional<WFValue> encodeRoot(const WFStoreObject& o, std::string* error) {
  switch (o.kind()) {
    case WFStoreObject::Kind::Value:
      return encodeValue(o.value(), 0, error);
    case WFStoreObject::Kind::Data: {
      WFValue tag = WFValue::object();
      // The same form as a binary value gets in encodeValue. decodeRoot reads both the same way,
      // so the kind that comes back is up to WFStoreObject's constructor.
      tag[kTagData] = WFKeyedArchiver::base64Encode(*o.dataBytes());
      return tag;
    }
    case WFStoreObject::Kind::Message:
      return encodeMessage(*o.message(), error);
    case WFStoreObject::Kind::Nil:
      setError(error, "nil cannot be archived");
      return std::nullopt;
    case WFStoreObject::Kind::Opaque:
      setError(error, "object cannot be archived");
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> dumpOrError(const WFValue& v, std::string* error) {
  try {
    return v.dump();
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "archive could not be written");
  }
  return std::nullopt;
}

std::optional<WFValue> decodeValue(const WFValue& v, int depth, std::string* error);

// The caller must have checked isTag, because the first key is read without looking. No tag
// handled here nests further values, so no depth is passed.
std::optional<WFValue> decodeTagAsValue(const WFValue& v, std::string* error) {
  const std::string& tag = v.begin().key();
  const WFValue& arg = v.begin().value();
  if (tag == kTagData) {
    if (!arg.is_string()) {
      setError(error, "malformed data tag");
      return std::nullopt;
    }
    auto bytes = WFKeyedArchiver::base64Decode(arg.get_ref<const std::string&>());
    if (!bytes) {
      setError(error, "malformed base64 in data tag");
      return std::nullopt;
    }
    return WFValue::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  }
  if (tag == kTagDouble) {
    // An argument that is not a string compares unequal to all three names and ends in the error
    // below.
    if (arg == "nan") return WFValue(std::numeric_limits<double>::quiet_NaN());
    if (arg == "inf") return WFValue(std::numeric_limits<double>::infinity());
    if (arg == "-inf") return WFValue(-std::numeric_limits<double>::infinity());
    setError(error, "malformed double tag");
    return std::nullopt;
  }
  // The result here is a WFValue, and only decodeRoot can return a message.
  if (tag == kTagMessage) {
    setError(error, "message inside a container");
    return std::nullopt;
  }
  // Refused instead of being returned as a dictionary: a caller's key with a leading "$" would
  // have been written with two.
  setError(error, "unknown tag " + tag);
  return std::nullopt;
}

// Reverses encodeValue. The depth is counted again because the text being read may nest deeper
// than anything the encoder would write.
std::optional<WFValue> decodeValue(const WFValue& v, int depth, std::string* error) {
  if (depth > kMaxDepth) {
    setError(error, "value nested too deeply");
    return std::nullopt;
  }
  if (v.is_array()) {
    WFValue out = WFValue::array();
    for (const auto& e : v) {
      auto dec = decodeValue(e, depth + 1, error);
      if (!dec) return std::nullopt;
      out.push_back(std::move(*dec));
    }
    return out;
  }
  if (v.is_object()) {
    // Must come before the loop, which refuses each key with a single leading "$", tags included.
    if (isTag(v)) return decodeTagAsValue(v, error);
    WFValue out = WFValue::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      // Lets through "$$x" and keys without a leading "$", and refuses "$" and "$x", which
      // escapeKey never produces.
      if (!k.empty() && k[0] == '$' && (k.size() < 2 || k[1] != '$')) {
        setError(error, "malformed dictionary key " + k);
        return std::nullopt;
      }
      auto dec = decodeValue(it.value(), depth + 1, error);
      if (!dec) return std::nullopt;
      // Undoes escapeKey: "$$data" gives "$data" and "$$" gives "$".
      out[k.empty() || k[0] != '$' ? k : k.substr(1)] = std::move(*dec);
    }
    return out;
  }
  return v;
}

std::optional<WFStoreObject> decodeMessage(const WFValue& arg, std::string* error) {
  // The contains checks have to come first: indexing a const JSON object with a missing key is
  // undefined.
  if (!arg.is_object() || !arg.contains("type") || !arg.contains("bytes") || !arg["type"].is_string() ||
      !arg["bytes"].is_string()) {
    setError(error, "malformed message tag");
    return std::nullopt;
  }
  const std::string& type = arg["type"].get_ref<const std::string&>();
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  // Finds only message types linked into the running program.
  const google::protobuf::Message* prototype =
      d ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(d) : nullptr;
  if (!prototype) {
    setError(error, "unknown message type " + type);
    return std::nullopt;
  }
  auto bytes = WFKeyedArchiver::base64Decode(arg["bytes"].get_ref<const std::string&>());
  if (!bytes) {
    setError(error, "malformed base64 in message tag");
    return std::nullopt;
  }
  // The factory owns the prototype, which must not be changed or freed; New() gives an empty
  // instance of the same class that belongs to us.
  std::shared_ptr<google::protobuf::Message> m(prototype->New());
  if (!m->ParsePartialFromString(*bytes)) {
    setError(error, "message of type " + type + " does not parse");
    return std::nullopt;
  }
  return WFStoreObject(std::move(m));
}

// Used for a whole archive and for each dictionary entry, which is why messages may be direct
// entries. The message tag has to be caught before decodeValue, which refuses it.
std::optional<WFStoreObject> decodeRoot(const WFValue& v, std::string* error) {
  if (isTag(v) && v.begin().key() == kTagMessage) return decodeMessage(v.begin().value(), error);
  auto dec = decodeValue(v, 0, error);
  if (!dec) return std::nullopt;
  return WFStoreObject(std::move(*dec));
}

// The root of an archive, or nullopt (with *error) for anything else.
std::optional<WFValue> parseArchive(std::string_view data, std::string* error) {
  // With exceptions off, bad JSON comes back as a discarded value.
  WFValue doc = WFValue::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    setError(error, "not a keyed archive (unreadable JSON)");
    return std::nullopt;
  }
  // is_object goes first because value() throws on anything else. A missing "archiver" yields
  // null, which equals no text.
  if (!doc.is_object() || doc.value("archiver", WFValue()) != kArchiverName || !doc.contains("root")) {
    setError(error, "not a keyed archive");
    return std::nullopt;
  }
  if (doc.value("version", WFValue()) != kArchiveVersion) {
    setError(error, "keyed archive of an unknown version");
    return std::nullopt;
  }
  // Moves the tree out of the local document; without the move the whole root would be copied.
  return std::move(doc["root"]);
}

// rootText is spliced in as it stands, so it must already be one complete JSON value. The text "1"
// gives {"archiver":"WFKeyedArchiver","root":1,"version":1}.
std::string archiveText(const std::string& rootText) {
  return std::string("{\"archiver\":\"") + kArchiverName + "\",\"root\":" + rootText +
         ",\"version\":" + std::to_string(kArchiveVersion) + "}";
}

}  // namespace

std::optional<std::string> WFKeyedArchiver::archivedDataWithRootObject(const WFStoreObject& object,
                                                                     std::string* error) {
  try {
    auto enc = encodeRoot(object, error);
    if (!enc) return std::nullopt;
    auto text = dumpOrError(*enc, error);
    if (!text) return std::nullopt;
    return archiveText(*text);
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "archive could not be built");
  }
  return std::nullopt;
}

WFStoreObject WFKeyedArchiver::unarchiveObjectWithData(std::string_view data, std::string* error) {
  try {
    auto root = parseArchive(data, error);
    if (!root) return WFStoreObject();
    auto obj = decodeRoot(*root, error);
    return obj ? *obj : WFStoreObject();
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "archive could not be read");
  }
  return WFStoreObject();
}

// Encodes each value on its own and joins the texts. One entry that cannot be encoded fails the
// whole archive, while reading leaves out single entries.
std::optional<std::string> WFKeyedArchiver::archivedDataWithDictionary(const Dictionary& dictionary,
                                                                     std::string* error) {
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : dictionary) {
    if (!platform::isValidUTF8(key)) {
      setError(error, "dictionary key is not valid UTF-8");
      return std::nullopt;
    }
    auto enc = encodedEntry(value, error);
    if (!enc) return std::nullopt;
    // The key stays unescaped here; archiveWithEncodedEntries escapes it, and doing it twice would
    // change the key read back.
    entries.emplace(key, std::move(*enc));
  }
  try {
    return archiveWithEncodedEntries(entries);
  } catch (...) {
    setError(error, "archive could not be built");
  }
  return std::nullopt;
}

std::optional<WFKeyedArchiver::Dictionary> WFKeyedArchiver::unarchiveDictionaryWithData(
    std::string_view data, std::string* error, std::vector<std::string>* skipped) {
  try {
    auto root = parseArchive(data, error);
    if (!root) return std::nullopt;
    // A root such as {"$data":"AQ=="} is a JSON object but stands for a single value.
    if (!root->is_object() || isTag(*root)) {
      setError(error, "archive root is not a dictionary");
      return std::nullopt;
    }
    Dictionary out;
    for (auto it = root->begin(); it != root->end(); ++it) {
      const std::string& k = it.key();
      // Keeps an entry's reason apart from *error, which is left for failures of the whole
      // archive. The entry "bad":{"$data":"!"} adds "bad: malformed base64 in data tag" to
      // *skipped.
      std::string why;
      if (!k.empty() && k[0] == '$' && (k.size() < 2 || k[1] != '$')) {
        if (skipped) skipped->push_back("malformed dictionary key " + k);
        continue;
      }
      std::string key = k.empty() || k[0] != '$' ? k : k.substr(1);
      auto obj = decodeRoot(it.value(), &why);
      if (!obj) {
        if (skipped) skipped->push_back(key + ": " + why);
        continue;
      }
      // The result holds no nil: such an entry is left out without a line in *skipped.
      if (!obj->isNil()) out.emplace(std::move(key), std::move(*obj));
    }
    return out;
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "archive could not be read");
  }
  return std::nullopt;
}

// The text has no archive header, so it can be kept and later spliced by
// archiveWithEncodedEntries.
std::optional<std::string> WFKeyedArchiver::encodedEntry(const WFStoreObject& value, std::string* error) {
  try {
    auto enc = encodeRoot(value, error);
    if (!enc) return std::nullopt;
    return dumpOrError(*enc, error);
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "value could not be encoded");
  }
  return std::nullopt;
}

// Values are pasted unchecked, so each must be a text from encodedEntry. Entries
// {"$b":"2","a":"1"} give the root {"$$b":2,"a":1}, and an empty map gives {}.
std::string WFKeyedArchiver::archiveWithEncodedEntries(const std::map<std::string, std::string>& entries) {
  std::string root = "{";
  bool first = true;
  for (const auto& [key, text] : entries) {
    if (!first) root += ',';
    first = false;
    // dump() adds the quotes and escapes, and throws if the key is not UTF-8; no handler here
    // catches that.
    root += WFValue(escapeKey(key)).dump();
    root += ':';
    root += text;
  }
  root += '}';
  return archiveText(root);
}

std::string WFKeyedArchiver::base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact size, with every started group of three bytes taking four characters: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as an addition because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to uint8_t comes first: where char is signed, a byte such as 0xFF would otherwise
    // spread its sign over the upper bits.
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Eight bits fill one character and two bits of the next, the rest being zero: "f" (0x66) gives
  // 25 and 32, so "Zg==".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Sixteen bits fill three characters with two zero bits left over: "fo" gives "Zm8=".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts only what base64Encode would write: full groups of four, no spaces, padding only at the
// end and unused bits zero. Thus each byte string has one accepted text. Empty text gives empty
// bytes.
std::optional<std::string> WFKeyedArchiver::base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Also the answer for '=', so padding in a wrong place is refused like any foreign character.
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = value(text[i]), b = value(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // The low four bits of the second character carry no data. "Zg==" passes (g is 32), "Zh=="
      // does not (h is 33).
      if ((b & 0x0F) != 0) return std::nullopt;
      out += char((a << 2) | (b >> 4));
      break;
    }
    int c = value(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // Two bits are unused here: "Zm8=" passes (8 is 60), "Zm9=" does not (9 is 61).
      if ((c & 0x03) != 0) return std::nullopt;
      out += char((a << 2) | (b >> 4));
      out += char(((b & 0x0F) << 4) | (c >> 2));
      break;
    }
    int d = value(c4);
    if (d < 0) return std::nullopt;
    // "Zm9v" is 25, 38, 61, 47 and gives 102, 111, 111, which is "foo". Each expression stays
    // within 0 to 255.
    out += char((a << 2) | (b >> 4));
    out += char(((b & 0x0F) << 4) | (c >> 2));
    out += char(((c & 0x03) << 6) | d);
  }
  return out;
}
