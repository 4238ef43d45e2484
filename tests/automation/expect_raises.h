// ExpectRaises: the check that a call raises one automation error, for the tests of
// every floor that raises AutomationError (the automation values and above).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "automation/automation_error.h"

namespace qv::testing {

// Expects fn to raise an AutomationError with this number (and, when given, source and
// description).
template <typename Fn>
void ExpectRaises(Fn&& fn, int32_t number, const char* source = nullptr,
                  const char* description = nullptr) {
  try {
    fn();
    ADD_FAILURE() << "nothing raised; expected error " << number;
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), number) << e.description();
    if (source) {
      EXPECT_EQ(e.source(), source);
    }
    if (description) {
      EXPECT_EQ(e.description(), description);
    }
  }
}

}  // namespace qv::testing
