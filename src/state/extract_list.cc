#include "state/extract_list.h"

#include <malloc.h>

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

namespace {

constexpr size_t kTexts = 10;
constexpr size_t kTextBlock = size_t{64} << 10;

// Numbers, in this order: Importe, CambioMoneda, ValorEnMoneda, Debe, Haber, Saldo.
struct PackedLine {
  std::array<double, 6> number;
  uint64_t text;  // offset of the first text in the text blocks
  int32_t Registro;
  uint8_t Tipo;
  uint8_t Punteo;
  std::array<uint8_t, kTexts> length;
};

std::array<std::string_view, kTexts> TextsOf(const ExtractLineValues& v) {
  return {v.Cuenta, v.Fecha, v.Asiento, v.Descripción, v.Diario,
          v.Canal,  v.Referencia, v.Moneda, v.Usuario, v.FechaGrabacion};
}

std::array<std::string*, kTexts> TextsOf(ExtractoClass& o) {
  return {&o.Cuenta, &o.Fecha, &o.Asiento, &o.Descripción, &o.Diario,
          &o.Canal,  &o.Referencia, &o.Moneda, &o.Usuario, &o.FechaGrabacion};
}

std::array<double*, 6> NumbersOf(ExtractoClass& o) {
  return {&o.Importe, &o.CambioMoneda, &o.ValorEnMoneda, &o.Debe, &o.Haber, &o.Saldo};
}

}  // namespace

struct ExtractList::Storage {
  std::deque<PackedLine> lines;
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = kTextBlock;  // bytes used of the last block
  // Objects handed out and still held, and objects changed by their holders.
  std::unordered_map<size_t, std::weak_ptr<ExtractoClass>> live;
  std::unordered_map<size_t, std::shared_ptr<ExtractoClass>> kept;

  const char* Text(uint64_t at) const { return blocks[at / kTextBlock].get() + at % kTextBlock; }

  void Fill(size_t i, ExtractoClass& o) const {
    const PackedLine& p = lines[i];
    const char* text = Text(p.text);
    const auto texts = TextsOf(o);
    for (size_t k = 0; k < kTexts; ++k) {
      texts[k]->assign(text, p.length[k]);
      text += p.length[k];
    }
    const auto numbers = NumbersOf(o);
    for (size_t k = 0; k < numbers.size(); ++k) *numbers[k] = p.number[k];
    o.Tipo = p.Tipo;
    o.Punteo = p.Punteo;
    o.Registro = p.Registro;
  }

  bool Unchanged(size_t i, ExtractoClass& o) const {
    const PackedLine& p = lines[i];
    const char* text = Text(p.text);
    const auto texts = TextsOf(o);
    for (size_t k = 0; k < kTexts; ++k) {
      if (*texts[k] != std::string_view(text, p.length[k])) return false;
      text += p.length[k];
    }
    const auto numbers = NumbersOf(o);
    for (size_t k = 0; k < numbers.size(); ++k) {
      if (std::memcmp(numbers[k], &p.number[k], sizeof(double)) != 0) return false;
    }
    return o.Tipo == p.Tipo && o.Punteo == p.Punteo && o.Registro == p.Registro;
  }
};

namespace {

// Deletes an object handed out when its last holder lets it go; one whose variables were
// changed is kept by its list instead (see the header).
struct Release {
  std::weak_ptr<ExtractList::Storage> storage;
  size_t index;
  void operator()(ExtractoClass* object) const {
    if (auto s = storage.lock()) {
      s->live.erase(index);
      if (!s->Unchanged(index, *object)) {
        s->kept.emplace(index, std::shared_ptr<ExtractoClass>(object));
        return;
      }
    }
    delete object;
  }
};

void Free(std::shared_ptr<ExtractList::Storage>& storage) {
  const bool large = storage && storage->lines.size() >= kLargeExtract;
  storage.reset();
  if (large) ::malloc_trim(0);
}

}  // namespace

ExtractList::ExtractList() : storage_(std::make_shared<Storage>()) {}

ExtractList::~ExtractList() { Free(storage_); }

size_t ExtractList::size() const { return storage_->lines.size(); }

void ExtractList::clear() {
  if (storage_->lines.empty() && storage_->kept.empty()) return;
  Free(storage_);
  storage_ = std::make_shared<Storage>();
}

void ExtractList::push_back(const ExtractLineValues& v) {
  Storage& s = *storage_;
  const auto texts = TextsOf(v);
  size_t total = 0;
  bool fits = true;
  for (std::string_view t : texts) {
    total += t.size();
    fits = fits && t.size() <= 255;
  }
  PackedLine p{};
  p.number = {v.Importe, v.CambioMoneda, v.ValorEnMoneda, v.Debe, v.Haber, v.Saldo};
  p.Registro = v.Registro;
  p.Tipo = v.Tipo;
  p.Punteo = v.Punteo;
  if (!fits) {
    // A text too long for the packed form: the line is held as an object from the start.
    s.lines.push_back(p);
    auto object = std::make_shared<ExtractoClass>();
    const auto fields = TextsOf(*object);
    for (size_t k = 0; k < kTexts; ++k) fields[k]->assign(texts[k]);
    const auto numbers = NumbersOf(*object);
    for (size_t k = 0; k < numbers.size(); ++k) *numbers[k] = p.number[k];
    object->Tipo = p.Tipo;
    object->Punteo = p.Punteo;
    object->Registro = p.Registro;
    s.kept.emplace(s.lines.size() - 1, std::move(object));
    return;
  }
  if (s.used + total > kTextBlock) {
    // Left unfilled: only the bytes written below are ever read.
    s.blocks.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    s.used = 0;
  }
  p.text = (s.blocks.size() - 1) * kTextBlock + s.used;
  char* out = s.blocks.back().get() + s.used;
  for (size_t k = 0; k < kTexts; ++k) {
    // An empty text may have no storage at all: memcpy from a null pointer is undefined
    // even for no bytes.
    if (!texts[k].empty()) std::memcpy(out, texts[k].data(), texts[k].size());
    out += texts[k].size();
    p.length[k] = static_cast<uint8_t>(texts[k].size());
  }
  s.used += total;
  s.lines.push_back(p);
}

std::shared_ptr<ExtractoClass> ExtractList::operator[](size_t i) const {
  Storage& s = *storage_;
  if (auto kept = s.kept.find(i); kept != s.kept.end()) return kept->second;
  if (auto live = s.live.find(i); live != s.live.end()) {
    if (auto object = live->second.lock()) return object;
  }
  std::shared_ptr<ExtractoClass> object(new ExtractoClass(), Release{storage_, i});
  s.Fill(i, *object);
  s.live[i] = object;
  return object;
}

}  // namespace qv
