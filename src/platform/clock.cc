/*
 * Formats the local date for the one clock object that SystemClock() callers share.
 */
#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace qv {

namespace {

class LocalClock : public Clock {
 public:
  std::string TodayText() override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[48];
    // tm_mon counts from 0 and tm_year from 1900: 0, 5 and 124 give "01-05-2024".
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);
    return text;
  }
};

}  // namespace

Clock* SystemClock() {
  static LocalClock clock;
  return &clock;
}

}  // namespace qv
