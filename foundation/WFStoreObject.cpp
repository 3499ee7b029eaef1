/*
 * Everything here reads or fills one variant, content_, whose active alternative alone decides the
 * kind. The constructors and factories sort their input on the way in: a null value or an empty
 * any stays nil, and binary values become raw data. The readers test for a single alternative and
 * otherwise give an empty answer, so they can be called before the kind is known. Equality
 * compares kinds first and only then looks at the content.
 */
#include "foundation/WFStoreObject.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

namespace {

// Allocated once and never freed, so the reference value() returns stays valid even while static
// objects are being destroyed.
const WFValue& nullValue() {
  static const WFValue* v = new WFValue();
  return *v;
}

}  // namespace

WFStoreObject::WFStoreObject(WFValue value) {
  if (value.is_null()) return;
  // Without this branch a binary value would have Kind::Value and compare unequal to the same
  // bytes made through data().
  if (value.is_binary()) {
    const auto& bin = value.get_binary();
    content_ = std::make_shared<const std::string>(bin.begin(), bin.end());
    return;
  }
  content_ = std::make_shared<const WFValue>(std::move(value));
}

WFStoreObject::WFStoreObject(const google::protobuf::Message& message) {
  // New() makes an empty message of the same runtime class, so the copy can still be cast to its
  // generated type by messageAs.
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  content_ = std::shared_ptr<const google::protobuf::Message>(std::move(copy));
}

WFStoreObject WFStoreObject::data(std::string bytes) {
  WFStoreObject o;
  o.content_ = std::make_shared<const std::string>(std::move(bytes));
  return o;
}

WFStoreObject WFStoreObject::opaque(std::any object) {
  WFStoreObject o;
  if (object.has_value()) o.content_ = std::make_shared<const std::any>(std::move(object));
  return o;
}

WFStoreObject::Kind WFStoreObject::kind() const {
  // The case numbers are positions in the declaration of content_; reordering its alternatives
  // means changing them here and in the std::get<4> of operator==.
  switch (content_.index()) {
    case 1: return Kind::Value;
    case 2: return Kind::Data;
    case 3: return Kind::Message;
    case 4: return Kind::Opaque;
    default: return Kind::Nil;
  }
}

const WFValue& WFStoreObject::value() const {
  if (auto p = std::get_if<std::shared_ptr<const WFValue>>(&content_)) return **p;
  return nullValue();
}

bool WFStoreObject::isString() const { return value().is_string(); }

std::string WFStoreObject::stringValue() const {
  const WFValue& v = value();
  return v.is_string() ? v.get<std::string>() : std::string();
}

const std::string* WFStoreObject::dataBytes() const {
  if (auto p = std::get_if<std::shared_ptr<const std::string>>(&content_)) return p->get();
  return nullptr;
}

std::shared_ptr<const google::protobuf::Message> WFStoreObject::message() const {
  if (auto p = std::get_if<std::shared_ptr<const google::protobuf::Message>>(&content_)) return *p;
  return nullptr;
}

bool WFStoreObject::isArchivable() const {
  Kind k = kind();
  return k == Kind::Value || k == Kind::Data || k == Kind::Message;
}

std::string WFStoreObject::description() const {
  try {
    switch (kind()) {
      case Kind::Nil: return "(null)";
      case Kind::Value:
        return value().dump(-1, ' ', false, WFValue::error_handler_t::replace);
      case Kind::Data: return "<data: " + std::to_string(dataBytes()->size()) + " bytes>";
      case Kind::Message: {
        auto m = message();
        return "<" + m->GetTypeName() + ": " + m->ShortDebugString() + ">";
      }
      case Kind::Opaque: return "<object>";
    }
  } catch (...) {
  }
  return "<?>";
}

bool operator==(const WFStoreObject& a, const WFStoreObject& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case WFStoreObject::Kind::Nil: return true;
    case WFStoreObject::Kind::Value: return a.value() == b.value();
    case WFStoreObject::Kind::Data: return *a.dataBytes() == *b.dataBytes();
    case WFStoreObject::Kind::Message: {
      auto ma = a.message();
      auto mb = b.message();
      // MessageDifferencer expects two messages of one type, so differing descriptors must be
      // settled before the call.
      if (ma->GetDescriptor() != mb->GetDescriptor()) return false;
      return google::protobuf::util::MessageDifferencer::Equals(*ma, *mb);
    }
    case WFStoreObject::Kind::Opaque:
      // std::any has no equality, so this compares addresses: a copy equals its source, while two
      // separate opaque(5) calls give unequal objects.
      return std::get<4>(a.content_) == std::get<4>(b.content_);
  }
  return false;
}
