// The company header file: its layout, the header record, the field table, the
// configuration text and its reader, and the retry rule of every header access.
//
// Each company has one header file, "<name>.QVT" in the data directory, shared with the
// accounting product and its other programs. Every access opens the file, reads or writes
// a few bytes and closes it again at once.
//
// File layout. Offsets are 0-based byte offsets (the product's documentation counts
// positions from 1: position = offset + 1). Texts are Windows-1252 bytes, left-aligned and
// padded with blanks to their width; numbers are little-endian binary; a byte is unsigned;
// single and double are IEEE 754 numbers of 4 and 8 bytes; integers are signed.
//
//   offset width  name                     kind      meaning
//      0     2    COMUN                    text      company number "01".."99"; every data
//                                                    file of the company carries it
//      2     1    ANALITICA                byte
//      3     1    CANAL                    byte
//      4     1    ACREEDORPRESU            byte
//      5    20    EFECTOS1                 text
//     25     5    NIVEL                    text      account code structure, five digits
//                                                    (NIVEL1..NIVEL5 are offsets 25..29)
//     30     4    AUX                      text      auxiliary digits (AUX1 offset 30,
//                                                    AUX2 offset 31, AUX3 offsets 32-33)
//     34     1    IVAIGIC                  text
//     35     6    CONTADORANALITICA        text      analytic link counter, six digits
//     41     4    APUNTES                  single
//     45     4    PAGINAS                  single
//     49     8    CARGOSA                  double    debit total kept by posting
//     57     8    ABONOSA                  double    credit total kept by posting
//     65     8    CARGOSD                  double
//     73     8    ABONOSD                  double
//     81     1    BORRADOR                 text
//     82     3    CANALACTIVO              text
//     85     2    LINEAS                   text
//     87     2    COMPRIMIDO               text
//     89     2    MES                      text      last month posted, two digits
//     91     2    AÑO                      text      year of the financial year, two digits
//     93     1    CLAVE4                   text
//     94     1    CHECK                    text
//     95     4    PASSWORD1                password  company password, scrambled
//                                                    (company/password.h); four blanks or
//                                                    a first byte of code 0: no password
//     99     4    PASSWORD2                password
//    103     1    AUTOMATICO               text
//    104     1    AVISOS                   text
//    105     1    ACTUALIZADO              text
//    106    20    EFECTOS2                 text
//    126     6    DOCUMENTO                text      entry number counter, six digits
//    132     1    MONTH_CHECK              byte
//    133     7    CUENTACANAL              text
//    140     6    FECHALIMITE              date      file form YYMMDD (convert/dates.h);
//                                                    six bytes of code 0: no date
//    146     1    PRESUPUESTOANALITICO     byte
//    147     1    MOSTRAREMPRESAS          byte
//    148     2    MINUTOSDESDEULTIMACOPIA  int16
//    150     1    CARTERAULTIMAPENULTIMA   byte
//    151     1    CANALALFA                byte
//    152     1    REFERENCIA               byte
//    153     4    CONTADOR1                int32
//    157     4    CONTADOR2                int32
//    161     4    CONTADOR3                int32
//    165     7    NULL3                    text      reserved
//    172     1    ARCHIVOMONEDABASE        byte      1: currency file "Moneda1.qvf",
//                                                    other values "Moneda.qvf"
//    173     1    NUEVAAMORT               byte
//    174     1    NUM_DIARIO               byte
//    175     1    DIAROIO_COLOR            byte
//    176     4    VERSION                  single    product version that wrote the data
//    180     2    APERTURA                 text      opening month of the financial year
//   ----- the header record ends here: bytes 0..181 (kHeaderRecordLength = 182) -----
//    182   330    NULL4                    text      reserved
//    512    35    DIRECCION                text      address
//    547     5    CP                       text      postal code
//    552    30    POBLACION                text      town
//    582    30    PROVINCIA                text      province
//    612     8    CAPITAL_SOCIAL           double    share capital
//    620    15    NIF                      text      tax identification number
//    635    10    REF                      text
//    645    20    IVA1 .. IVA6             text      six fields at 645, 665, 685, 705, 725,
//                                                    745
//    765   259    (unused)
//   1024   ...    configuration text
//
// A newly created header is exactly the 182-byte record; the fields after it, the unused
// bytes and the configuration text appear when they are first written.
//
// Configuration text: from offset 1024 to the end of the file, lines "KEY=value" each
// ended by carriage return and line feed, then one byte of code 26 (the end mark), then
// possibly bytes of code 0 up to the end of the file. Keys are compared in upper case
// (the writer stores them in upper case); values hold no line break. A key is found by
// ReadConfigText wherever "KEY=" occurs in the text, also inside a longer key
// ("NIF=" is found in "CLIENTENIF=X"): a key that ends another key shares its value.
//
// Locking: writers that change the header in place (counters, totals, the configuration
// text) hold an exclusive lock on the file's first byte (kHeaderLockOffset,
// kHeaderLockLength) from reading to writing back, when the open company's Books have
// LockingEnabled set.
// Readers take no lock.
//
// Retry rule: a failing step of a header access (open, lock, read, write) is tried again;
// after kHeaderRetryAttempts failures within one operation the operation gives up that
// step: readers return empty text (or what they had read), writers skip the step. Errors
// that waiting cannot cure (no such file or directory, a directory named as a file, a
// name too long) give up at once. After the first 100 failures each retry first sleeps
// 1 ms, so a lock held by another program is waited for about a second, never spun on.
//
// Thread-safety: the server's one thread; nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/status.h"
#include "state/process_state.h"

