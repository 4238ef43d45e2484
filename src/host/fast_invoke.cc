/*
 * Reads one JSON-RPC "invoke" line straight into a FastInvoke in a single forward pass, and writes
 * byte strings out as JSON string literals. ReadFastInvoke walks the outer object and hands
 * "params" to ReadParams; both move the same Reader, so each must leave the cursor just after what
 * it consumed. Whatever falls outside the accepted shape, including an unknown or repeated key,
 * ends in nullopt, and the partly filled result is dropped with it. For that reason the readers
 * need not undo their output when they fail.
 */
#include "host/fast_invoke.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace qv {

namespace {

// A cursor over the line. Every reader returns false when the text is not of the accepted
// shape; the caller then gives up on the line as a whole.
class Reader {
 public:
  // Only pointers are kept, so the line's buffer must outlive the reader and the key views it
  // hands out.
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool AtEnd() {
    SkipBlanks();
    return p_ == end_;
  }
  // On a mismatch only blanks have been skipped, so the caller can go on to try another character
  // at the same place.
  bool Take(char c) {
    SkipBlanks();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The end of the text gives '\0', which no caller tests for, so it falls to a reader that then
  // fails.
  char Peek() {
    SkipBlanks();
    return p_ < end_ ? *p_ : '\0';
  }
  // What follows the word is not examined: "nullx" passes here and fails when the caller next
  // looks for a comma or a closing bracket.
  bool TakeWord(std::string_view word) {
    SkipBlanks();
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A JSON text, decoded. raw: set when it held no escape (its bytes are the text).
  bool String(std::string* out, bool* raw = nullptr) {
    if (!Take('"')) return false;
    out->clear();
    bool escaped = false;
    // Start of the bytes not yet copied. Plain stretches are appended in one piece when a quote or
    // a backslash ends them.
    const char* run = p_;
    for (;;) {
      if (p_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out->append(run, static_cast<size_t>(p_ - run));
        ++p_;
        break;
      }
      // JSON does not allow bare control characters inside a string; they must be escaped.
      if (c < 0x20) return false;
      if (c == '\\') {
        out->append(run, static_cast<size_t>(p_ - run));
        ++p_;
        if (!Escape(out)) return false;
        escaped = true;
        // The next stretch begins after the escape, whose decoded form is already in the output.
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      // A multi-byte character is checked as a whole but stays in the current stretch, so its
      // bytes are copied unchanged.
      const size_t n = Utf8SequenceLength();
      if (n == 0) return false;
      p_ += n;
    }
    if (raw != nullptr) *raw = !escaped;
    return true;
  }

  // An object's key: a view of the line when it is plain ASCII without escapes (the common
  // case, read without a copy), else decoded into *scratch as String decodes it.
  bool Key(std::string* scratch, std::string_view* key) {
    SkipBlanks();
    // Remembered so that String can start again from the opening quote when the quick scan meets
    // an escape, a non-ASCII byte or the end.
    const char* start = p_;
    if (!Take('"')) return false;
    const char* q = p_;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
           static_cast<unsigned char>(*q) < 0x80) {
      ++q;
    }
    if (q < end_ && *q == '"') {
      *key = std::string_view(p_, static_cast<size_t>(q - p_));
      p_ = q + 1;
      return true;
    }
    p_ = start;
    // In this case the key views the scratch string, so it holds only until the next key is
    // decoded into the same scratch.
    if (!String(scratch)) return false;
    *key = *scratch;
    return true;
  }

  // The number grammar of RFC 8259. An integer of at most 18 digits is read exactly; a
  // number with a fraction or an exponent as the nearest double (when finite and not
  // zero by underflow). Anything else is left to the general reader.
  bool Number(WireValue* v) {
    SkipBlanks();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero stands alone. Of "07" only the 0 is taken, and the 7 then fails as the
    // caller's next separator.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (!is_float) {
      // The minus sign is not a digit: "-12" spans three characters and counts as two digits.
      const size_t digits = static_cast<size_t>(int_end - start) - (*start == '-' ? 1 : 0);
      // The largest int64_t has 19 digits, so a number of up to 18 cannot overflow.
      if (digits > 18) return false;
      int64_t n = 0;
      const auto r = std::from_chars(start, int_end, n);
      if (r.ec != std::errc() || r.ptr != int_end) return false;
      v->kind = WireValue::Kind::kInteger;
      v->integer = n;
      return true;
    }
    double d = 0;
    // from_chars ignores the locale, so the decimal point is a dot everywhere. A value out of
    // range, such as 1e999, comes back as an error and gives the line up.
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    // A non-zero number that underflowed to zero is left to the general reader.
    if (d == 0) {
      // Only digits before the exponent count: "0.0e7" is a true zero and is kept, while a 1 to 9
      // found here means the value was lost.
      for (const char* q = start; q < p_ && *q != 'e' && *q != 'E'; ++q) {
        if (*q >= '1' && *q <= '9') return false;
      }
    }
    v->kind = WireValue::Kind::kDouble;
    v->dbl = d;
    return true;
  }

  // A non-negative integer of at most 18 digits.
  bool Unsigned(uint64_t* out) {
    WireValue v;
    // The sign is looked at first, so "-0" is refused too, and the cast below only sees values of
    // zero or more.
    if (Peek() == '-' || !Number(&v) || v.kind != WireValue::Kind::kInteger) return false;
    *out = static_cast<uint64_t>(v.integer);
    return true;
  }

  // An argument value.
  bool Value(WireValue* v) {
    // The first character decides the form. The kind is set before the word is checked, so v means
    // something only when true is returned.
    switch (Peek()) {
      case 'n':
        v->kind = WireValue::Kind::kNull;
        return TakeWord("null");
      case 't':
        v->kind = WireValue::Kind::kBoolean;
        v->boolean = true;
        return TakeWord("true");
      case 'f':
        v->kind = WireValue::Kind::kBoolean;
        v->boolean = false;
        return TakeWord("false");
      case '"':
        v->kind = WireValue::Kind::kString;
        return String(&v->text);
      case '{':
        return Marker(v);
      default:
        return Number(v);
    }
  }

 private:
  // One of {"$null":true}, {"$missing":true}, {"$object":N}, {"$object":null}.
  bool Marker(WireValue* v) {
    std::string key;
    // The key is decoded before it is compared, so an escaped spelling of a marker name is
    // accepted as well.
    if (!Take('{') || !String(&key)) return false;
    if (!Take(':')) return false;
    if (key == "$null" || key == "$missing") {
      if (!TakeWord("true")) return false;
      v->kind = key == "$null" ? WireValue::Kind::kNullMarker : WireValue::Kind::kMissing;
    } else if (key == "$object") {
      if (Peek() == 'n') {
        if (!TakeWord("null")) return false;
        v->kind = WireValue::Kind::kNothing;
      } else {
        if (!Unsigned(&v->object)) return false;
        v->kind = WireValue::Kind::kObject;
      }
    } else {
      return false;
    }
    // The brace must follow at once, so a marker has exactly one member; ordinary objects are
    // refused as argument values.
    return Take('}');
  }

  // After a backslash.
  bool Escape(std::string* out) {
    if (p_ >= end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      // Unicode escapes need more input and are handled after the switch.
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!Hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      // A high surrogate counts only together with a second escape directly behind it.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
    return true;
  }

  // Reads four hex digits of either case, the most significant first: "00E1" gives 0xE1. The
  // length is checked up front, so the loop cannot run past the end.
  bool Hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = v;
    return true;
  }

  // Six payload bits go into each continuation byte, the rest into the lead byte. For example,
  // U+00E1 becomes C3 (0xC0 | 3) and A1 (0x80 | 0x21). Surrogates must be combined or refused
  // beforehand, as Escape does.
  static void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The length of the well-formed UTF-8 sequence at p_ (Unicode's table of well-formed
  // byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF); 0 if none.
  size_t Utf8SequenceLength() const {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    // The index is checked before the byte is read, so a sequence cut off by the end of the line
    // counts as malformed.
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && s[i] >= lo && s[i] <= hi;
    };
    // String calls this with at least one byte left, so the first byte can be read.
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // After ED, a second byte of A0 or more would encode a surrogate; ED A0 80 would be U+D800.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // The next byte to read; it does not pass end_, because each advance is preceded by a length
  // check.
  const char* p_;
  const char* end_;
};

// Keys seen in one object, so that a repeated key gives the line up.
struct Seen {
  // One bit for each known key, so callers pass distinct powers of two.
  unsigned bits = 0;
  bool Mark(unsigned bit) {
    if (bits & bit) return false;
    bits |= bit;
    return true;
  }
};

// Fills out from the params object, whose keys may come in any order. The two flags report which
// required keys were present; judging their absence is left to the caller, so an empty object
// succeeds here.
bool ReadParams(Reader& r, FastInvoke* out, bool* has_object, bool* has_member) {
  if (!r.Take('{')) return false;
  Seen seen;
  std::string scratch;
  std::string_view key;
  if (r.Take('}')) return true;
  do {
    if (!r.Key(&scratch, &key) || !r.Take(':')) return false;
    if (key == "object") {
      if (!seen.Mark(1) || !r.Unsigned(&out->object)) return false;
      *has_object = true;
    } else if (key == "member") {
      if (!seen.Mark(2) || !r.String(&out->member)) return false;
      *has_member = true;
    } else if (key == "kind") {
      if (!seen.Mark(4)) return false;
      // A null kind leaves the field as it was, just as if the key were absent.
      if (r.Peek() == 'n') {
        if (!r.TakeWord("null")) return false;
      } else {
        std::string kind;
        if (!r.String(&kind)) return false;
        out->kind = std::move(kind);
      }
    } else if (key == "args") {
      if (!seen.Mark(8)) return false;
      if (r.Peek() == 'n') {
        if (!r.TakeWord("null")) return false;
        // In a do-while loop, continue jumps to the condition, so the comma after this member is
        // still consumed.
        continue;
      }
      if (!r.Take('[')) return false;
      // The empty list is handled apart because the loop below demands a value after each comma;
      // that also refuses "[1,]".
      if (r.Take(']')) continue;
      do {
        // The element is created first and filled in place, which saves copying a decoded value.
        out->args.emplace_back();
        if (!r.Value(&out->args.back())) return false;
      } while (r.Take(','));
      if (!r.Take(']')) return false;
    } else if (key == "named") {
      if (!seen.Mark(16)) return false;
      if (r.Peek() == 'n') {
        if (!r.TakeWord("null")) return false;
        continue;
      }
      if (!r.Take('{')) return false;
      if (r.Take('}')) continue;
      do {
        out->named.emplace_back();
        auto& [name, value] = out->named.back();
        if (!r.String(&name) || !r.Take(':') || !r.Value(&value)) return false;
      } while (r.Take(','));
      if (!r.Take('}')) return false;
      // Sorting brings equal names together, so comparing neighbours finds every repeat: b, a, b
      // becomes a, b, b. The caller therefore receives the named arguments in byte order of their
      // names, not in the order of the line.
      std::sort(out->named.begin(), out->named.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 1; i < out->named.size(); ++i) {
        if (out->named[i - 1].first == out->named[i].first) return false;
      }
    } else {
      return false;
    }
  } while (r.Take(','));
  return r.Take('}');
}

}  // namespace

std::optional<FastInvoke> ReadFastInvoke(std::string_view line) {
  Reader r(line);
  FastInvoke out;
  // Holds until an "id" key is met. Even a null id clears it, so a request with "id":null is not a
  // notification.
  out.notification = true;
  bool version = false, method = false, has_object = false, has_member = false;
  Seen seen;
  std::string scratch;
  std::string_view key;
  if (!r.Take('{')) return std::nullopt;
  do {
    if (!r.Key(&scratch, &key) || !r.Take(':')) return std::nullopt;
    if (key == "jsonrpc") {
      // The quoted text is compared byte for byte, here and for the method, so a spelling with
      // escapes gives the line up.
      if (!seen.Mark(1) || !r.TakeWord("\"2.0\"")) return std::nullopt;
      version = true;
    } else if (key == "method") {
      if (!seen.Mark(2) || !r.TakeWord("\"invoke\"")) return std::nullopt;
      method = true;
    } else if (key == "id") {
      if (!seen.Mark(4)) return std::nullopt;
      out.notification = false;
      const char c = r.Peek();
      if (c == 'n') {
        if (!r.TakeWord("null")) return std::nullopt;
        out.id_text = "null";
      } else if (c == '"') {
        std::string text;
        bool raw = false;
        // The id is stored as JSON text by putting quotes around the decoded bytes. That equals
        // the original only if nothing was escaped; a decoded quote, for instance, would end the
        // string early.
        if (!r.String(&text, &raw) || !raw) return std::nullopt;
        out.id_text.reserve(text.size() + 2);
        out.id_text = '"';
        out.id_text += text;
        out.id_text += '"';
      } else {
        WireValue v;
        // An id such as 1.0 or 1e3 reads as a double and is refused, so the stored text is a plain
        // integer.
        if (!r.Number(&v) || v.kind != WireValue::Kind::kInteger) return std::nullopt;
        out.id_text = std::to_string(v.integer);
      }
    } else if (key == "params") {
      // ReadParams keeps its own Seen, so its bits do not collide with those of the outer keys.
      if (!seen.Mark(8) || !ReadParams(r, &out, &has_object, &has_member)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } while (r.Take(','));
  // Anything but blanks after the closing brace refuses the line, so two objects on one line are
  // not taken as one.
  if (!r.Take('}') || !r.AtEnd()) return std::nullopt;
  // Keys may come in any order, so required ones are checked once the object is closed. A missing
  // id is allowed and leaves a notification.
  if (!version || !method || !has_object || !has_member) return std::nullopt;
  return out;
}

// Appends utf8 to out as a quoted JSON string, keeping what out already holds. Bytes from 0x80 up
// are copied unchanged and unchecked, so the input must already be valid UTF-8.
void AppendJsonString(std::string* out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Bytes that need no escape only lengthen the pending stretch, which is copied in one piece
    // before the next escape.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(utf8.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(esc, 6);
      }
    }
  }
  // Copies the stretch after the last escape, or the whole text when nothing was escaped.
  out->append(utf8.data() + run, utf8.size() - run);
  out->push_back('"');
}

}  // namespace qv
