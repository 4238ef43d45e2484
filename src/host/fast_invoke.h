// FastInvoke: a reader of the one request shape that nearly every call has, without
// building a JSON tree:
//
//   {"jsonrpc":"2.0","id":ID,"method":"invoke",
//    "params":{"object":N,"member":TEXT,"kind":TEXT,"args":[V,...],"named":{NAME:V,...}}}
//
// keys of both objects in any order, "id" (a notification) and "kind", "args", "named"
// optional (null counts as left out), JSON whitespace anywhere between tokens. ID is an
// integer, a text without escapes, or null; N a non-negative integer; each V one of null,
// true, false, a number, a text, {"$null":true}, {"$missing":true}, {"$object":N} or
// {"$object":null}.
//
// Guarantee: ReadFastInvoke accepts only lines that are valid JSON (RFC 8259: numbers by
// its grammar, texts valid UTF-8 without raw control characters, escapes decoded as the
// general reader decodes them, surrogate pairs included) and that the general reader
// (nlohmann::json) reads to exactly the same values; for such a line it gives the same id,
// object, member, kind and arguments. Anything else (an unknown or repeated key, an escape
// in the id, an integer of more than 18 digits, a number out of the range of a double, a
// nested value, a byte order mark, ...) gives nullopt and the caller reads the line the
// general way, which also produces every error the protocol defines. A line that is
// accepted may still name an unknown object or member: the caller checks those.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct WireValue {
  enum class Kind : uint8_t {
    kNull,        // null: Empty
    kBoolean,
    kInteger,     // a JSON integer (at most 18 digits)
    kDouble,      // a JSON number with a fraction or an exponent
    kString,      // text: UTF-8, escapes decoded
    kNullMarker,  // {"$null":true}
    kMissing,     // {"$missing":true}
    kObject,      // {"$object":N}: object
    kNothing,     // {"$object":null}
  };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double dbl = 0;
  uint64_t object = 0;
  std::string text;
};

struct FastInvoke {
  bool notification = false;  // no "id": run, never answered
  std::string id_text;        // the id as the answer writes it: null, an integer, "text"
  uint64_t object = 0;
  std::string member;             // UTF-8
  std::optional<std::string> kind;  // nullopt: left out or null
  std::vector<WireValue> args;
  // Ordered by name (bytewise), the order in which a JSON object's keys are read.
  std::vector<std::pair<std::string, WireValue>> named;
};

std::optional<FastInvoke> ReadFastInvoke(std::string_view line);

// Appends text (valid UTF-8) as a JSON string, escaped exactly as the general writer
// escapes it (UTF-8 kept, control characters as \b \t \n \f \r or \u00xx).
void AppendJsonString(std::string* out, std::string_view utf8);

}  // namespace qv
