// Fuzz target for the date conversions: every input is one date text, as a client or a
// file hands it over.
//
// Checked for every input:
//   - ParseDate either gives "" or a six-character file form whose month (01..12) and day
//     (01..31) are written with two digits, or refuses the text with the date-format
//     error; only texts of 6, 8 or 10 characters are ever refused;
//   - a file form that ParseDate gives back, written in the client form by ConvertDate,
//     parses again to the same file form (years 1980-2079, whose client form names
//     them one way only);
//   - ConvertDate, ConvertDateFull and ConvertConfigDate raise nothing, and their results
//     have the length of the form they promise for the input's length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert/dates.h"
#include "fuzz_support.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace {

bool IsTwoDigitsIn(std::string_view s, int low, int high) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  return v >= low && v <= high;
}

// ParseDate; false when it refuses the text.
bool TryParse(std::string_view text, std::string* out) {
  try {
    *out = qv::ParseDate(text, '/');
    return true;
  } catch (const qv::AutomationError& e) {
    FUZZ_CHECK(e.number() == qv::kErrDateFormat);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::UseScratchEnvironment();
  qv::fuzz::UseQuietPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string file_form;
  if (TryParse(text, &file_form)) {
    FUZZ_CHECK(file_form.empty() || file_form.size() == 6);
    if (file_form.size() == 6) {
      FUZZ_CHECK(IsTwoDigitsIn(std::string_view(file_form).substr(2, 2), 1, 12));
      FUZZ_CHECK(IsTwoDigitsIn(std::string_view(file_form).substr(4, 2), 1, 31));
      const char decade = file_form[0];
      if (decade == '8' || decade == '9' || (decade >= 'A' && decade <= 'H')) {
        const std::string client = qv::ConvertDate(file_form, '/');
        std::string again;
        FUZZ_CHECK(TryParse(client, &again));
        FUZZ_CHECK(again == file_form);
      }
    }
  } else {
    FUZZ_CHECK(size == 6 || size == 8 || size == 10);
  }

  const std::string converted = qv::ConvertDate(text, '/');
  switch (size) {
    case 6: case 10: FUZZ_CHECK(converted.size() == 8); break;
    case 7: case 8: FUZZ_CHECK(converted.size() == 6); break;
    case 9: FUZZ_CHECK(converted.size() == 10); break;
    default: FUZZ_CHECK(converted == "ERROR");
  }

  const std::string full = qv::ConvertDateFull(text, '/');
  switch (size) {
    case 6: FUZZ_CHECK(full.size() == 10); break;
    case 7: case 9: FUZZ_CHECK(full == converted); break;
    case 8: FUZZ_CHECK(full.size() == 6); break;
    case 10: FUZZ_CHECK(full.empty() || full.size() == 6); break;
    default: FUZZ_CHECK(full == "ERROR");
  }

  const std::string config = qv::ConvertConfigDate(text);
  switch (size) {
    case 0: FUZZ_CHECK(config.empty()); break;
    case 2: FUZZ_CHECK(config.size() == 2); break;
    case 1: case 3: case 4: FUZZ_CHECK(config == "ERROR"); break;
    default:
      if (size > 10) FUZZ_CHECK(config == "ERROR");
  }
  return 0;
}
