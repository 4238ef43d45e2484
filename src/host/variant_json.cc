/*
 * Converts values between JSON and Variant in both directions. Reading is one switch on the JSON
 * type that either yields a Variant or throws DispatchError. Writing recurses through WriteValue
 * and WriteObject, which share a running size, the set of objects already met and the list that
 * keeps them alive. Handing objects out is a separate last step, so a Write that throws leaves the
 * receiver untouched.
 */
#include "host/variant_json.h"

#include <limits>
#include <string>
#include <unordered_set>

#include "automation/error_numbers.h"
#include "platform/codepage.h"
#include "automation/collection.h"

namespace qv {

namespace {

using nlohmann::json;

[[noreturn]] void Mismatch(const std::string& why) {
  throw DispatchError(kDispTypeMismatch, "Type mismatch: " + why);
}

// True only for an object whose single key is this one with the value true; {"$null": false} or an
// extra key fails and ends as a mismatch unless "$object" is present.
bool IsMarker(const json& j, const char* key) {
  const auto it = j.find(key);
  return j.size() == 1 && it != j.end() && it->is_boolean() && it->get<bool>();
}

// Picks the narrowest type by value: 32767 gives an Integer, 32768 a Long and 3000000000 a Double,
// which rounds integers too large for its 53-bit precision.
Variant IntegerVariant(long double v) {
  if (v >= -32768 && v <= 32767) return Variant::Integer(static_cast<int16_t>(v));
  if (v >= -2147483648.0L && v <= 2147483647.0L) return Variant::Long(static_cast<int32_t>(v));
  return Variant::Double(static_cast<double>(v));
}

}  // namespace

Variant JsonToVariant(const json& j, const ObjectResolver& resolve) {
  switch (j.type()) {
    case json::value_t::null:
      return Variant();
    case json::value_t::boolean:
      return Variant::Boolean(j.get<bool>());
    case json::value_t::number_integer:
      return IntegerVariant(static_cast<long double>(j.get<int64_t>()));
    case json::value_t::number_unsigned:
      return IntegerVariant(static_cast<long double>(j.get<uint64_t>()));
    case json::value_t::number_float:
      return Variant::Double(j.get<double>());
    case json::value_t::string: {
      auto text = Utf8ToCp1252(j.get_ref<const std::string&>());
      if (!text) Mismatch("the text holds a character that Windows-1252 cannot hold");
      return Variant::String(std::move(*text));
    }
    case json::value_t::object: {
      if (IsMarker(j, "$null")) return Variant::Null();
      if (IsMarker(j, "$missing")) return Variant::Missing();
      // Other keys beside "$object" are ignored, so a client can send back an object just as it
      // received it, with "class" and "props".
      const auto it = j.find("$object");
      if (it != j.end()) {
        if (it->is_null()) return Variant::Nothing();
        // A non-negative ID may be stored as signed or unsigned, and both pass; -1, 1.5 and "7"
        // are mismatches.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
          Mismatch("an object reference is {\"$object\": ID}");
        }
        auto obj = resolve ? resolve(it->get<uint64_t>()) : nullptr;
        if (!obj) {
          throw DispatchError(kObjectDisconnected,
                              "The object invoked has disconnected from its clients: " +
                                  std::to_string(it->get<uint64_t>()));
        }
        return Variant::Object(std::move(obj));
      }
      Mismatch("not an automation value");
    }
    default:
      Mismatch("not an automation value");
  }
}

ReplyTooLarge::ReplyTooLarge(size_t limit)
    : std::runtime_error("The reply is larger than " + std::to_string(limit) +
                         " bytes and is not sent; ask for fewer or smaller values") {}

json ReplyWriter::Write(const Variant& v) { return WriteValue(v, 0); }

// A total equal to the limit still passes. After a throw the total stays above it, so further
// writes with this writer throw too.
void ReplyWriter::Count(size_t bytes) {
  size_ += bytes;
  if (size_ > limit_) throw ReplyTooLarge(limit_);
}

void ReplyWriter::CountText(std::string_view utf8) {
  size_t n = 2;
  for (unsigned char c : utf8) n += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  Count(n);
}

json ReplyWriter::WriteValue(const Variant& v, int depth) {
  // The fixed counts are the widest text of each type, such as 6 for -32768, 11 for -2147483648
  // and 14 for {"$null":true}.
  switch (v.type()) {
    case VarType::kEmpty:
      Count(4);
      return nullptr;
    case VarType::kNull:
      Count(14);
      return json{{"$null", true}};
    case VarType::kMissing:
      Count(17);
      return json{{"$missing", true}};
    case VarType::kBoolean:
      Count(5);
      return v.boolean();
    case VarType::kByte:
      Count(3);
      return v.byte();
    case VarType::kInteger:
      Count(6);
      return v.integer();
    case VarType::kLong:
      Count(11);
      return v.long_value();
    case VarType::kDouble:
      Count(24);
      return v.dbl();
    case VarType::kString: {
      std::string text = Cp1252ToUtf8(v.str());
      CountText(text);
      return text;
    }
    case VarType::kObject:
      return WriteObject(v.object(), depth);
  }
  return nullptr;
}

json ReplyWriter::WriteObject(const std::shared_ptr<DispatchObject>& obj, int depth) {
  if (!obj) {
    Count(16);
    return json{{"$object", nullptr}};
  }
  json out = json::object();
  out["$object"] = obj->id();
  std::string class_name = Cp1252ToUtf8(obj->class_name());
  Count(32);
  CountText(class_name);
  out["class"] = std::move(class_name);
  // Later occurrences, the path's own objects and those past the depth limit are bare
  // references: the snapshot of each object is written at most once per reply.
  if (!written_.insert(obj.get()).second) return out;
  // Holding the object also keeps its address from being reused, which written_ relies on to
  // recognise it. This comes before the depth test so that bare references are handed out too.
  objects_.push_back(obj);
  // An object first met at this depth is already in written_, so a later, shallower occurrence
  // stays a bare reference as well.
  if (depth >= kMaxSnapshotDepth) return out;
  if (auto* col = dynamic_cast<Collection*>(obj.get())) {
    Count(20);
    out["count"] = col->Count();
    json items = json::array();
    for (size_t i = 0; i < static_cast<size_t>(col->Count()); ++i) {
      Count(1);
      items.push_back(WriteValue(col->At(i), depth + 1));
    }
    out["items"] = std::move(items);
  } else {
    json props = json::object();
    Count(10);
    for (const auto& [name, value] : obj->Snapshot()) {
      std::string key = Cp1252ToUtf8(name);
      CountText(key);
      Count(2);
      props[key] = WriteValue(value, depth + 1);
    }
    out["props"] = std::move(props);
  }
  return out;
}

void ReplyWriter::HandOut(const ObjectHandOut& hand_out) const {
  if (!hand_out) return;
  for (const auto& obj : objects_) hand_out(obj);
}

json VariantToJson(const Variant& v, const ObjectHandOut& hand_out) {
  ReplyWriter w;
  json out = w.Write(v);
  w.HandOut(hand_out);
  return out;
}

json PlainVariantToJson(const Variant& v) {
  static const ObjectHandOut none;
  return VariantToJson(v, none);
}

}  // namespace qv
