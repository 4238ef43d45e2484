/*
 * Checks a collection through calls by member name: adding with or without a key, reading and
 * removing by position or key, placement relative to another item, and the error number of each
 * bad call. The fixture gives each test a fresh collection, and its helpers turn plain texts into
 * Variant arguments. Most tests fill the collection and then compare the items joined in order, so
 * one text shows both count and order. Positions count from 1.
 */
#include "automation/collection.h"

#include <gtest/gtest.h>

#include "automation/expect_raises.h"

namespace qv {
namespace {

using testing::ExpectRaises;

// Drives a collection the way a client does: through the dispatcher.
class CollectionTest : public ::testing::Test {
 protected:
  Variant Call(const char* member, std::vector<Variant> args = {}) {
    return c_->Invoke(member, InvokeKind::kDefault, std::move(args)).value;
  }
  // Without a key the argument list has one entry, not a Missing marker, so the optional
  // parameters are left to the dispatcher.
  void Add(const char* item, std::optional<const char*> key = std::nullopt) {
    std::vector<Variant> args{Variant::String(item)};
    if (key) args.push_back(Variant::String(*key));
    Call("Add", std::move(args));
  }
  // The items, in order, joined by ",".
  std::string Items() {
    std::string out;
    // The index goes as a Long because a text would be looked up as a key.
    for (int32_t i = 1; i <= c_->Count(); ++i) {
      if (i > 1) out += ",";
      out += Call("Item", {Variant::Long(i)}).ToString();
    }
    return out;
  }

  std::shared_ptr<Collection> c_ = Collection::New();
};

TEST_F(CollectionTest, AddCountItemRemove) {
  Add("a", "Uno");
  Add("b");
  Add("c", "Tres");
  EXPECT_EQ(Call("count").long_value(), 3);
  EXPECT_EQ(Items(), "a,b,c");
  EXPECT_EQ(Call("Item", {Variant::String("UNO")}).str(), "a");  // keys without regard to case
  EXPECT_EQ(Call("Item", {Variant::Double(2.5)}).str(), "b");    // index rounded half to even
  Call("Remove", {Variant::String("tres")});
  // With "c" gone, position 1 is still "a", so this leaves "b" and frees the key "Uno".
  Call("Remove", {Variant::Integer(1)});
  EXPECT_EQ(Items(), "b");
  // A key freed by Remove can be used again.
  Add("d", "Uno");
  EXPECT_EQ(Call("Item", {Variant::String("uno")}).str(), "d");
}

TEST_F(CollectionTest, BeforeAndAfterByPositionOrKey) {
  Add("a", "A");
  Add("c", "C");
  // Arguments are item, key, Before, After; Missing holds the place of those not given.
  Call("Add", {Variant::String("b"), Variant::Missing(), Variant::String("c")});  // before key C
  // The items are now a,b,c, so After position 3 puts "z" at the end.
  Call("Add", {Variant::String("z"), Variant::Missing(), Variant::Missing(), Variant::Integer(3)});
  Call("Add", {Variant::String("0"), Variant::Missing(), Variant::Integer(1)});
  EXPECT_EQ(Items(), "0,a,b,c,z");
}

TEST_F(CollectionTest, ErrorsAreTheRunTimeErrorsOfAutomation) {
  // The cases share these two items, so 3 is the first bad position and 2.5000001 rounds up to it.
  Add("a", "Uno");
  Add("b");
  struct Case {
    const char* label;
    const char* member;
    std::vector<Variant> args;
    int32_t number;
  };
  // A bad position gives a subscript error, while an unknown key gives an invalid call.
  const Case cases[] = {
      {"index 0", "Item", {Variant::Integer(0)}, kErrSubscript},
      {"index past the end", "Item", {Variant::Integer(3)}, kErrSubscript},
      {"index that rounds past the end", "Item", {Variant::Double(2.5000001)}, kErrSubscript},
      {"unknown key", "Item", {Variant::String("dos")}, kErrInvalidCall},
      {"Empty index", "Item", {Variant()}, kErrInvalidCall},
      {"Null index", "Remove", {Variant::Null()}, kErrInvalidCall},
      {"object index", "Item", {Variant::Object(Collection::New())}, kErrTypeMismatch},
      {"duplicate key in another case", "Add", {Variant::String("x"), Variant::String("UNO")},
       kErrDuplicateKey},
      {"Before and After", "Add",
       {Variant::String("x"), Variant::Missing(), Variant::Integer(1), Variant::Integer(1)},
       kErrInvalidCall},
      {"Before a missing key", "Add",
       {Variant::String("x"), Variant::Missing(), Variant::String("nada")}, kErrInvalidCall},
      {"After a position past the end", "Add",
       {Variant::String("x"), Variant::Missing(), Variant::Missing(), Variant::Integer(9)},
       kErrSubscript},
      {"Remove past the end", "Remove", {Variant::Integer(3)}, kErrSubscript},
      {"object key", "Add", {Variant::String("x"), Variant::Object(Collection::New())},
       kErrTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectRaises([&] { Call(c.member, c.args); }, c.number, kRuntimeSource);
  }
  EXPECT_EQ(Items(), "a,b");  // nothing changed by a failed call
  // This fails while the arguments are bound, before the collection looks for an item, hence a
  // dispatcher number.
  ExpectRaises([&] { Call("Item", {}); }, kDispParamNotOptional);
}

TEST_F(CollectionTest, NumbersAsKeysAreTextWhileNumbersAsIndexesArePositions) {
  Add("a");
  // The key is stored as the text "1", so the text finds "b" and the number finds the first item,
  // "a".
  Call("Add", {Variant::String("b"), Variant::Integer(1)});  // key "1"
  EXPECT_EQ(Call("Item", {Variant::String("1")}).str(), "b");
  EXPECT_EQ(Call("Item", {Variant::Integer(1)}).str(), "a");
}

TEST_F(CollectionTest, HoldsItsObjects) {
  std::weak_ptr<DispatchObject> weak;
  {
    auto inner = Collection::New();
    weak = inner;
    Call("Add", {Variant::Object(inner)});
  }
  // The local pointer is gone, so the collection alone keeps the object alive.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(Call("Item", {Variant::Integer(1)}).object(), weak.lock());
  Call("Remove", {Variant::Integer(1)});
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qv
