// WFStoreObject: one value as the store keeps it, a settings value or the
// content of a record file. It is nil, a loosely typed value (WFValue: number,
// text, boolean, null-free containers), raw data (bytes that are never
// interpreted), a protobuf message (kept as its generated class), or an opaque
// C++ object that lives in memory only and cannot be archived.
//
//   WFStoreObject n = int64_t{42};                        // a number
//   WFStoreObject t = "https://example.test";             // a text
//   WFStoreObject d = WFStoreObject::data(requestBytes);  // raw data
//   WFStoreObject m = WFStoreObject(strategyMessage);     // a message (copied)
//   if (auto s = fetched.messageAs<WFPBMvtStrategy>()) ...
//
// Objects are immutable and share their content: copying one is cheap, and a
// copy handed to another thread never changes under it. A WFValue null is nil
// (saving nil removes a settings value). Not for signal handlers.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <google/protobuf/message.h>

#include "wrenfall/platform/value.h"

class WFStoreObject {
 public:
  enum class Kind { Nil, Value, Data, Message, Opaque };

  WFStoreObject() = default;
  WFStoreObject(std::nullptr_t) {}
  // A null value is nil; a binary value becomes raw data.
  WFStoreObject(WFValue value);
  // Anything a WFValue is made from: numbers, texts, booleans, initializer
  // lists of those.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, WFStoreObject> &&
             !std::is_same_v<std::remove_cvref_t<T>, WFValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
             !std::is_base_of_v<google::protobuf::Message, std::remove_cvref_t<T>> &&
             std::is_constructible_v<WFValue, T>)
  WFStoreObject(T&& v) : WFStoreObject(WFValue(std::forward<T>(v))) {}
  // A copy of the message, of its generated class.
  WFStoreObject(const google::protobuf::Message& message);
  // Shares the message; the caller must not change it afterwards. Null is nil.
  template <class M>
    requires std::derived_from<M, google::protobuf::Message>
  WFStoreObject(std::shared_ptr<M> message) {
    if (message) content_ = std::shared_ptr<const google::protobuf::Message>(std::move(message));
  }

  // Raw data: bytes written and read back unchanged.
  static WFStoreObject data(std::string bytes);
  // A C++ object for this process only (a memory settings value); saving it
  // with persistence fails, as it cannot be archived.
  static WFStoreObject opaque(std::any object);

  Kind kind() const;
  bool isNil() const { return kind() == Kind::Nil; }
  explicit operator bool() const { return !isNil(); }

  // The loosely typed value; a null WFValue for any other kind.
  const WFValue& value() const;
  bool isString() const;
  // The text when the object is a text, else "" (never fails).
  std::string stringValue() const;

  // The bytes of raw data, else null.
  const std::string* dataBytes() const;

  // The message, else null; messageAs<T>() is null unless it is a T.
  std::shared_ptr<const google::protobuf::Message> message() const;
  template <class M>
  std::shared_ptr<const M> messageAs() const {
    return std::dynamic_pointer_cast<const M>(message());
  }

  // The opaque object when it holds a T, else null.
  template <class T>
  const T* opaqueAs() const {
    if (auto p = std::get_if<std::shared_ptr<const std::any>>(&content_)) return std::any_cast<T>(p->get());
    return nullptr;
  }

  // True for the kinds that can be written to disk (value, data, message).
  bool isArchivable() const;

  // A one-line description for logs (texts quoted, data as its length,
  // messages as their type and text form).
  std::string description() const;

  // Same kind and same content (messages: same type and same bytes).
  friend bool operator==(const WFStoreObject& a, const WFStoreObject& b);

 private:
  std::variant<std::monostate, std::shared_ptr<const WFValue>, std::shared_ptr<const std::string>,
               std::shared_ptr<const google::protobuf::Message>, std::shared_ptr<const std::any>>
      content_;
};
