// Per-call time of the cron search against the plain minute-by-minute scan, in New York.
//
// Each expression runs five repetitions of each search; the summary at the end gives the
// medians and how many times faster the search is.
#include <absl/time/time.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cron.h"
#include "cron_reference.h"

namespace vexmora {
namespace {

struct BenchCase {
  const char* expression;
  const char* now;  // RFC 3339
};

// A Tuesday morning, except for the leap day, searched from 1 March 2025 (three years ahead),
// and 31 February, which never comes (the whole window is searched).
constexpr BenchCase kCases[] = {
    {"* * * * *", "2025-06-10T10:00:30.25-04:00"},
    {"0 9 * * 1-5", "2025-06-10T10:00:30.25-04:00"},
    {"*/15 * * * *", "2025-06-10T10:00:30.25-04:00"},
    {"0 0 13 * 5", "2025-06-10T10:00:30.25-04:00"},
    {"0 0 29 2 *", "2025-03-01T00:00:00-05:00"},
    {"0 0 31 2 *", "2025-03-01T00:00:00-05:00"},
};

constexpr Instant kMonoNow{1'000, 0};

struct Prepared {
  CronSchedule cron;
  absl::Time now;
  absl::TimeZone zone;
};

Prepared prepare(const BenchCase& c) {
  Prepared p;
  p.cron = *parse_cron(c.expression);
  std::string error;
  if (!absl::ParseTime(absl::RFC3339_full, c.now, &p.now, &error)) std::abort();
  if (!absl::LoadTimeZone("America/New_York", &p.zone)) std::abort();
  return p;
}

void fast_search(benchmark::State& state, const BenchCase& c) {
  const Prepared p = prepare(c);
  for (auto _ : state) {
    NextRun next = next_run_after(p.cron, kMonoNow, p.now, p.zone);
    benchmark::DoNotOptimize(next);
  }
}

void plain_scan(benchmark::State& state, const BenchCase& c) {
  const Prepared p = prepare(c);
  for (auto _ : state) {
    NextRun next = reference_next_run_after(p.cron, kMonoNow, p.now, p.zone);
    benchmark::DoNotOptimize(next);
  }
}

// Shows the usual console output and keeps the median of every benchmark, in nanoseconds.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double median(const std::string& name) const {
    const auto it = medians_.find(name);
    return it == medians_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

std::string readable(double nanos) {
  char text[32];
  if (nanos < 1e3) {
    std::snprintf(text, sizeof text, "%.0f ns", nanos);
  } else if (nanos < 1e6) {
    std::snprintf(text, sizeof text, "%.2f us", nanos / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f ms", nanos / 1e6);
  }
  return text;
}

}  // namespace
}  // namespace vexmora

int main(int argc, char** argv) {
  using vexmora::kCases;
  for (const vexmora::BenchCase& c : kCases) {
    const std::string name = c.expression;
    benchmark::RegisterBenchmark(("fast/" + name).c_str(), vexmora::fast_search, c)
        ->Unit(benchmark::kNanosecond)
        ->MinTime(0.2)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("plain/" + name).c_str(), vexmora::plain_scan, c)
        ->Unit(benchmark::kNanosecond)
        ->MinTime(0.2)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vexmora::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nMedian time per call, America/New_York\n");
  std::printf("%-16s %14s %14s %12s\n", "expression", "search", "plain scan", "speed-up");
  for (const vexmora::BenchCase& c : kCases) {
    const double fast = reporter.median("fast/" + std::string(c.expression));
    const double plain = reporter.median("plain/" + std::string(c.expression));
    if (fast <= 0.0 || plain <= 0.0) continue;  // filtered out on the command line
    std::printf("%-16s %14s %14s %11.1fx\n", c.expression, vexmora::readable(fast).c_str(),
                vexmora::readable(plain).c_str(), plain / fast);
  }
  return 0;
}
