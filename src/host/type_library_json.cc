/*
 * Walks the type library once and turns it into a single JSON value that later calls share. Build
 * goes from classes to members to parameters, then through the enums, and finishes each inner
 * array before moving it into the entry that holds it. A change to the library after the first
 * call would not show in the result.
 */
#include "host/type_library_json.h"

#include "host/variant_json.h"
#include "platform/codepage.h"
#include "automation/type_library.h"

namespace qv {

namespace {

using nlohmann::json;

json TypeName(const TypeDesc& t) {
  if (t.type == DeclType::kVoid) return nullptr;
  return t.name;
}

json Build() {
  const TypeLibrary& lib = TheTypeLibrary();
  // Made explicitly as an array, so that a library without classes gives [] and not null.
  json classes = json::array();
  for (const ClassDesc& c : lib.classes) {
    json members = json::array();
    for (const MemberDesc& m : c.members) {
      json params = json::array();
      for (const ParamDesc& p : m.params) {
        // A default of Empty is written as null too, so null here does not prove that the
        // parameter has no default.
        params.push_back(
            {{"name", Cp1252ToUtf8(p.name)},
             {"type", TypeName(p.type)},
             {"byref", p.byref},
             {"optional", p.optional},
             {"default", p.default_value ? PlainVariantToJson(*p.default_value) : json(nullptr)}});
      }
      members.push_back({{"name", Cp1252ToUtf8(m.name)},
                         {"kind", MemberKindName(m.kind)},
                         {"type", TypeName(m.type)},
                         {"params", std::move(params)}});
    }
    classes.push_back({{"name", Cp1252ToUtf8(c.name)},
                       {"guid", c.guid},
                       {"interface", Cp1252ToUtf8(c.interface_name)},
                       {"iid", c.iid},
                       {"creatable", c.creatable},
                       {"members", std::move(members)}});
  }
  json enums = json::array();
  for (const EnumDesc& e : lib.enums) {
    json members = json::array();
    for (const auto& [name, value] : e.members)
      members.push_back({{"name", name}, {"value", value}});
    enums.push_back({{"name", e.name}, {"members", std::move(members)}});
  }
  return {{"name", lib.name},
          {"version", std::to_string(lib.version_major) + "." + std::to_string(lib.version_minor)},
          {"lcid", lib.lcid},
          {"helpstring", lib.helpstring},
          {"helpfile", lib.helpfile},
          {"guid", lib.guid},
          {"classes", std::move(classes)},
          {"enums", std::move(enums)}};
}

}  // namespace

// The first call runs Build while simultaneous callers wait; if it throws, the next call tries
// again.
const json& TypeLibraryJson() {
  static const json j = Build();
  return j;
}

}  // namespace qv
