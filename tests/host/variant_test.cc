/*
 * Checks how Variant values convert between types and how they cross to and from the JSON wire
 * form. Conversions are tried first through the call that returns a status and then through the
 * members that raise run-time errors. The JSON half reads wire forms back into typed values, using
 * a resolver to turn object IDs into live objects, and writes values out with snapshots of the
 * objects they refer to. Collections serve as the sample objects, including one that holds itself.
 */
#include "automation/variant.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/host_env.h"
#include "host/variant_json.h"
#include "automation/collection.h"
#include "automation/dispatch_object.h"

namespace qv {
namespace {

using nlohmann::json;

// For the failing cases expected stays Empty and is never compared, so it says nothing about the
// output after a failure.
struct ConversionCase {
  const char* label;
  Variant in;
  VarType to;
  ConvertStatus status;
  Variant expected;  // when status is kOk
};

// Compares the type before the value, so an Integer 5 and a Long 5 differ. Doubles must match
// exactly and objects must be the same instance. The default branch covers types without a
// payload, such as Empty, Null and Missing, where equal types are enough.
bool SameValue(const Variant& a, const Variant& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case VarType::kBoolean:
      return a.boolean() == b.boolean();
    case VarType::kByte:
      return a.byte() == b.byte();
    case VarType::kInteger:
      return a.integer() == b.integer();
    case VarType::kLong:
      return a.long_value() == b.long_value();
    case VarType::kDouble:
      return a.dbl() == b.dbl();
    case VarType::kString:
      return a.str() == b.str();
    case VarType::kObject:
      return a.object() == b.object();
    default:
      return true;
  }
}

// Gives text for failure messages. Only strings, numbers and Booleans are turned into text,
// because Null, missing values and objects have no text conversion and would raise an error while
// a failure is being reported.
std::string Describe(const Variant& v) {
  if (v.type() == VarType::kString) return "String \"" + v.str() + "\"";
  if (v.IsNumeric() || v.type() == VarType::kBoolean) {
    return std::string(VarTypeName(v.type())) + " " + v.ToString();
  }
  return VarTypeName(v.type());
}

TEST(VariantTest, ConvertsAsAutomationDoes) {
  const auto S = Variant::String;
  const auto I = Variant::Integer;
  const auto L = Variant::Long;
  const auto D = Variant::Double;
  const auto B = Variant::Boolean;
  constexpr auto kOk = ConvertStatus::kOk;
  constexpr auto kMismatch = ConvertStatus::kTypeMismatch;
  constexpr auto kOverflow = ConvertStatus::kOverflow;
  // Rounding comes before the range check. Thus 254.5 goes to the even 254 and fits a Byte, while
  // 255.5 goes to 256 and overflows, and 32767.5 becomes 32768, one too many for an Integer.
  // Doubles turn into text with at most 15 significant digits: 0.1 + 0.2 prints as 0.3, and 1e15,
  // which needs 16 digits, switches to an exponent.
  const ConversionCase cases[] = {
      // Number texts, "." whatever the locale, blanks around allowed.
      {"text to Integer", S(" 12 "), VarType::kInteger, kOk, I(12)},
      {"text to Double", S("1.5"), VarType::kDouble, kOk, D(1.5)},
      {"leading point", S("-.5"), VarType::kDouble, kOk, D(-0.5)},
      {"exponent E", S("1E3"), VarType::kLong, kOk, L(1000)},
      {"exponent D", S("2D-1"), VarType::kDouble, kOk, D(0.2)},
      {"comma is no decimal point", S("1,5"), VarType::kDouble, kMismatch, {}},
      {"not a number", S("abc"), VarType::kInteger, kMismatch, {}},
      {"empty text", S(""), VarType::kLong, kMismatch, {}},
      {"number with trailing text", S("12a"), VarType::kLong, kMismatch, {}},
      {"beyond Double", S("1e999"), VarType::kDouble, kOverflow, {}},
      {"beyond Integer", S("40000"), VarType::kInteger, kOverflow, {}},
      // Halves to the even neighbour.
      {"2.5 to Integer", D(2.5), VarType::kInteger, kOk, I(2)},
      {"3.5 to Integer", D(3.5), VarType::kInteger, kOk, I(4)},
      {"text 2.5 to Byte", S("2.5"), VarType::kByte, kOk, Variant::Byte(2)},
      {"254.5 to Byte", D(254.5), VarType::kByte, kOk, Variant::Byte(254)},
      {"255.5 to Byte", D(255.5), VarType::kByte, kOverflow, {}},
      {"-0.5 to Byte", D(-0.5), VarType::kByte, kOk, Variant::Byte(0)},
      {"-1 to Byte", I(-1), VarType::kByte, kOverflow, {}},
      {"256 to Byte", I(256), VarType::kByte, kOverflow, {}},
      {"32767.5 to Integer", D(32767.5), VarType::kInteger, kOverflow, {}},
      {"Long to Integer", L(70000), VarType::kInteger, kOverflow, {}},
      {"Double to Long", D(2147483647.0), VarType::kLong, kOk, L(2147483647)},
      {"Double beyond Long", D(2147483648.0), VarType::kLong, kOverflow, {}},
      // Booleans: True is -1 (255 as a Byte).
      {"True to Integer", B(true), VarType::kInteger, kOk, I(-1)},
      {"True to Byte", B(true), VarType::kByte, kOk, Variant::Byte(255)},
      {"True to text", B(true), VarType::kString, kOk, S("True")},
      {"False to text", B(false), VarType::kString, kOk, S("False")},
      {"text True", S(" true "), VarType::kBoolean, kOk, B(true)},
      {"text FALSE", S("FALSE"), VarType::kBoolean, kOk, B(false)},
      {"number text to Boolean", S("2"), VarType::kBoolean, kOk, B(true)},
      {"zero to Boolean", D(0), VarType::kBoolean, kOk, B(false)},
      {"other text to Boolean", S("yes"), VarType::kBoolean, kMismatch, {}},
      // Numbers to text.
      {"Integer to text", I(-7), VarType::kString, kOk, S("-7")},
      {"sum to text", D(0.1 + 0.2), VarType::kString, kOk, S("0.3")},
      {"fraction to text", D(1234.25), VarType::kString, kOk, S("1234.25")},
      {"half to text", D(-0.5), VarType::kString, kOk, S("-0.5")},
      {"15 digits", D(123456789012345.0), VarType::kString, kOk, S("123456789012345")},
      {"16 digits", D(1e15), VarType::kString, kOk, S("1E+15")},
      {"small", D(0.0001), VarType::kString, kOk, S("0.0001")},
      {"smaller", D(0.00001), VarType::kString, kOk, S("1E-05")},
      {"tiny", D(1.5e-7), VarType::kString, kOk, S("1.5E-07")},
      // Empty, Null, missing, objects.
      {"Empty to text", Variant(), VarType::kString, kOk, S("")},
      {"Empty to Long", Variant(), VarType::kLong, kOk, L(0)},
      {"Empty to Boolean", Variant(), VarType::kBoolean, kOk, B(false)},
      {"Null to text", Variant::Null(), VarType::kString, kMismatch, {}},
      {"Null to Long", Variant::Null(), VarType::kLong, kMismatch, {}},
      {"missing to text", Variant::Missing(), VarType::kString, kMismatch, {}},
      {"object to text", Variant::Object(Collection::New()), VarType::kString, kMismatch, {}},
      {"Nothing to Long", Variant::Nothing(), VarType::kLong, kMismatch, {}},
      {"number to object", I(1), VarType::kObject, kMismatch, {}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.label);
    Variant out;
    EXPECT_EQ(TryConvert(c.in, c.to, out), c.status);
    // The output is looked at only after success, since a failed conversion promises nothing here
    // about what it leaves in out.
    if (c.status == ConvertStatus::kOk) {
      EXPECT_TRUE(SameValue(out, c.expected)) << Describe(out) << " vs " << Describe(c.expected);
    }
  }
}

TEST(VariantTest, ThrowingConversionsRaiseTheRunTimeErrors) {
  using testing::ExpectRaises;
  ExpectRaises([] { (void)Variant::String("x").ToInteger(); }, kErrTypeMismatch, kRuntimeSource,
               "Type mismatch");
  ExpectRaises([] { (void)Variant::Long(300).ToByte(); }, kErrOverflow, kRuntimeSource, "Overflow");
  EXPECT_EQ(Variant::Double(3.5).ToLong(), 4);
  EXPECT_EQ(Variant::String("ok").ToString(), "ok");
}

TEST(VariantJsonTest, ReadsEveryWireForm) {
  auto known = Collection::New();
  // Plays the part of a connection's object table: one ID is known, and any other yields a null
  // pointer.
  const ObjectResolver resolve = [&](uint64_t id) -> std::shared_ptr<DispatchObject> {
    return id == known->id() ? known : nullptr;
  };
  struct Case {
    json wire;
    VarType type;
    Variant value;
  };
  // A JSON whole number takes the narrowest type that holds it: 5 is an Integer, 70000 exceeds
  // 32767 and becomes a Long, and 3000000000 exceeds 2147483647 and becomes a Double. Text changes
  // from UTF-8 to Windows-1252, so the three bytes E2 82 AC of the euro sign shrink to the single
  // byte 80.
  const Case cases[] = {
      {nullptr, VarType::kEmpty, {}},
      {{{"$null", true}}, VarType::kNull, Variant::Null()},
      {{{"$missing", true}}, VarType::kMissing, Variant::Missing()},
      {true, VarType::kBoolean, Variant::Boolean(true)},
      {5, VarType::kInteger, Variant::Integer(5)},
      {-32768, VarType::kInteger, Variant::Integer(-32768)},
      {70000, VarType::kLong, Variant::Long(70000)},
      {3000000000LL, VarType::kDouble, Variant::Double(3000000000.0)},
      {1.5, VarType::kDouble, Variant::Double(1.5)},
      {"a\xC3\xB1o \xE2\x82\xAC", VarType::kString, Variant::String("a\xF1o \x80")},
      {{{"$object", nullptr}}, VarType::kObject, Variant::Nothing()},
      {{{"$object", known->id()}}, VarType::kObject, Variant::Object(known)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.dump());
    const Variant v = JsonToVariant(c.wire, resolve);
    EXPECT_EQ(v.type(), c.type);
    EXPECT_TRUE(SameValue(v, c.value));
  }
}

TEST(VariantJsonTest, RefusesWhatIsNoAutomationValue) {
  const ObjectResolver none = [](uint64_t) { return std::shared_ptr<DispatchObject>(); };
  using testing::ExpectRaises;
  // Markers count only in their exact form: "$null" must be true, and "$object" must hold a number
  // or null. Anything else is a type mismatch, not a plain object passed along.
  const json mismatches[] = {
      json::array({1}),          // arrays
      json{{"a", 1}},            // plain objects
      json{{"$null", false}},    // a marker set to false
      json{{"$object", "7"}},    // a reference that is no ID
      "smile \xF0\x9F\x98\x80",  // a character Windows-1252 cannot hold
  };
  for (const json& j : mismatches) {
    SCOPED_TRACE(j.dump());
    ExpectRaises([&] { JsonToVariant(j, none); }, kDispTypeMismatch);
  }
  // The reference is well formed but its ID resolves to nothing, so the error is the disconnected
  // object and not the type mismatch used above.
  ExpectRaises([&] { JsonToVariant(json{{"$object", 424242}}, none); }, kObjectDisconnected);
}

TEST(VariantJsonTest, WritesTextAsUtf8AndObjectsWithSnapshots) {
  EXPECT_EQ(PlainVariantToJson(Variant::String("A\xF1o")), json("A\xC3\xB1o"));
  EXPECT_EQ(PlainVariantToJson(Variant::Null()), (json{{"$null", true}}));
  EXPECT_EQ(PlainVariantToJson(Variant::Byte(200)), json(200));
  EXPECT_EQ(PlainVariantToJson(Variant::Nothing()), (json{{"$object", nullptr}}));

  auto outer = Collection::New();
  auto inner = Collection::New();
  inner->Append(Variant::String("x"));
  outer->Append(Variant::Object(inner));
  // Together with the nested collection this gives one object reached once and one reached twice,
  // the second time from inside itself.
  outer->Append(Variant::Object(outer));  // a collection holding itself
  std::vector<uint64_t> handed;
  const json j =
      VariantToJson(Variant::Object(outer),
                    [&](const std::shared_ptr<DispatchObject>& o) { handed.push_back(o->id()); });
  EXPECT_EQ(j["$object"], outer->id());
  EXPECT_EQ(j["class"], "Collection");
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["items"][0]["items"][0], "x");
  // The self reference is written without a snapshot, so writing ends.
  EXPECT_EQ(j["items"][1], (json{{"$object", outer->id()}, {"class", "Collection"}}));
  // Outer occurs twice in the reply but is reported a single time, and before inner, in the order
  // in which the writer first meets them.
  EXPECT_EQ(handed, (std::vector<uint64_t>{outer->id(), inner->id()}));  // once each
  // The collection holds a shared pointer to itself, so without this its count would never reach
  // zero and it would leak.
  outer->Clear();  // break the cycle
}

// Writing and handing out are separate steps, so the writer that throws at its limit has not yet
// handed out any object.
TEST(VariantJsonTest, AReplyWriterStopsAtItsLimitAndHandsOutEachObjectOnce) {
  auto col = Collection::New();
  auto inner = Collection::New();
  col->Append(Variant::Object(inner));
  for (int i = 0; i < 100; ++i) col->Append(Variant::String(std::string(50, '\x01')));
  // The 100 texts hold 5,000 characters even before escaping, well past a limit of 2,000.
  ReplyWriter small(2000);
  EXPECT_THROW(small.Write(Variant::Object(col)), ReplyTooLarge);
  // Control bytes count as their escapes: the text needs 100 * 302 bytes.
  ReplyWriter enough(40000);
  const json j = enough.Write(Variant::Object(col));
  // The writer's running size must never fall short of the real length, or a reply could slip past
  // the limit.
  EXPECT_LE(j.dump().size(), enough.size());
  std::vector<uint64_t> handed;
  enough.HandOut([&](const std::shared_ptr<DispatchObject>& o) { handed.push_back(o->id()); });
  EXPECT_EQ(handed, (std::vector<uint64_t>{col->id(), inner->id()}));
}

}  // namespace
}  // namespace qv
