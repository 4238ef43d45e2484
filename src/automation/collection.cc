/*
 * Keeps the items in one vector and turns an index into a vector position in a single place,
 * Locate, which Add, Item and Remove share and which raises the run-time error itself when nothing
 * matches. A text is looked up as a key, scanning from the front, and a number is taken as a
 * 1-based position. Client calls arrive through Call, which picks the method by member name.
 */
#include "automation/collection.h"

#include <cmath>

#include "automation/case_fold.h"
#include "automation/error_numbers.h"

namespace qv {

namespace {

[[noreturn]] void InvalidCall() {
  throw AutomationError(kErrInvalidCall, kRuntimeSource, "Invalid procedure call or argument");
}
[[noreturn]] void OutOfRange() {
  throw AutomationError(kErrSubscript, kRuntimeSource, "Subscript out of range");
}

}  // namespace

Collection::Collection() : DispatchObject(ClassNamed("Collection")) {}

size_t Collection::Locate(const Variant& index) const {
  switch (index.type()) {
    case VarType::kString: {
      const std::string folded = FoldCase(index.str());
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].folded && *items_[i].folded == folded) return i;
      }
      InvalidCall();
    }
    case VarType::kBoolean:
    case VarType::kByte:
    case VarType::kInteger:
    case VarType::kLong:
    case VarType::kDouble: {
      const int32_t n = index.ToLong();  // rounds halves to even; overflow raises 6
      // Testing n < 1 first keeps a negative n from becoming a huge size_t in the cast.
      if (n < 1 || static_cast<size_t>(n) > items_.size()) OutOfRange();
      return static_cast<size_t>(n - 1);
    }
    case VarType::kObject:
      throw AutomationError(kErrTypeMismatch, kRuntimeSource, "Type mismatch");
    default:  // Empty, Null, missing
      InvalidCall();
  }
}

void Collection::Add(Variant item, const Variant& key, const Variant& before,
                     const Variant& after) {
  const bool has_before = !before.IsMissing();
  const bool has_after = !after.IsMissing();
  if (has_before && has_after) InvalidCall();
  Entry e;
  e.value = std::move(item);
  if (!key.IsMissing()) {
    if (key.IsObject() || key.IsNull()) {
      throw AutomationError(kErrTypeMismatch, kRuntimeSource, "Type mismatch");
    }
    // A numeric key is stored as text, while Locate reads a number as a position, so such an item
    // is found by key through a text index.
    e.key = key.ToString();
    e.folded = FoldCase(*e.key);
    for (const auto& it : items_) {
      if (it.folded && *it.folded == *e.folded) {
        throw AutomationError(kErrDuplicateKey, kRuntimeSource,
                              "This key is already associated with an element of this collection");
      }
    }
  }
  // All checks and lookups come before the insert, so an Add that raises an error leaves the list
  // as it was. After position 2, Locate gives 1 and at becomes 2, making the new item number 3.
  size_t at = items_.size();
  if (has_before) at = Locate(before);
  if (has_after) at = Locate(after) + 1;
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
}

void Collection::Append(Variant item) { items_.push_back(Entry{std::move(item), {}, {}}); }

const Variant& Collection::Item(const Variant& index) const { return items_[Locate(index)].value; }

void Collection::Remove(const Variant& index) {
  const size_t i = Locate(index);
  // Move the item out first: destroying it may release objects that refer back here.
  Entry gone = std::move(items_[i]);
  // gone is destroyed on return, after this erase, so code run by its release sees the list
  // already shortened.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}

Variant Collection::Call(const BoundCall& call) {
  const std::string& name = call.desc->name;
  if (name == "Add") {
    Add(call.args[0], call.args[1], call.args[2], call.args[3]);
    return Variant();
  }
  if (name == "Count") return Variant::Long(Count());
  if (name == "Item") return Item(call.args[0]);
  // Reached by any name not matched above, so a new member needs its own branch before this line.
  Remove(call.args[0]);
  return Variant();
}

}  // namespace qv
