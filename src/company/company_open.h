// The company list, opening a company, and the simple questions about the open company.
//
// Opening (OpenCompany) finds the header file, has VersionChecker confirm the data
// version, checks the company number and password, reads the header record, and fills
// the Books it is given (state/books.h): CompanyHeaderPath, CompanyNumber, CompanyHeader,
// AccountLevels, CostLevels, DataDirectory and LockingEnabled, and the session's current
// directory it is given. It opens no data file. The questions below read the Books they
// are given.
//
// State guarantees:
//   - An opening that fails at any check leaves no company open: CompanyNumber is empty
//     afterwards, whatever was open before, so no data member can run on the refused
//     company or on the previous one by mistake. CompanyHeaderPath then names the header
//     that was tried (when the name could be resolved); the other fields keep their
//     values.
//   - A successful opening sets every field above together, CostLevels included (all
//     zero when the company has no "NivelesCosto"), so nothing of a company opened before
//     survives into the new one.
//   - DataDirectory is the folder of the header file that was opened (also when the
//     client gave a bare name): a company's data files are always beside its header.
//   - The current directory is emulated in the session's CurrentDirectory (the installation
//     directory "DIRECTORY" when it exists; unchanged otherwise); the process's working
//     directory is never changed.
//   - An empty header file counts as missing (error 0x8004C351) before the version check.
//   - The company number must be two digits with a value from 1 to 99; anything else
//     fails with 0x8004C352 (a number with other characters would end up in data file
//     names).
//   - A Password beginning with "/C" creates a company instead (company_create.h), which
//     leaves no company open; CompanyHeaderPath and Password then hold the new path.
//
// Texts are Windows-1252 bytes; error descriptions are exactly the product's.
//
// Thread-safety: the thread of the session the Books belong to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Books;

// Empties empresas, then adds the full path of every header file ("*.QVT" in any case)
// of the data directory, sorted by name. When the current user's settings hold no data
// directory, Process().UseMachineSettings is set (for the rest of the process) and the
// machine's settings are read. When neither holds one, the headers of the current
// directory are listed by bare name. Never fails.
void LoadEmpresas(std::vector<std::string>& empresas);

enum class OpenOutcome {
  kOpened,   // the company is open
  kCreated,  // Password held "/C" switches: a company was created (the caller refreshes
             // its company list) and Password now holds the new header's path
};

// Opens the company named by empresa (header path, header name with or without ".QVT",
// or empty for the setting "Active"). Throws AutomationError:
//   0x8004C351 "Empresa Veltrano no existe: \n<name>"      no such header, or empty,
//                                                          or a refused name
//   59999 "<checker's answer> - Debe actualizar Veltrano en todos los equipos que
//         accedan a estos datos."  (no source)             VersionChecker refuses
//   0x8004C352 "Número Empresa Veltrano no válido: \n<name>"
//   0x8004C354 "Password Empresa Veltrano no válido: \n<name>"
//   a file error (company_paths.h)                          the header cannot be read
// and the creation errors of company_create.h for "/C". <name> is the name as given (or
// the "Active" setting).
OpenOutcome OpenCompany(Books& books, std::string& current_directory, std::string_view empresa,
                        std::string& password);

// books.CompanyHeaderPath.
std::string Empresa(const Books& books);
// books.CompanyNumber (empty when no company is open).
std::string NumeroEmpresa(const Books& books);
// The two characters of APERTURA of books.CompanyHeader; empty before any header.
std::string MesInicioEjercicio(const Books& books);
// The two-digit calendar year of month mes (1-12; 13 and 14 the closing periods; 0 the
// year itself) of the financial year of books.CompanyHeader; empty before any header.
std::string Año(const Books& books, int mes = 0);
// The header path of the previous financial year's company (configuration value
// "Empresa Anterior", in the data directory when it holds no "/"), or empty text.
std::string EmpresaAñoAnterior(const Books& books);

}  // namespace qv
