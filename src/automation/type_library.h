// The type library of the server, as data: the library's attributes, its classes with
// their members in interface order, and its enumerations.
//
// It is the contract clients are written against: member names (with their accents),
// kinds, parameter lists and modes, defaults of optional parameters, result types, and
// the GUIDs of the library, the classes and their interfaces. The GUIDs were chosen once;
// they never change (docs/type-library.md lists them).
//
// Names are held as Windows-1252 bytes like every text inside the server, each with its
// case-folded form for lookup (automation/case_fold.h).
//
// Interface order: a property with both accessors occupies two consecutive places,
// getter before setter, except Enlace's Fecha, whose setter comes first. A public
// variable is one place of kind kVariable (read, assigned, and for object or Variant
// variables also set by reference).
//
// Besides Enlace and the eleven data-holder classes the library describes Collection,
// the automation collection the server hands out, so that clients can look its members
// up like any other.
//
// Thread-safety: built once on first use, then read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/variant.h"

namespace qv {

enum class MemberKind { kVariable, kFunction, kSub, kPropertyGet, kPropertyLet, kPropertySet };

// A declared type. kObject names a class ("Collection", "PlanClass"); kEnum names an
// enumeration ("QVPlanes"), whose values are Longs.
enum class DeclType { kVoid, kBoolean, kByte, kInteger, kLong, kDouble, kString, kVariant,
                      kObject, kEnum };

struct TypeDesc {
  DeclType type = DeclType::kVoid;
  std::string name;  // as the type library spells it: "String", "Collection", "QVPlanes"
  // The Variant type a value of this declared type is held as (kObject for objects,
  // kLong for enumerations, kEmpty for Variant and void).
  VarType var_type() const;
};

struct ParamDesc {
  std::string name;
  std::string folded;
  TypeDesc type;
  bool byref = false;
  bool optional = false;
  std::optional<Variant> default_value;  // only for optional parameters
};

struct MemberDesc {
  std::string name;
  std::string folded;
  MemberKind kind = MemberKind::kSub;
  TypeDesc type;  // the result type; kVoid for subs and assignments
  std::vector<ParamDesc> params;
};

struct ClassDesc {
  std::string name;
  std::string guid;
  std::string interface_name;
  std::string iid;
  bool creatable = false;
  std::vector<MemberDesc> members;

  // Index in members of the member with that (case-folded) name and kind, or -1.
  int Find(std::string_view folded_name, MemberKind kind) const;
};

struct EnumDesc {
  std::string name;
  std::vector<std::pair<std::string, int32_t>> members;
};

struct TypeLibrary {
  std::string name;
  int version_major = 1;
  int version_minor = 0;
  int lcid = 1033;
  std::string helpstring;
  std::string helpfile;
  std::string guid;
  std::vector<ClassDesc> classes;
  std::vector<EnumDesc> enums;

  const ClassDesc* FindClass(std::string_view name) const;  // exact name
};

const TypeLibrary& TheTypeLibrary();
// The class of that exact name; it must exist.
const ClassDesc& ClassNamed(std::string_view name);

const char* MemberKindName(MemberKind kind);  // "variable", "function", "property get", ...

}  // namespace qv
