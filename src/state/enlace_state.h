// EnlaceState: the state that belongs to one Enlace object rather than to the process,
// as a plain struct that the subsystems fill.
//
// The readers fill the result lists (colPlan, colExtracto, colDatos); the entry builder
// fills the entry lists (colApuntes, colIva, colCartera, colAnalitica) while
// EntryInProgress is set; Channel and User are the object's Canal and Usuario; Fecha and
// Numero are the date (file form, six characters, convert/dates.h) and number of the
// entry the object works on, empty until a client sets them. The lists hold the very
// objects handed to clients, so a change a client makes to one is what the subsystems
// read.
//
// Subsystems take an EnlaceState& and never the object itself: what the object exposes
// to clients, and how, is the member table's business (server/enlace.h).
//
// Thread-safety: the server's one thread, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/data_holders.h"
#include "state/extract_list.h"

namespace qv {

struct EnlaceState {
  std::vector<std::shared_ptr<PlanClass>> colPlan;
  ExtractList colExtracto;  // held packed (state/extract_list.h)
  std::vector<std::shared_ptr<DatosClass>> colDatos;
  std::vector<std::shared_ptr<ApunteClass>> colApuntes;
  std::vector<std::shared_ptr<IVAClass>> colIva;
  std::vector<std::shared_ptr<CarteraClass>> colCartera;
  std::vector<std::shared_ptr<AnaliticaClass>> colAnalitica;
  bool EntryInProgress = false;

  int16_t Channel = 0;      // Canal
  std::string User = "99";  // Usuario

  std::string Fecha;   // the current entry's date, file form; empty until set
  std::string Numero;  // the current entry's number; empty until set

  // The entry builder's flag: setting it from False to True empties the entry lists
  // first (ClearEntry).
  void SetEntryInProgress(bool value);
  // Sets EntryInProgress to False and empties colApuntes, colIva, colCartera and
  // colAnalitica.
  void ClearEntry();
};

}  // namespace qv
