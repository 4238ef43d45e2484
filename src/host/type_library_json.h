// The type library as the `typelib` method returns it:
//   {"name", "version": "1.0", "lcid", "helpstring", "helpfile", "guid",
//    "classes": [{"name", "guid", "interface", "iid", "creatable",
//                 "members": [{"name", "kind", "type",
//                              "params": [{"name", "type", "byref", "optional", "default"}]}]}],
//    "enums": [{"name", "members": [{"name", "value"}]}]}
// Members stand in interface order. "type" is null for subs and assignments; "default"
// is null for a parameter without a default.
//
// Thread-safety: built once, then read-only.
#pragma once

#include <nlohmann/json.hpp>

namespace qv {

const nlohmann::json& TypeLibraryJson();

}  // namespace qv
