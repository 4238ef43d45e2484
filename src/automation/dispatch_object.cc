/*
 * Turns a request made by member name into a call of the object's virtual Call. Invoke first
 * chooses the member, which also settles the Access, then lays out one slot per parameter, fills
 * the slots from the positional and the named arguments, and converts or defaults each one. Every
 * binding error is thrown before Call, so a request that does not bind never runs the member.
 * By-reference results are read back from the same slots once Call returns. Snapshot skips the
 * binding and calls Call directly for each variable.
 */
#include "automation/dispatch_object.h"

#include <atomic>

#include "automation/case_fold.h"
#include "automation/error_numbers.h"

namespace qv {

namespace {

// fetch_add hands out the value before the increment, so the first object gets 1. Being atomic, it
// gives two objects different IDs even when they are built on different threads.
std::atomic<uint64_t> g_next_object_id{1};

bool IsCallable(MemberKind k) { return k == MemberKind::kFunction || k == MemberKind::kSub; }
bool IsReadable(MemberKind k) {
  return k == MemberKind::kVariable || k == MemberKind::kPropertyGet;
}
// A Variant variable passes this test and also the one for kLet, so it can be assigned either way;
// an object variable takes kSet only.
bool HoldsObjects(const TypeDesc& t) {
  return t.type == DeclType::kObject || t.type == DeclType::kVariant;
}

[[noreturn]] void BadParamCount(std::string_view member) {
  throw DispatchError(kDispBadParamCount, "Invalid number of parameters: " + std::string(member));
}

// Converts one argument to its parameter's declared type.
void ConvertArgument(Variant& value, const ParamDesc& param, Access access, bool is_value) {
  const TypeDesc& t = param.type;
  // is_value is true only for the last slot of an assignment; index parameters of a property skip
  // both of these checks.
  if (is_value && access == Access::kSet && !value.IsObject()) {
    throw DispatchError(kDispTypeMismatch,
                        "Type mismatch: an object is required for " + param.name);
  }
  if (is_value && access == Access::kLet && value.IsObject()) {
    throw DispatchError(kDispTypeMismatch,
                        "Type mismatch: " + param.name + " takes a value, not an object");
  }
  switch (t.type) {
    case DeclType::kVariant:
    case DeclType::kVoid:
      return;
    case DeclType::kObject:
      // Nothing is accepted for any class, and it is tested before object() is asked for a class
      // name. The class names are compared exactly, case included.
      if (!value.IsObject() || (!value.IsNothing() && value.object()->class_name() != t.name)) {
        throw DispatchError(kDispTypeMismatch,
                            "Type mismatch: " + param.name + " takes a " + t.name + " object");
      }
      return;
    default: {
      // The result goes to a separate Variant, so value is replaced only after a conversion that
      // succeeded.
      Variant out;
      const ConvertStatus s = TryConvert(value, t.var_type(), out);
      if (s == ConvertStatus::kOverflow) {
        throw DispatchError(kDispOverflow,
                            "Out of present range: " + param.name + " (" + t.name + ")");
      }
      if (s != ConvertStatus::kOk) {
        throw DispatchError(kDispTypeMismatch,
                            "Type mismatch: " + param.name + " (" + t.name + ")");
      }
      value = std::move(out);
      return;
    }
  }
}

}  // namespace

// Only the address of cls is kept, so the class description must outlive the object.
DispatchObject::DispatchObject(const ClassDesc& cls)
    : class_(&cls), id_(g_next_object_id.fetch_add(1)) {}

InvokeResult DispatchObject::Invoke(std::string_view member, InvokeKind kind,
                                    std::vector<Variant> args, std::vector<NamedArg> named) {
  const std::string folded = FoldCase(member);
  const auto& members = class_->members;
  // Gives the first match in declaration order, or -1. The predicate is what separates members
  // that share a name, such as the get, let and set of one property.
  auto find = [&](auto pred) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].folded == folded && pred(members[i])) return static_cast<int>(i);
    }
    return -1;
  };

  int chosen = -1;
  Access access = Access::kCall;
  switch (kind) {
    case InvokeKind::kDefault:
    case InvokeKind::kMethod:
      chosen = find([](const MemberDesc& m) { return IsCallable(m.kind); });
      if (chosen < 0) {
        chosen = find([](const MemberDesc& m) { return IsReadable(m.kind); });
        access = Access::kGet;
      }
      break;
    case InvokeKind::kGet:
      access = Access::kGet;
      chosen = find([](const MemberDesc& m) { return IsReadable(m.kind); });
      if (chosen < 0) {
        // Subs are left out: reading a name that belongs only to a sub ends in "Member not found".
        chosen = find([](const MemberDesc& m) { return m.kind == MemberKind::kFunction; });
        access = Access::kCall;
      }
      break;
    case InvokeKind::kLet:
      access = Access::kLet;
      chosen = find([](const MemberDesc& m) {
        return m.kind == MemberKind::kPropertyLet ||
               (m.kind == MemberKind::kVariable && m.type.type != DeclType::kObject);
      });
      break;
    case InvokeKind::kSet:
      access = Access::kSet;
      chosen = find([](const MemberDesc& m) {
        return m.kind == MemberKind::kPropertySet ||
               (m.kind == MemberKind::kVariable && HoldsObjects(m.type));
      });
      break;
  }
  if (chosen < 0) {
    throw DispatchError(kDispMemberNotFound, "Member not found: " + std::string(member));
  }
  const MemberDesc& m = members[chosen];
  const bool assign = access == Access::kLet || access == Access::kSet;

  // An assigned variable takes one parameter: the value.
  std::vector<ParamDesc> variable_value;
  if (m.kind == MemberKind::kVariable && assign) {
    ParamDesc p;
    p.name = m.name;
    p.folded = m.folded;
    p.type = m.type;
    variable_value.push_back(std::move(p));
  }
  const std::vector<ParamDesc>& params = variable_value.empty() ? m.params : variable_value;
  const size_t n = params.size();
  // For an assignment with n == 0 this wraps round, but the n == 0 test below throws before
  // nameable is read.
  const size_t nameable = assign ? n - 1 : n;  // the assigned value cannot be named

  std::vector<Variant> bound(n);
  std::vector<bool> supplied(n, false);  // passed positionally or by name (maybe as missing)
  std::vector<bool> given(n, false);     // passed with a value

  size_t positional = args.size();
  if (assign) {
    if (args.empty() || n == 0) BadParamCount(m.name);
    // The assigned value is no longer counted as positional. Two arguments for a property with an
    // index and a value leave positional 1 and nameable 1; a third argument makes positional 2 and
    // is refused.
    --positional;
    supplied[n - 1] = true;
    if (args.back().IsMissing()) {
      throw DispatchError(kDispParamNotOptional,
                          "Parameter not optional: the value assigned to " + m.name);
    }
    bound[n - 1] = std::move(args.back());
    given[n - 1] = true;
  }
  if (positional > nameable) BadParamCount(m.name);
  for (size_t i = 0; i < positional; ++i) {
    supplied[i] = true;
    if (!args[i].IsMissing()) {
      bound[i] = std::move(args[i]);
      given[i] = true;
    }
  }
  for (auto& arg : named) {
    const std::string f = FoldCase(arg.name);
    size_t j = 0;
    while (j < nameable && params[j].folded != f) ++j;
    if (j == nameable) {
      throw DispatchError(kDispUnknownName, "Unknown name: " + arg.name);
    }
    // An argument passed positionally as the missing marker counts too, so naming that parameter
    // afterwards is still an error.
    if (supplied[j]) {
      throw DispatchError(kDispBadParamCount,
                          "Invalid number of parameters: " + params[j].name + " given twice");
    }
    supplied[j] = true;
    if (!arg.value.IsMissing()) {
      bound[j] = std::move(arg.value);
      given[j] = true;
    }
  }
  for (size_t j = 0; j < n; ++j) {
    if (given[j]) {
      ConvertArgument(bound[j], params[j], access, assign && j == n - 1);
    } else if (params[j].optional) {
      // A default is copied as the type library holds it, without going through ConvertArgument.
      bound[j] = params[j].default_value ? *params[j].default_value : Variant::Missing();
    } else {
      throw DispatchError(kDispParamNotOptional, "Parameter not optional: " + params[j].name);
    }
  }

  InvokeResult result;
  // The span points into bound, so what the member writes to an element is what the loop below
  // reports.
  result.value = Call(BoundCall{chosen, &m, access, std::span<Variant>(bound)});
  for (size_t j = 0; j < n; ++j) {
    if (params[j].byref && given[j]) result.byref.emplace_back(params[j].name, bound[j]);
  }
  return result;
}

std::vector<std::pair<std::string, Variant>> DispatchObject::Snapshot() {
  std::vector<std::pair<std::string, Variant>> props;
  const auto& members = class_->members;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].kind != MemberKind::kVariable) continue;
    // The index is the position in the whole member list, as in Invoke, not a count of variables.
    props.emplace_back(members[i].name,
                       Call(BoundCall{static_cast<int>(i), &members[i], Access::kGet, {}}));
  }
  return props;
}

}  // namespace qv
