#pragma once
// Runs registered Google benchmarks as pairs (ours, baseline) in interleaved rounds, so that load
// from elsewhere on the machine hits both sides alike, and prints one ROW line a pair:
// ROW|figure|ours|baseline|ratio|goal (bench/README.md).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Pair {
  std::string figure;
  std::string ours;      // benchmark name
  std::string baseline;  // benchmark name
  std::string goal;
  // "2.31x faster" (baseline / ours) rather than ours / baseline.
  bool speed_up = false;
};

// Time of each run, per benchmark name, one entry a round: CPU time of the benchmark thread, or
// real time for benchmarks that wait on sockets (UseRealTime).
class RecordingReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) {
        errors[run.run_name.function_name] = run.error_message;
        continue;
      }
      const double time = run.run_name.time_type == "real_time" ? run.GetAdjustedRealTime()
                                                                : run.GetAdjustedCPUTime();
      times[run.run_name.function_name].push_back(time * unit_to_ns(run.time_unit));
    }
  }
  static double unit_to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kNanosecond:
        break;
    }
    return 1;
  }
  std::map<std::string, std::vector<double>> times;  // nanoseconds
  std::map<std::string, std::string> errors;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline std::string duration_text(double ns) {
  char text[32];
  if (ns < 1e3) {
    std::snprintf(text, sizeof text, "%.1f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  }
  return text;
}

// Each round runs every pair's two sides back to back; the row gives the medians over rounds and
// the median of the per-round ratios.
inline void run_interleaved(const std::vector<Pair>& pairs, int rounds) {
  RecordingReporter reporter;
  std::map<std::string, std::vector<double>> ratios;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& pair : pairs) {
      benchmark::RunSpecifiedBenchmarks(&reporter, "^" + pair.ours + "(/|$)");
      benchmark::RunSpecifiedBenchmarks(&reporter, "^" + pair.baseline + "(/|$)");
      const auto& ours = reporter.times[pair.ours];
      const auto& base = reporter.times[pair.baseline];
      if (!ours.empty() && !base.empty() && ours.back() > 0 && base.back() > 0) {
        ratios[pair.figure].push_back(pair.speed_up ? base.back() / ours.back()
                                                    : ours.back() / base.back());
      }
    }
    std::fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  for (const auto& pair : pairs) {
    for (const auto& name : {pair.ours, pair.baseline}) {
      if (auto error = reporter.errors.find(name); error != reporter.errors.end()) {
        std::printf("%s: %s\n", name.c_str(), error->second.c_str());
      }
    }
    const double ours = median(reporter.times[pair.ours]);
    const double base = median(reporter.times[pair.baseline]);
    char ratio[32] = "-";
    if (!ratios[pair.figure].empty()) {
      std::snprintf(ratio, sizeof ratio, pair.speed_up ? "%.2fx faster" : "%.2fx",
                    median(ratios[pair.figure]));
    }
    std::printf("%s %-44s ours %12s  baseline %12s  %s\n", "pair", pair.figure.c_str(),
                duration_text(ours).c_str(), duration_text(base).c_str(), ratio);
    std::printf("ROW|%s|%s|%s|%s|%s\n", pair.figure.c_str(), duration_text(ours).c_str(),
                duration_text(base).c_str(), ratio, pair.goal.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench
