/*
 * Fills a StartUp with the built-in message texts and the user's number of currency decimals.
 * Entry numbers index MessageText directly, so each must stay below kMessageCount: the highest,
 * 516, takes the last of 517 slots.
 */
#include "state/startup.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automation/number_text.h"
#include "platform/platform.h"
#include "state/session.h"

namespace qv {

namespace {

// Windows-1252 bytes: 0xBA "º", 0xF3 "ó", 0xCD "Í", 0xD3 "Ó".
constexpr std::pair<int, std::string_view> kMessages[] = {
    {kMsgFileInUse, "Archivo en uso por otro proceso"},
    {kMsgIndexErrorNo, "ERROR INDEXADOS N\xBA"},
    {kMsgReindexFile, "Error indexados... Reindexar Archivo"},
    {kMsgIndexProtection, "Error de protecci\xF3n en indexados ... Debe Reiniciar Windows"},
    {kMsgMissing, "inexistente"},
    {kMsgInvalidFileName, "NOMBRE DE ARCHIVO INVALIDO"},
    {kMsgTable, "TABLA"},
    {kMsgUntitledAccount, "*** MAYOR SIN T\xCDTULO ***"},
    {kMsgFileCreation, "CREACI\xD3N ARCHIVO"},
};

constexpr std::string_view kInternationalKey = "Control Panel\\International";
constexpr std::string_view kCurrencyDigitsName = "iCurrDigits";
// The value is read into a 10-byte buffer: 9 bytes and the terminator.
constexpr size_t kCurrencyDigitsBuffer = 9;

}  // namespace

// Clears the whole table first, so a repeated run leaves no earlier text behind; DateSeparator
// keeps its value.
void RunStartUp(StartUp& start) {
  start.MessageText = {};
  for (const auto& [entry, text] : kMessages) start.MessageText[entry] = std::string(text);

  std::string value =
      Platform()
          .settings->Read(Hive::kCurrentUser, kInternationalKey, kCurrencyDigitsName)
          .value_or("0");
  // The cut comes before the parsing and can change the number: "0000000012" is shortened to
  // "000000001" and gives 1, not 12.
  if (value.size() > kCurrencyDigitsBuffer) value.resize(kCurrencyDigitsBuffer);
  // Halves go to the even neighbour, so "2.5" gives 2 and "3.5" gives 4; "999999999" is clamped to
  // 32767.
  start.CurrencyDigits = RoundToInt16(LeadingNumber(value));
}

}  // namespace qv
