// DispatchObject: an object that clients reach by member name (late binding).
//
// Invoke finds a member of the object's class in the type library by name without
// regard to case (automation/case_fold.h) and by kind, binds the arguments to the member's
// parameters and calls the object's Call with one converted value per parameter:
//   - positional arguments in parameter order; for an assignment (let, set) the last
//     argument is the value assigned and fills the last parameter;
//   - named arguments by parameter name, without regard to case;
//   - a parameter left out, or passed as the missing marker, takes its default when it
//     has one, arrives as the missing marker when it is optional without one, and is an
//     error when it is required;
//   - every value passed is converted to the parameter's declared type the way
//     automation does (automation/variant.h); an object parameter takes an object of its
//     class or Nothing.
// After the call, every by-reference parameter that the caller passed is reported with
// its value, keyed by the parameter's name as the type library spells it.
//
// Kinds: kMethod calls a function or sub and, failing that, reads a property or
// variable; kGet reads a property or variable (or calls a function); kLet assigns a
// property or a non-object variable; kSet assigns an object to a property or to an
// object or Variant variable; kDefault calls a function or sub, else reads.
//
// Errors of binding raise DispatchError with the automation dispatch numbers below;
// what the member itself raises passes through unchanged.
//
// Every object has an ID unique in the process, never reused.
//
// Thread-safety: one thread; an object is used by the server's one thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/automation_error.h"
#include "automation/type_library.h"
#include "automation/variant.h"

namespace qv {

// An error of the dispatch machinery itself (not raised by a member).
class DispatchError : public AutomationError {
 public:
  DispatchError(int32_t number, std::string description)
      : AutomationError(number, kRuntimeSource, std::move(description)) {}
};

enum class InvokeKind { kDefault, kMethod, kGet, kLet, kSet };

// How the bound member is used.
enum class Access { kCall, kGet, kLet, kSet };

struct NamedArg {
  std::string name;  // Windows-1252
  Variant value;
};

struct InvokeResult {
  Variant value;
  std::vector<std::pair<std::string, Variant>> byref;  // parameter name, value after the call
};

struct BoundCall {
  int member;  // index in the class's members
  const MemberDesc* desc;
  Access access;
  // One value per declared parameter (for kVariable assignments: the value), converted
  // to the declared types; optional ones left out hold their default or the missing
  // marker. A member changes a by-reference argument by changing its element.
  std::span<Variant> args;
};

class DispatchObject : public std::enable_shared_from_this<DispatchObject> {
 public:
  explicit DispatchObject(const ClassDesc& cls);
  virtual ~DispatchObject() = default;
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  uint64_t id() const { return id_; }
  const ClassDesc& class_desc() const { return *class_; }
  const std::string& class_name() const { return class_->name; }

  // member and named-argument names are Windows-1252.
  InvokeResult Invoke(std::string_view member, InvokeKind kind, std::vector<Variant> args,
                      std::vector<NamedArg> named = {});

  // The values of the object's properties at this moment, for the snapshot a client
  // receives with the object: by default every public variable.
  virtual std::vector<std::pair<std::string, Variant>> Snapshot();

  // Called by the host when no client connection holds the object any more (other
  // objects may still hold it).
  virtual void OnClientsReleased() {}

 protected:
  virtual Variant Call(const BoundCall& call) = 0;

 private:
  const ClassDesc* class_;
  uint64_t id_;
};

}  // namespace qv
