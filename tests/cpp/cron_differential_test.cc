// The search against the plain minute-by-minute scan, on random expressions and starts drawn
// from a fixed seed. Starts crowd around the zones' transitions and around month, year and
// leap-day edges, where a jump that skips a candidate would show.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "cron.h"
#include "cron_reference.h"
#include "cron_text.h"
#include "test_time.h"

namespace vexmora {
namespace {

// 400 Gregorian years; zones with a daylight-saving rule repeat with this period.
constexpr int64_t kCycleSeconds = int64_t{146'097} * 86'400;

class CaseSampler {
 public:
  CaseSampler(std::string_view zone_name, uint64_t salt) : zone_(pinned_zone(zone_name)) {
    uint64_t seed = 0x5eed'c0de'2025'0611u ^ salt;
    for (const char c : zone_name) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    rng_.seed(seed);
    absl::TimeZone::CivilTransition transition;
    absl::Time t = absl::FromCivil(absl::CivilSecond(1850, 1, 1, 0, 0, 0), absl::UTCTimeZone());
    while (zone_.NextTransition(t, &transition)) {
      const absl::Time next = zone_.At(transition.to).trans;
      if (next <= t) break;
      transitions_.push_back(t = next);
    }
  }

  const absl::TimeZone& zone() const { return zone_; }

  // A random expression: every field drawn from "*", values, ranges, steps and lists of
  // them, "*" more likely on the coarse fields so that most expressions match within weeks.
  std::string expression() {
    std::string text = field(0, 59, 0.3, 4);
    text += ' ' + field(0, 23, 0.4, 3);
    text += ' ' + field(1, 31, 0.6, 3);
    text += ' ' + field(1, 12, 0.75, 3);
    text += ' ' + field(0, 7, 0.6, 3);
    return text;
  }

  // An expression that matches within a day, mostly in the small hours when clocks change.
  std::string daily_expression() {
    const std::string hours = uniform(0, 3) == 0 ? "*" : field(0, 4, 0.0, 2);
    return field(0, 59, 0.2, 3) + ' ' + hours + " * * *";
  }

  // A start within three hours of a transition, sometimes within two minutes of it.
  absl::Time start_near_transition() {
    if (transitions_.empty()) return start();
    const int64_t spread = uniform(0, 4) == 0 ? 120 : 3 * 3600;
    return within_second(pick_transition() + absl::Seconds(uniform(-spread, spread)));
  }

  absl::Time start() {
    absl::Time t;
    const int kind = uniform(0, 9);
    if (kind <= 3 && !transitions_.empty()) {
      t = pick_transition() + absl::Seconds(uniform(0, 1) == 0 ? uniform(-3 * 3600, 3 * 3600)
                                                               : uniform(-3 * 86'400, 3 * 86'400));
    } else if (kind <= 6) {
      t = calendar_edge();
    } else if (kind <= 8) {
      t = absl::FromUnixSeconds(uniform(-2'500'000'000, 4'450'000'000));  // 1890-2110
    } else {
      t = absl::FromUnixSeconds(uniform(14'700'000'000, 32'500'000'000));  // 2435-3000
    }
    return within_second(t);
  }

  Instant mono_now() {
    return Instant{uniform(0, int64_t{1} << 40), static_cast<uint32_t>(uniform(0, 999'999'999))};
  }

  int64_t uniform(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(rng_);
  }

 private:
  absl::Time pick_transition() {
    // The first transition often ends local mean time, an offset with seconds in it.
    const int64_t last = static_cast<int64_t>(transitions_.size()) - 1;
    absl::Time t = transitions_[static_cast<size_t>(uniform(0, 19) == 0 ? 0 : uniform(0, last))];
    // Some are carried past the end of the zone's table (2437), where the rule still holds.
    if (uniform(0, 9) == 0 && t > time_at("2000-01-01T00:00:00Z")) {
      t += absl::Seconds(kCycleSeconds);
    }
    return t;
  }

  // `t` moved onto a whole local minute, just before one, or anywhere within its second.
  absl::Time within_second(absl::Time t) {
    switch (uniform(0, 3)) {
      case 0: {
        const int64_t seconds = absl::ToUnixSeconds(t);
        const int64_t local = seconds + zone_.At(t).offset;
        return absl::FromUnixSeconds(seconds - (local % 60 + 60) % 60);
      }
      case 1:
        return absl::FromUnixSeconds(absl::ToUnixSeconds(t)) + absl::Nanoseconds(999'999'999);
      default:
        return absl::FromUnixSeconds(absl::ToUnixSeconds(t)) +
               absl::Nanoseconds(uniform(0, 999'999'999));
    }
  }

  std::string field(int64_t low, int64_t high, double star, int max_items) {
    if (std::bernoulli_distribution(star)(rng_)) return "*";
    return random_cron_items([this](int64_t a, int64_t b) { return uniform(a, b); }, low, high,
                             max_items);
  }

  // A local time near the end of a month or year, or around 28/29 February and 1 March.
  absl::Time calendar_edge() {
    int64_t year = uniform(1890, 2110);
    if (uniform(0, 9) == 0) year = uniform(2430, 2470);
    if (uniform(0, 4) == 0)
      year = 4 * uniform(472, 527);  // divisible by 4; 1900 and 2100 are no leap years
    absl::CivilSecond edge;
    switch (uniform(0, 3)) {
      case 0:  // New Year
        edge = absl::CivilSecond(year, 12, 31, 22, 0, 0);
        break;
      case 1:  // 28 February, leap day, 1 March
        edge = absl::CivilSecond(year, 2, uniform(27, 29), 22, 0, 0);
        break;
      case 2:  // the last day of a month; day 0 of the next month normalises to it
        edge = absl::CivilSecond(year, uniform(2, 13), 0, 22, 0, 0);
        break;
      default:  // the 30th, which some months lack
        edge = absl::CivilSecond(year, uniform(1, 12), 30, 22, 0, 0);
        break;
    }
    return zone_.At(edge + uniform(0, 4 * 3600)).pre;
  }

  absl::TimeZone zone_;
  std::mt19937_64 rng_;
  std::vector<absl::Time> transitions_;
};

// Compares one case; returns false (after reporting it) on a mismatch.
bool same_as_plain_scan(const CronSchedule& cron, const CaseSampler& sampler, Instant mono,
                        absl::Time wall) {
  const NextRun fast = next_run_after(cron, mono, wall, sampler.zone());
  const NextRun plain = reference_next_run_after(cron, mono, wall, sampler.zone());
  if (fast.next_run == plain.next_run && fast.next_run_at == plain.next_run_at) return true;
  ADD_FAILURE() << "'" << cron.expression << "' in " << sampler.zone().name() << " at "
                << absl::FormatTime(absl::RFC3339_full, wall, sampler.zone()) << " (Unix "
                << absl::ToUnixNanos(wall) << " ns): search gives "
                << (fast.next_run_at ? fast.next_run_at->text() : "no match") << ", plain scan "
                << (plain.next_run_at ? plain.next_run_at->text() : "no match");
  return false;
}

constexpr int kMaxReportedMismatches = 5;

class CronSearchMatchesPlainScan : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CronSearchMatchesPlainScan, RandomExpressionsAroundTransitionsAndCalendarEdges) {
  constexpr int kCases = 2'500;
  CaseSampler sampler(GetParam(), 1);
  int mismatches = 0;
  for (int i = 0; i < kCases && mismatches < kMaxReportedMismatches; ++i) {
    const std::string text = sampler.expression();
    const Result<CronSchedule> cron = parse_cron(text);
    ASSERT_TRUE(cron.ok()) << cron.error().message();
    const Instant mono = sampler.mono_now();
    if (!same_as_plain_scan(*cron, sampler, mono, sampler.start())) ++mismatches;
  }
}

TEST_P(CronSearchMatchesPlainScan, DailyExpressionsAroundTransitions) {
  constexpr int kCases = 20'000;
  CaseSampler sampler(GetParam(), 3);
  int mismatches = 0;
  for (int i = 0; i < kCases && mismatches < kMaxReportedMismatches; ++i) {
    const std::string text = sampler.daily_expression();
    const Result<CronSchedule> cron = parse_cron(text);
    ASSERT_TRUE(cron.ok()) << cron.error().message();
    const Instant mono = sampler.mono_now();
    if (!same_as_plain_scan(*cron, sampler, mono, sampler.start_near_transition())) ++mismatches;
  }
}

// Expressions that match rarely or never, so that the search crosses many months, years and
// transitions, and the window's end decides.
constexpr std::string_view kSparseExpressions[] = {
    "0 0 29 2 *",       "0 0 31 2 *",
    "0 0 30 2 *",       "0 0 31 4,6,9,11 *",
    "59 23 31 12 *",    "0 0 29 2 1",
    "0 12 29 2 */7",    "*/7 1-3/2 29-31 2,4 0,6",
    "15 2 29 2 0",      "30 2 29 2 *",
    "30 2 * 3 0",       "30 1 * 11 0",
    "45 2 * 9,10 0",    "0,30 1-3 1-7 3,4,9,10,11 0",
    "15,45 2 8-14 * 0", "0 0 1 1 *",
};

TEST_P(CronSearchMatchesPlainScan, SparseExpressions) {
  constexpr int kStartsPerExpression = 4;
  CaseSampler sampler(GetParam(), 2);
  int mismatches = 0;
  for (const std::string_view text : kSparseExpressions) {
    const Result<CronSchedule> cron = parse_cron(text);
    ASSERT_TRUE(cron.ok()) << cron.error().message();
    for (int i = 0; i < kStartsPerExpression && mismatches < kMaxReportedMismatches; ++i) {
      const Instant mono = sampler.mono_now();
      if (!same_as_plain_scan(*cron, sampler, mono, sampler.start())) ++mismatches;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, CronSearchMatchesPlainScan,
                         ::testing::Values("America/New_York", "Europe/London",
                                           "Australia/Lord_Howe", "Asia/Kathmandu",
                                           "America/St_Johns", "Pacific/Chatham",
                                           "Antarctica/Troll", "UTC"),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           std::string name(info.param);
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vexmora
