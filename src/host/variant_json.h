// Variants on the wire: JSON <-> Variant as the wire protocol gives them.
//
//   Empty                   null
//   Null                    {"$null": true}
//   missing argument        {"$missing": true}
//   Boolean                 true, false
//   Byte, Integer, Long     a JSON integer
//   Double                  a JSON number
//   String                  a JSON string (UTF-8 on the wire, Windows-1252 inside)
//   object                  {"$object": ID, "class": NAME, "props": {...}} in results,
//                           {"$object": ID} in arguments
//   Nothing                 {"$object": null}
// A Collection in a result carries "count" and "items" instead of "props".
//
// Reading: a JSON integer becomes an Integer when it fits 16 bits, a Long when it fits
// 32 bits, else a Double; the dispatcher then converts it to the declared type of its
// parameter. A text with a character that Windows-1252 cannot hold, an array, or an
// object that is none of the forms above is a type mismatch (DispatchError); an object
// ID the resolver does not know is kObjectDisconnected.
//
// Writing: every object written (nested ones in snapshots included) is passed to
// hand_out, so the connection holds it. Snapshots are copies taken now; an object that
// already appears on the path from the top (a collection holding itself) or that lies
// deeper than kMaxSnapshotDepth is written as a bare reference without snapshot.
//
// Thread-safety: pure functions apart from the callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "automation/dispatch_object.h"
#include "automation/variant.h"

namespace qv {

inline constexpr int kMaxSnapshotDepth = 16;

using ObjectResolver = std::function<std::shared_ptr<DispatchObject>(uint64_t id)>;
using ObjectHandOut = std::function<void(const std::shared_ptr<DispatchObject>&)>;

Variant JsonToVariant(const nlohmann::json& j, const ObjectResolver& resolve);
nlohmann::json VariantToJson(const Variant& v, const ObjectHandOut& hand_out);
// A value with no objects (type library defaults).
nlohmann::json PlainVariantToJson(const Variant& v);

}  // namespace qv
