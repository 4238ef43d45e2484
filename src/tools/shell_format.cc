// The shell's text forms of values, items and errors (declared in tools/shell.h).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tools/shell.h"

namespace qv::shell {

namespace {

using nlohmann::json;

constexpr size_t kMaxCellWidth = 40;

size_t DisplayWidth(std::string_view text) {
  size_t n = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Cut(const std::string& text, size_t width) {
  if (DisplayWidth(text) <= width) return text;
  size_t n = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == width - 3) break;
      ++n;
    }
  }
  return text.substr(0, i) + "...";
}

// Columns flagged numeric are right-aligned on their decimal point (an extract's Debe,
// Haber and running Saldo read down as columns of figures); the others are left-aligned.
std::string Table(const std::vector<std::string>& header,
                  std::vector<std::vector<std::string>> rows,
                  const std::vector<bool>& numeric = {}) {
  const size_t columns = header.size();
  auto is_numeric = [&](size_t c) { return c < numeric.size() && numeric[c]; };
  for (size_t c = 0; c < columns; ++c) {
    if (!is_numeric(c)) continue;
    // Blanks after the figures with fewer decimals put every point in one column.
    auto fraction = [](const std::string& cell) {
      if (cell.find_first_of("eE") != std::string::npos) return size_t{0};
      const size_t dot = cell.find('.');
      return dot == std::string::npos ? size_t{0} : cell.size() - dot;
    };
    size_t widest = 0;
    for (const auto& row : rows) {
      if (c < row.size()) widest = std::max(widest, fraction(row[c]));
    }
    for (auto& row : rows) {
      if (c < row.size() && !row[c].empty()) row[c] += std::string(widest - fraction(row[c]), ' ');
    }
  }
  std::vector<size_t> widths(columns, 0);
  for (size_t c = 0; c < columns; ++c) widths[c] = DisplayWidth(header[c]);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "  ";
    for (size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = c < cells.size() ? cells[c] : std::string();
      const size_t pad = widths[c] - DisplayWidth(cell);
      if (is_numeric(c)) {
        out += std::string(pad, ' ') + cell;
        if (c + 1 < widths.size()) out += "  ";
      } else {
        out += cell;
        if (c + 1 < widths.size()) out += std::string(pad + 2, ' ');
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(header);
  std::vector<std::string> rule;
  for (size_t w : widths) rule.push_back(std::string(w, '-'));
  out += line(rule);
  for (const auto& row : rows) out += line(row);
  return out;
}

bool IsObject(const json& v) { return qvole57::detail::IsObjectJson(v); }
bool IsCollection(const json& v) { return IsObject(v) && v.contains("items"); }

// The property names of an object snapshot in the order the display asks for.
std::vector<std::string> PropertyOrder(const json& object, const Display& display) {
  std::vector<std::string> names;
  const json& props = object["props"];
  if (display.order != nullptr) {
    auto it = display.order->find(object.value("class", std::string()));
    if (it != display.order->end()) {
      for (const std::string& name : it->second) {
        if (props.contains(name)) names.push_back(name);
      }
    }
  }
  for (const auto& prop : props.items()) {
    if (std::find(names.begin(), names.end(), prop.key()) == names.end()) {
      names.push_back(prop.key());
    }
  }
  return names;
}

}  // namespace

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return json(d).dump();
  // A single field travels as a Double holding the float's exact value (5.2 in a single
  // field arrives as 5.199999809265137): a value that a float holds exactly is shown as
  // the shortest text that reads back as that float. A Double that a float holds exactly
  // has that same shortest text unless it came from a float, so Doubles keep their text.
  const float f = static_cast<float>(d);
  if (std::fabs(d) <= std::numeric_limits<float>::max() && static_cast<double>(f) == d &&
      d != std::trunc(d)) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    if (ec == std::errc()) return std::string(buf, end);
  }
  return json(d).dump();
}

