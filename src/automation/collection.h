// Collection: the automation collection that members hand out (Empresas, LeerCartera,
// LeerConfig, GetFechas, GetAsientos, the totals inside PlanClass).
//
// An ordered list of Variants, numbered from 1, whose items may carry a text key. Keys
// are matched without regard to case (automation/case_fold.h) and are unique within a
// collection. Members as a client sees them:
//   Add(Item, [Key], [Before], [After])  appends, or inserts before / after the item
//                                        named by a position or a key
//   Count                                the number of items
//   Item(Index)                          the item at a 1-based position or with a key
//   Remove(Index)                        removes the item at a position or with a key
// Errors are the run-time errors of automation, with source kRuntimeSource:
//   5   invalid procedure call: a key that is not there, Before and After both given,
//       an index that is neither a number nor a text
//   9   subscript out of range: a position outside 1..Count
//   457 the key is already associated with an element of the collection
//   13  type mismatch: an index or key that cannot be read as a number or text
// Items that are objects are held (shared ownership) while they are in the collection.
//
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/dispatch_object.h"

namespace qv {

class Collection final : public DispatchObject {
 public:
  Collection();
  static std::shared_ptr<Collection> New() { return std::make_shared<Collection>(); }

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // key and before/after as a client gives them: Missing when left out.
  void Add(Variant item, const Variant& key = Variant::Missing(),
           const Variant& before = Variant::Missing(), const Variant& after = Variant::Missing());
  // Appends without a key (the common case for the server's own lists).
  void Append(Variant item);
  const Variant& Item(const Variant& index) const;
  void Remove(const Variant& index);
  void Clear() { items_.clear(); }

  // Item at 0-based position i (for the server and for snapshots).
  const Variant& At(size_t i) const { return items_[i].value; }
  // The item's key, if it has one.
  const std::optional<std::string>& KeyAt(size_t i) const { return items_[i].key; }

  std::vector<std::pair<std::string, Variant>> Snapshot() override { return {}; }

 protected:
  Variant Call(const BoundCall& call) override;

 private:
  struct Entry {
    Variant value;
    std::optional<std::string> key;     // as given
    std::optional<std::string> folded;  // case-folded key
  };
  // 0-based position of the item named by index (a number or a key text).
  size_t Locate(const Variant& index) const;

  std::vector<Entry> items_;
};

}  // namespace qv
