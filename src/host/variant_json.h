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
// hand_out, so the connection holds it. Snapshots are copies taken now. Each object's
// snapshot is written at most once per reply (ReplyWriter): every later occurrence, in
// the same value or another value of the same reply, is a bare reference
// {"$object": ID, "class": NAME} that the client uses by its ID; so is an object that
// lies deeper than kMaxSnapshotDepth. A reply is therefore never larger than the objects
// it reaches, however often they hold each other. A reply whose JSON text would exceed
// kMaxReplyBytes is not built: ReplyTooLarge is thrown and no object is handed out.
//
// Thread-safety: pure functions apart from the callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/dispatch_object.h"
#include "automation/variant.h"

namespace qv {

inline constexpr int kMaxSnapshotDepth = 16;
// The largest reply, as JSON text: the size of the largest request line.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

using ObjectResolver = std::function<std::shared_ptr<DispatchObject>(uint64_t id)>;
using ObjectHandOut = std::function<void(const std::shared_ptr<DispatchObject>&)>;

class ReplyTooLarge : public std::runtime_error {
 public:
  explicit ReplyTooLarge(size_t limit);
};

// The values of one reply. The size is counted as the values are written, as an upper
// bound of their JSON text (every text counted with its escapes), and the writer stops
// with ReplyTooLarge as soon as it passes the limit, before more memory is spent.
class ReplyWriter {
 public:
  explicit ReplyWriter(size_t limit = kMaxReplyBytes) : limit_(limit) {}
  nlohmann::json Write(const Variant& v);
  // Hands every object written to hand_out, once each, in the order first written.
  void HandOut(const ObjectHandOut& hand_out) const;
  size_t size() const { return size_; }

 private:
  nlohmann::json WriteValue(const Variant& v, int depth);
  nlohmann::json WriteObject(const std::shared_ptr<DispatchObject>& obj, int depth);
  void Count(size_t bytes);
  void CountText(std::string_view utf8);

  size_t limit_;
  size_t size_ = 0;
  std::unordered_set<const DispatchObject*> written_;
  std::vector<std::shared_ptr<DispatchObject>> objects_;
};

Variant JsonToVariant(const nlohmann::json& j, const ObjectResolver& resolve);
nlohmann::json VariantToJson(const Variant& v, const ObjectHandOut& hand_out);
// A value with no objects (type library defaults).
nlohmann::json PlainVariantToJson(const Variant& v);

}  // namespace qv
