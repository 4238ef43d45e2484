// Variant: the automation tagged value that members take and return.
//
// A Variant is Empty, Null, the missing-argument marker, a Boolean, a Byte (unsigned 8
// bits), an Integer (signed 16 bits), a Long (signed 32 bits), a Double, a String
// (Windows-1252 bytes, like every text inside the server) or an object reference, which
// may be Nothing. Object references share ownership: a Variant holding an object keeps
// it alive.
//
// Conversions follow the automation rules that the members rely on:
//   - Empty converts to 0, "" and False; Null, the missing marker and objects convert
//     to nothing but a Variant (type mismatch).
//   - True is -1 as a number (255 as a Byte), False is 0; any number other than 0 is
//     True; the texts "True" and "False" (any case, blanks around ignored) are Booleans.
//   - A number text ("12", " -1.5 ", "1E3", "2D-1", ".5") converts to a number; the
//     decimal point is "." whatever the locale. Any other text is a type mismatch.
//   - A Double converts to Byte, Integer and Long rounded to the nearest whole number,
//     halves to the even neighbour (2.5 gives 2, 3.5 gives 4).
//   - A value outside the range of the target type is an overflow.
//   - Numbers convert to text with "." as the decimal point and up to 15 significant
//     digits; Booleans give "True" and "False".
// The throwing conversions raise AutomationError 13 (type mismatch) or 6 (overflow), the
// run-time errors a member reports; TryConvert reports the same outcome without raising,
// for the dispatcher, which maps it to its own error numbers.
//
// Thread-safety: a value type; no shared state beyond the objects it refers to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv {

class DispatchObject;

enum class VarType : uint8_t {
  kEmpty,
  kNull,
  kMissing,
  kBoolean,
  kByte,
  kInteger,
  kLong,
  kDouble,
  kString,
  kObject,  // an object reference; a null reference is Nothing
};

// The source of the run-time errors (conversion, collection access) that the server's
// members raise besides their own numbered errors.
inline constexpr const char* kRuntimeSource = "QVOLE57";

enum class ConvertStatus { kOk, kTypeMismatch, kOverflow };

class Variant {
 public:
  using ObjectRef = std::shared_ptr<DispatchObject>;

  Variant() = default;  // Empty
  static Variant Null();
  static Variant Missing();
  static Variant Boolean(bool v);
  static Variant Byte(uint8_t v);
  static Variant Integer(int16_t v);
  static Variant Long(int32_t v);
  static Variant Double(double v);
  static Variant String(std::string cp1252);
  static Variant Object(ObjectRef object);  // a null object is Nothing
  static Variant Nothing();

  VarType type() const { return type_; }
  bool IsEmpty() const { return type_ == VarType::kEmpty; }
  bool IsNull() const { return type_ == VarType::kNull; }
  bool IsMissing() const { return type_ == VarType::kMissing; }
  bool IsObject() const { return type_ == VarType::kObject; }
  bool IsNothing() const { return type_ == VarType::kObject && !object(); }
  bool IsNumeric() const;  // Byte, Integer, Long or Double

  // The value as held; only for a Variant of that very type.
  bool boolean() const { return std::get<bool>(value_); }
  uint8_t byte() const { return std::get<uint8_t>(value_); }
  int16_t integer() const { return std::get<int16_t>(value_); }
  int32_t long_value() const { return std::get<int32_t>(value_); }
  double dbl() const { return std::get<double>(value_); }
  const std::string& str() const { return std::get<std::string>(value_); }
  const ObjectRef& object() const { return std::get<ObjectRef>(value_); }
  // Writable references, for members that change a by-reference argument in place.
  bool& boolean_ref() { return std::get<bool>(value_); }
  uint8_t& byte_ref() { return std::get<uint8_t>(value_); }
  int16_t& integer_ref() { return std::get<int16_t>(value_); }
  int32_t& long_ref() { return std::get<int32_t>(value_); }
  double& double_ref() { return std::get<double>(value_); }
  std::string& string_ref() { return std::get<std::string>(value_); }

  // Conversions; raise AutomationError 13 or 6 (see the header comment).
  bool ToBoolean() const;
  uint8_t ToByte() const;
  int16_t ToInteger() const;
  int32_t ToLong() const;
  double ToDouble() const;
  std::string ToString() const;
  // The value converted to `to` (kEmpty, kNull, kMissing and kObject accept only their
  // own type); raises like the conversions above.
  Variant ConvertTo(VarType to) const;

 private:
  using Value =
      std::variant<std::monostate, bool, uint8_t, int16_t, int32_t, double, std::string, ObjectRef>;
  static Variant Make(VarType type, Value value) {
    Variant v;
    v.type_ = type;
    v.value_ = std::move(value);
    return v;
  }

  VarType type_ = VarType::kEmpty;
  Value value_;
};

// Converts in to type `to` as ConvertTo does, without raising.
ConvertStatus TryConvert(const Variant& in, VarType to, Variant& out);
// Raises the run-time error of a failed conversion (13 or 6).
[[noreturn]] void RaiseConversionError(ConvertStatus status);

// The number a text holds in the forms the conversions accept; nullopt when the text is
// not a number. A number beyond the range of a Double gives +-infinity.
std::optional<double> ParseVariantNumber(std::string_view text);
// The text of a Double: "0.5", "-12", "1234.25", "1E+15", "1E-05" (exponent form below
// 0.0001 and from 15 integer digits on; 15 significant digits).
std::string VariantNumberText(double value);
// The name of a type as the type library spells it ("Empty", "Long", "String", ...).
const char* VarTypeName(VarType type);

}  // namespace qv
