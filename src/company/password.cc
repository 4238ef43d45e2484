/*
 * Turns a company password into the four bytes kept in its header field and back, and writes them
 * into a header file. Two lookup tables, built and checked at compile time, do the substitution,
 * the inverse one being derived from the forward one. Setting a password runs in a fixed order:
 * encode, open, check the size, lock, write, unlock.
 */
#include "company/password.h"

#include <array>
#include <cerrno>
#include <memory>

#include "company/header_file.h"

namespace qv {

namespace {

constexpr unsigned kMultiplier = 37;
constexpr unsigned kShift = 11;

// Maps a range of count values onto itself. For 'A' (0x41) in the printable range the offset is
// 32, 32 * 37 + 11 is 1195, and 1195 mod 94 is 67, which gives 0x64, 'd'.
constexpr unsigned char Permute(unsigned c, unsigned first, unsigned count) {
  return static_cast<unsigned char>(first + ((c - first) * kMultiplier + kShift) % count);
}

constexpr std::array<unsigned char, 256> ForwardTable() {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c >= 0x21 && c <= 0x7E) {
      t[c] = Permute(c, 0x21, 94);
    } else if (c >= 0xA1) {
      t[c] = Permute(c, 0xA1, 95);
    } else {
      t[c] = static_cast<unsigned char>(c);
    }
  }
  return t;
}

constexpr std::array<unsigned char, 256> InverseTable(const std::array<unsigned char, 256>& f) {
  std::array<unsigned char, 256> t{};
  // Fills every slot only because f is one-to-one; a duplicate value would overwrite one slot and
  // leave another at 0.
  for (unsigned c = 0; c < 256; ++c) t[f[c]] = static_cast<unsigned char>(c);
  return t;
}

constexpr std::array<unsigned char, 256> kForward = ForwardTable();
constexpr std::array<unsigned char, 256> kInverse = InverseTable(kForward);

constexpr bool IsPermutation() {
  std::array<bool, 256> seen{};
  for (unsigned char v : kForward) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}
static_assert(IsPermutation());
// As the table is one-to-one, a fixed code 0 means that no password character can be stored as the
// padding byte.
static_assert(kForward[0] == 0 && kForward[' '] == ' ');

const HeaderField& PasswordField() {
  static const HeaderField* f = FindHeaderField("PASSWORD1");
  return *f;
}

}  // namespace

unsigned char ScrambleByte(unsigned char c) { return kForward[c]; }
unsigned char UnscrambleByte(unsigned char c) { return kInverse[c]; }

std::optional<std::string> ScramblePassword(std::string_view password) {
  if (password.size() > static_cast<size_t>(kPasswordWidth)) return std::nullopt;
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  if (password.empty()) return std::string(kPasswordWidth, ' ');
  std::string stored(kPasswordWidth, '\0');
  for (size_t i = 0; i < password.size(); ++i) {
    stored[i] = static_cast<char>(ScrambleByte(static_cast<unsigned char>(password[i])));
  }
  return stored;
}

std::string UnscramblePassword(std::string_view field) {
  if (field.empty() || field[0] == '\0') return "";
  if (field.find_first_not_of(' ') == std::string_view::npos) return "";
  std::string out;
  for (char ch : field) {
    // Skips padding rather than stopping at it, so a byte after a code 0 still counts.
    if (ch == '\0') continue;
    out.push_back(static_cast<char>(UnscrambleByte(static_cast<unsigned char>(ch))));
  }
  return out;
}

Status SetCompanyPassword(const std::string& header_path, std::string_view password) {
  std::optional<std::string> stored = ScramblePassword(password);
  if (!stored) {
    return Status::Error(EINVAL, "a company password has at most four characters and no "
                                 "character of code 0");
  }
  HeaderRetry retry;
  std::unique_ptr<File> file = OpenHeaderFile(header_path, OpenMode::kReadWrite, retry);
  if (!file) return Status::Error(ENOENT, "open company header " + header_path);
  auto size = file->Size();
  if (!size.ok()) return size.status();
  if (*size < static_cast<uint64_t>(kHeaderRecordLength)) {
    return Status::Error(EINVAL, "not a company header (shorter than " +
                                     std::to_string(kHeaderRecordLength) +
                                     " bytes): " + header_path);
  }
  if (!retry.Run([&] { return file->Lock(kHeaderLockOffset, kHeaderLockLength); })) {
    return Status::Error(EAGAIN, "company header in use by another program: " + header_path);
  }
  Status written = Status::Ok();
  retry.Run([&] {
    // All four bytes are written, so nothing of a longer old password remains. Each attempt
    // overwrites written, which ends up holding the last attempt's result.
    written = file->WriteAt(PasswordField().offset, stored->data(), stored->size());
    return written;
  });
  // Unlocks even after a failed write; the write's error then takes precedence over the unlock's.
  Status unlocked = file->Unlock(kHeaderLockOffset, kHeaderLockLength);
  if (!written.ok()) return written;
  return unlocked;
}

}  // namespace qv
