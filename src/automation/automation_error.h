// AutomationError: the one exception type that carries an automation error (number,
// source, description) from where the server raises it to the host boundary, where it
// becomes a wire error once.
//
// Numbers are signed 32-bit automation error numbers: 0x8004C356 is stored as its
// two's-complement value; 50011 stays 50011.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qv {

inline constexpr const char* kServerSource = "Veltrano OLE Server";
inline constexpr const char* kCreationSource = "QVOLE41";

// Error numbers raised by the server's members.
inline constexpr int32_t kErrCompanyMissing = static_cast<int32_t>(0x8004C351);
inline constexpr int32_t kErrCompanyNumber = static_cast<int32_t>(0x8004C352);
inline constexpr int32_t kErrDateFormat = static_cast<int32_t>(0x8004C353);
inline constexpr int32_t kErrPassword = static_cast<int32_t>(0x8004C354);
inline constexpr int32_t kErrNoCompanyOpen = static_cast<int32_t>(0x8004C356);
inline constexpr int32_t kErrVatTolerance = static_cast<int32_t>(0x8004C357);
inline constexpr int32_t kErrAnnulIndex = static_cast<int32_t>(0x8004C35A);
inline constexpr int32_t kErrAnalyticLine = 50008;
inline constexpr int32_t kErrUnknownVat = 50011;
inline constexpr int32_t kErrNoFreeCompanyNumber = 50011;
inline constexpr int32_t kErrNoDataDirectory = 50012;
inline constexpr int32_t kErrLinkNotStored = 50200;
inline constexpr int32_t kErrNotPdf = 55000;
inline constexpr int32_t kErrVersionRefused = 59999;
inline constexpr int32_t kErrNotImplemented = static_cast<int32_t>(0x80004001);  // E_NOTIMPL
// Run-time errors of the language the members are written in.
inline constexpr int32_t kErrOverflow = 6;
inline constexpr int32_t kErrTypeMismatch = 13;

class AutomationError : public std::runtime_error {
 public:
  AutomationError(int32_t number, std::string source, std::string description)
      : std::runtime_error(description),
        number_(number),
        source_(std::move(source)),
        description_(std::move(description)) {}
  // An error with the server's own source.
  AutomationError(int32_t number, std::string description)
      : AutomationError(number, kServerSource, std::move(description)) {}

  int32_t number() const { return number_; }
  const std::string& source() const { return source_; }
  const std::string& description() const { return description_; }

 private:
  int32_t number_;
  std::string source_;
  std::string description_;
};

}  // namespace qv
