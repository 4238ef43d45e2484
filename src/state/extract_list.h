// ExtractList: the extract lines of an Enlace object (colExtracto), held packed.
//
// A large extract is held as compact lines: the numbers of each line in a fixed record
// (72 bytes) and its ten texts, as the readers produced them, side by side in shared
// blocks of text, so a line costs its record and its texts (about 170 bytes for a journal
// line) instead of a dispatchable object with ten strings. The ExtractoClass a client
// reaches (operator[]) is made from the packed line when it is asked for, and stays the
// same object for as long as anyone holds it: asking again hands out that object. When
// the last holder lets it go, an object whose variables were changed (a client may set
// them) is kept by the list as it is, so the next request hands it out with the changes;
// an unchanged one is dropped and made again from the packed line when asked for. So
// every request sees what the last holder left, as a list of live objects would.
//
// Releasing a list of kLargeExtract lines or more (clear, destruction) gives the freed
// memory back to the system (malloc_trim), so a server that served large extracts does
// not stay large once they are released.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "automation/data_holders.h"

namespace qv {

inline constexpr size_t kLargeExtract = 8192;

// The values of one line, as a reader produces them (texts valid during push_back).
struct ExtractLineValues {
  std::string_view Cuenta, Fecha, Asiento, Descripción, Diario, Canal, Referencia, Moneda,
      Usuario, FechaGrabacion;
  uint8_t Tipo = 0;
  uint8_t Punteo = 0;
  double Importe = 0, CambioMoneda = 0, ValorEnMoneda = 0, Debe = 0, Haber = 0, Saldo = 0;
  int32_t Registro = 0;
};

class ExtractList {
 public:
  ExtractList();
  ~ExtractList();
  ExtractList(const ExtractList&) = delete;
  ExtractList& operator=(const ExtractList&) = delete;

  size_t size() const;
  bool empty() const { return size() == 0; }
  void clear();
  void push_back(const ExtractLineValues& line);
  // The object of line i (0-based; i < size()).
  std::shared_ptr<ExtractoClass> operator[](size_t i) const;

  struct Storage;

 private:
  std::shared_ptr<Storage> storage_;
};

}  // namespace qv
