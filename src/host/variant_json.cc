#include "host/variant_json.h"

#include <limits>
#include <unordered_set>

#include "platform/codepage.h"
#include "automation/collection.h"

namespace qv {

namespace {

using nlohmann::json;

[[noreturn]] void Mismatch(const std::string& why) {
  throw DispatchError(kDispTypeMismatch, "Type mismatch: " + why);
}

bool IsMarker(const json& j, const char* key) {
  const auto it = j.find(key);
  return j.size() == 1 && it != j.end() && it->is_boolean() && it->get<bool>();
}

Variant IntegerVariant(long double v) {
  if (v >= -32768 && v <= 32767) return Variant::Integer(static_cast<int16_t>(v));
  if (v >= -2147483648.0L && v <= 2147483647.0L) return Variant::Long(static_cast<int32_t>(v));
  return Variant::Double(static_cast<double>(v));
}

class Writer {
 public:
  explicit Writer(const ObjectHandOut& hand_out) : hand_out_(hand_out) {}

  json Write(const Variant& v, int depth) {
    switch (v.type()) {
      case VarType::kEmpty:
        return nullptr;
      case VarType::kNull:
        return json{{"$null", true}};
      case VarType::kMissing:
        return json{{"$missing", true}};
      case VarType::kBoolean:
        return v.boolean();
      case VarType::kByte:
        return v.byte();
      case VarType::kInteger:
        return v.integer();
      case VarType::kLong:
        return v.long_value();
      case VarType::kDouble:
        return v.dbl();
      case VarType::kString:
        return Cp1252ToUtf8(v.str());
      case VarType::kObject:
        return WriteObject(v.object(), depth);
    }
    return nullptr;
  }

 private:
  json WriteObject(const std::shared_ptr<DispatchObject>& obj, int depth) {
    if (!obj) return json{{"$object", nullptr}};
    if (hand_out_) hand_out_(obj);
    json out = json::object();
    out["$object"] = obj->id();
    out["class"] = Cp1252ToUtf8(obj->class_name());
    if (depth >= kMaxSnapshotDepth || path_.count(obj.get())) return out;
    path_.insert(obj.get());
    if (auto* col = dynamic_cast<Collection*>(obj.get())) {
      out["count"] = col->Count();
      json items = json::array();
      for (size_t i = 0; i < static_cast<size_t>(col->Count()); ++i) {
        items.push_back(Write(col->At(i), depth + 1));
      }
      out["items"] = std::move(items);
    } else {
      json props = json::object();
      for (const auto& [name, value] : obj->Snapshot()) {
        props[Cp1252ToUtf8(name)] = Write(value, depth + 1);
      }
      out["props"] = std::move(props);
    }
    path_.erase(obj.get());
    return out;
  }

  const ObjectHandOut& hand_out_;
  std::unordered_set<const DispatchObject*> path_;
};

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
      const auto it = j.find("$object");
      if (it != j.end()) {
        if (it->is_null()) return Variant::Nothing();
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

json VariantToJson(const Variant& v, const ObjectHandOut& hand_out) {
  Writer w(hand_out);
  return w.Write(v, 0);
}

json PlainVariantToJson(const Variant& v) {
  static const ObjectHandOut none;
  return VariantToJson(v, none);
}

}  // namespace qv
