// The number the entry counter hands out next: after the counter, round from 999999 to
// 000000, past the numbers in use; and the counter's six characters as a number.
#include "entry/entry_numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(EntryNumbersTest, FirstFreeNumberAfterTheCounterGoingRound) {
  auto in = [](std::set<int32_t> used) {
    // The set is captured by value, so the predicate stays valid after the lambda's parameter is
    // gone.
    return [used](int32_t n) { return used.count(n) > 0; };
  };
  // The last case marks every number but 5 as used: from 5 the search passes 6 to 999999, then 0
  // to 4, before it may return 5.
  const struct Case {
    const char* what;
    int32_t last;
    std::function<bool(int32_t)> used;
    int32_t want;
  } cases[] = {
      {"the next number", 41, in({}), 42},
      {"past the numbers in use", 41, in({42, 43, 45}), 44},
      {"round to 000000", 999999, in({}), 0},
      {"999999 before going round", 999998, in({0, 1, 2}), 999999},
      {"round and past the numbers in use", 999999, in({0, 1, 2}), 3},
      {"the counter's own number, tried last", 5, [](int32_t n) { return n != 5; }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wrapping the expected value keeps a found 0 distinct from nullopt, the answer when nothing
    // is free.
    EXPECT_EQ(FirstFreeEntryNumber(c.last, c.used), std::optional<int32_t>(c.want));
  }
}

TEST(EntryNumbersTest, NoFreeNumberWhenEveryNumberIsUsedEachAskedOnce) {
  std::vector<int> asked(static_cast<size_t>(kEntryNumberCount), 0);
  EXPECT_EQ(FirstFreeEntryNumber(123456,
                                 [&](int32_t n) {
                                   // A negative candidate becomes a huge index, so at() throws and
                                   // the test fails.
                                   ++asked.at(static_cast<size_t>(n));
                                   return true;
                                 }),
            std::nullopt);
  // Exactly one call per slot rules out both a skipped number and a second lap; starting at 123456
  // forces the wrap.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), kEntryNumberCount);
}

TEST(EntryNumbersTest, CounterTextAndNumberText) {
  const struct {
    const char* counter;
    int32_t value;
  } counters[] = {
      {"000041", 41}, {"999999", 999999}, {"      ", 0}, {"", 0}, {"12.7", 12}, {"ABC", 0},
  };
  // Text without a leading number counts as 0, and "12.7" loses its fraction.
  for (const auto& c : counters) EXPECT_EQ(EntryCounterValue(c.counter), c.value) << c.counter;
  EXPECT_EQ(EntryNumberText(0), "000000");
  EXPECT_EQ(EntryNumberText(42), "000042");
  EXPECT_EQ(EntryNumberText(999999), "999999");
}

}  // namespace
}  // namespace qv
