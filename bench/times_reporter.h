// TimesReporter: the console reporter of our benchmarks, which also keeps each benchmark's
// time (real or CPU, as chosen) and its counters, so a program can print the ratios its
// targets are stated in after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kReal, kCpu };
  explicit TimesReporter(Clock clock) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      times_[name] = clock_ == Clock::kReal ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      for (const auto& [counter, value] : run.counters) counters_[counter][name] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time of a over time of b; nothing when either did not run or b took no time.
  std::optional<double> Ratio(const std::string& a, const std::string& b) const {
    auto x = times_.find(a), y = times_.find(b);
    if (x == times_.end() || y == times_.end() || y->second <= 0) return std::nullopt;
    return x->second / y->second;
  }

  // A benchmark's time per iteration (in its time unit); nothing when it did not run.
  std::optional<double> Time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

  // Each benchmark's value of a counter, by benchmark name.
  std::map<std::string, double> Counter(const std::string& counter) const {
    auto it = counters_.find(counter);
    return it == counters_.end() ? std::map<std::string, double>() : it->second;
  }

 private:
  Clock clock_;
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace qv::bench
