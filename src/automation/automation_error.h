// AutomationError: the one exception type that carries an automation error (number,
// source, description) from where the server raises it to the host boundary, where it
// becomes a wire error once.
//
// The numbers are named in automation/error_numbers.h, which this header brings in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "automation/error_numbers.h"

namespace qv {

inline constexpr const char* kServerSource = "Veltrano OLE Server";
inline constexpr const char* kCreationSource = "QVOLE41";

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