std::string FormatScalar(const json& v, const Display& display) {
  if (v.is_null()) return "Empty";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return FormatNumber(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) {
    // Control bytes would break the line or the table, and a NUL is invisible: they are
    // shown escaped (\0, \t, \n, \r, \xNN). A quote is doubled, as the shell reads it.
    // Padding is the run of blanks and NULs on the right: record fields are padded with
    // blanks, the company header's text fields (LeerConfig, Config) with NULs.
    std::string text = v.get<std::string>();
    if (display.trim_texts) text.erase(text.find_last_not_of(std::string_view(" \0", 2)) + 1);
    std::string out = "\"";
    for (char ch : text) {
      const unsigned char u = static_cast<unsigned char>(ch);
      if (ch == '"') {
        out += "\"\"";
      } else if (u < 0x20 || u == 0x7F) {
        switch (ch) {
          case '\0': out += "\\0"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
          }
        }
      } else {
        out += ch;
      }
    }
    return out + "\"";
  }
  if (v.is_object()) {
    if (v.contains("$null")) return "Null";
    if (v.contains("$missing")) return "Missing";
    if (v.contains("$object")) {
      if (v["$object"].is_null()) return "Nothing";
      std::string out = "<" + v.value("class", std::string("object")) + " #" +
                        v["$object"].dump();
      if (IsCollection(v)) {
        const size_t n = v.value("count", v["items"].size());
        out += ", " + std::to_string(n) + (n == 1 ? " item" : " items");
      }
      return out + ">";
    }
  }
  return v.dump();
}

std::string FormatItems(const json& items, int64_t first, const Display& display) {
  if (!items.is_array() || items.empty()) return std::string();
  // Items of one class with snapshots: one column per property. Nothing among them (an
  // index past a list's end) is a row of its own.
  const json* model = nullptr;
  for (const auto& item : items) {
    if (IsObject(item) && !IsCollection(item)) {
      model = &item;
      break;
    }
  }
  auto is_nothing = [](const json& item) {
    return item.is_object() && item.contains("$object") && item["$object"].is_null();
  };
  bool uniform = model != nullptr;
  for (const auto& item : items) {
    if (!uniform) break;
    if (is_nothing(item)) continue;
    uniform = IsObject(item) && !IsCollection(item) && item.contains("props") &&
              item["props"].is_object() && item.value("class", "") == model->value("class", "");
  }
  std::vector<std::string> header = {"#"};
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> numeric = {true};
  int64_t i = first;
  if (uniform) {
    for (const std::string& name : PropertyOrder(*model, display)) {
      header.push_back(name);
      bool figures = false;
      for (const auto& item : items) {
        if (is_nothing(item)) continue;
        const json& props = item["props"];
        if (!props.contains(name)) continue;
        const json& cell = props[name];
        figures = cell.is_number();
        if (!figures) break;
      }
      numeric.push_back(figures);
    }
    for (const auto& item : items) {
      std::vector<std::string> row = {std::to_string(i++)};
      if (is_nothing(item)) {
        row.push_back("Nothing");
        rows.push_back(std::move(row));
        continue;
      }
      for (size_t c = 1; c < header.size(); ++c) {
        const json& props = item["props"];
        row.push_back(Cut(props.contains(header[c]) ? FormatScalar(props[header[c]], display)
                                                    : "",
                          kMaxCellWidth));
      }
      rows.push_back(std::move(row));
    }
  } else {
    header.push_back("Value");
    bool figures = true;
    for (const auto& item : items) figures = figures && item.is_number();
    numeric.push_back(figures);
    for (const auto& item : items) {
      rows.push_back({std::to_string(i++), FormatScalar(item, display)});
    }
  }
  return Table(header, std::move(rows), numeric);
}

std::string FormatValue(const json& v, const Display& display) {
  if (!IsObject(v)) return FormatScalar(v, display);
  std::string out = FormatScalar(v);
  if (IsCollection(v)) {
    const json& items = v["items"];
    if (!items.is_array() || items.empty()) return out;
    return out + "\n" + FormatItems(items, 1, display);
  }
  if (!v.contains("props") || !v["props"].is_object() || v["props"].empty()) return out;
  std::vector<std::vector<std::string>> rows;
  for (const std::string& name : PropertyOrder(v, display)) {
    rows.push_back({name, FormatScalar(v["props"][name], display)});
  }
  return out + "\n" + Table({"Property", "Value"}, rows);
}

std::string FormatError(const qvole57::Error& e) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(e.number()));
  std::string out = "Error " + std::to_string(e.number()) + " (" + hex + ")";
  if (!e.source().empty()) out += " from " + e.source();
  return out + ": " + e.description();
}

}  // namespace qv::shell
