// The clock: today's date, behind an interface so tests can fix it.
#pragma once

#include <string>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Today's local date as "mm-dd-yyyy".
  virtual std::string TodayText() = 0;
};

Clock* SystemClock();

}  // namespace qv
