/*
 * Reads the fixed-size header at the start of a file and turns it into one verdict text. Check
 * applies its tests in order, and the first that fails returns its own reason: open, read, length,
 * plausible number, upper bound. A header that gets past them all yields kPass.
 */
#include "engines/versionchecker/version_checker.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace qv {

namespace {

float LittleEndianSingle(const unsigned char* p) {
  // Shifts make the result independent of the host's byte order; memcpy then reinterprets the bits
  // without breaking the aliasing rules.
  uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The shortest text that reads back as the same single ("5", "6.5"), independent of
// the process locale.
std::string VersionText(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace

std::string VersionChecker::Check(const std::string& header_path) const {
  auto file = Platform().files->Open(header_path, OpenMode::kReadOnly);
  if (!file.ok()) return "No se puede leer el archivo de cabecera de la empresa";
  unsigned char record[kHeaderRecordBytes];
  auto got = (*file)->ReadAt(0, record, sizeof record);
  if (!got.ok()) return "No se puede leer el archivo de cabecera de la empresa";
  if (*got < sizeof record) {
    return "El archivo de cabecera de la empresa est\xE1 incompleto: tiene " +
           std::to_string(*got) + " bytes y una cabecera ocupa " +
           std::to_string(kHeaderRecordBytes);
  }
  float version = LittleEndianSingle(record + kVersionOffset);
  // NaN compares false with everything, so the sign test alone would let it through.
  if (!std::isfinite(version) || version < 0) {
    return "El archivo no es una cabecera de empresa de Veltrano: su versi\xF3n de datos no "
           "es v\xE1lida";
  }
  // With 5 as the newest version, 5.99 passes and 6 is refused.
  if (version >= static_cast<float>(kNewestDataVersion + 1)) {
    return "Los datos de la empresa son de una versi\xF3n posterior de Veltrano (" +
           VersionText(version) + "); este servidor admite hasta la versi\xF3n " +
           std::to_string(kNewestDataVersion);
  }
  return kPass;
}

}  // namespace qv