namespace qv {

inline constexpr uint64_t kConfigTextOffset = 1024;
inline constexpr uint64_t kHeaderLockOffset = 0;
inline constexpr uint64_t kHeaderLockLength = 1;
inline constexpr int kHeaderRetryAttempts = 1000;
inline constexpr char kConfigEndMark = '\x1A';

enum class HeaderFieldKind { kText, kByte, kSingle, kDouble, kInt16, kInt32, kDate, kPassword };

struct HeaderField {
  std::string_view name;  // upper case, Windows-1252 ("A\xD1O" is AÑO)
  int offset;             // 0-based byte offset in the file
  int width;              // bytes
  HeaderFieldKind kind;
};

// Every field of the layout above, sub-fields NIVEL1..5 and AUX1..3 included, in layout
// order (sub-fields after their field).
std::span<const HeaderField> HeaderFieldTable();

// The field of that name (compared in upper case), or null for a configuration key.
const HeaderField* FindHeaderField(std::string_view name);

// Windows-1252 upper case: a-z and the accented small letters (à..þ except ÷, š, œ, ž, ÿ)
// become their capitals; other bytes stay.
std::string UpperCaseCp1252(std::string_view text);

// The field's bytes in a header record (a string of kHeaderRecordLength bytes; a shorter
// one reads as padded with code 0). Only fields that end within the record are valid.
std::string RecordField(const std::string& record, std::string_view name);
// Places value into the field, cut or padded with blanks to its width; the record is
// first padded with code 0 to kHeaderRecordLength.
void SetRecordText(std::string& record, std::string_view name, std::string_view value);
void SetRecordByte(std::string& record, std::string_view name, uint8_t value);
void SetRecordSingle(std::string& record, std::string_view name, float value);
void SetRecordDouble(std::string& record, std::string_view name, double value);

// The retry rule of header accesses, one budget of kHeaderRetryAttempts failures per
// operation. Run() repeats step until it succeeds, the error is one that waiting cannot
// cure, or the budget is spent; once spent, each later step is tried once.
class HeaderRetry {
 public:
  bool Run(const std::function<Status()>& step);
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// Opens a header file for an operation under its retry budget; the existing file is
// found without regard to case. Null when it cannot be opened.
std::unique_ptr<File> OpenHeaderFile(const std::string& path, OpenMode mode, HeaderRetry& retry);

// Reads the whole configuration text (offset 1024 to the end of the file, at most 16 MiB).
// Empty when the file is 1024 bytes or shorter, or cannot be read.
std::string ReadConfigTextBytes(File& file, HeaderRetry& retry);

// The value of key in a configuration text: the text after the first "KEY=" (compared in
// upper case, found anywhere) up to the next carriage return and line feed; empty text
// when the key is absent or no line end follows.
std::string ConfigTextValue(std::string_view text, std::string_view key);

// The value of key in the configuration text of the header file at path (the open
// company's CompanyHeaderPath, as a rule); empty text when there is none, the path is
// empty or the file cannot be read.
std::string ReadConfigText(std::string_view key, const std::string& path);

}  // namespace qv
