// The due-time decisions of every path (registration, a new schedule, a due tick, run_now,
// resume) against a job's optional state, at fixed instants: both clocks are given, never
// read, so each case says exactly which instant it decides.
#include "next_due.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cron.h"
#include "test_time.h"

namespace vexmora {
namespace {

// Every case's clocks are "base + t seconds" on both clocks.
const absl::Time kWallBase = absl::FromUnixSeconds(1'893'456'000);  // 2030-01-01T00:00:00Z
constexpr int64_t kMonoBase = 10'000;

// Rounds to the nearest nanosecond by adding 0.5 before truncating: t = 8.5 gives Instant{10'008,
// 500'000'000}. t must not be negative, since it is converted to an unsigned count.
Instant mono(double t) {
  return add(Instant{kMonoBase, 0}, duration_from_nanos(static_cast<unsigned __int128>(
                                        t * kNanosPerSecond + 0.5)));
}
// Both clocks read the same t, and the wall reading also gives its whole Unix seconds, so a case's
// now is one instant on both clocks.
DueClocks clocks_at(double t) {
  const absl::Time wall = kWallBase + absl::Seconds(t);
  return DueClocks{mono(t), wall, whole_unix_seconds(wall)};
}
// Inverts mono: nanoseconds from the monotonic base, divided back into seconds.
double seconds_of(Instant i) {
  return static_cast<double>(nanos_between(i, Instant{kMonoBase, 0})) / kNanosPerSecond;
}

Schedule every(uint64_t seconds) { return IntervalSchedule{seconds}; }
// parse_cron's result is dereferenced without a check, so the expression must be one that parses.
Schedule utc_cron(const char* expression) {
  return ZonedCron{std::make_shared<const CronSchedule>(*parse_cron(expression)),
                   pinned_zone("UTC")};
}
// A one-off time is placed on the wall clock, unlike the monotonic due times.
Schedule once_at(double t) { return OnceSchedule{kWallBase + absl::Seconds(t)}; }

// '0 0 31 2 *' (the 31st of February) never matches. The cases expect such a search to be tried
// again one kYear after now: from now = kYear, the next is 2 * kYear.
constexpr double kYear = 365.0 * 86'400;

// Chooses the decision under test: first_due, after_tick, on_resume or extra_run_now.
enum class Path { First, Tick, Resume, RunNow };

// Each optional field left empty means the job's state has no such value.
struct Case {
  const char* name;
  Path path;
  Schedule schedule;
  // The job's state before (all in seconds after the base).
  std::optional<double> after_extra_run;
  std::optional<double> end;
  std::optional<double> not_before;
  double jitter = 0;
  std::optional<double> tick;
  double due = 0;          // its due time (Tick, Resume, RunNow)
  bool due_text = true;    // false: a cron search found no match
  double now = 0;
  std::optional<double> first_in;  // First
  std::optional<double> loop_started;  // Tick: when the loop handling it started
  // Expected: the next tick (the due time without its delay), or none when the job ends.
  std::optional<double> next;
  bool runs = true;         // Tick
  bool extra = false;       // Tick
  // Counts the ticks stepped over up to now: every(1), due 5, now 8.5 steps over 6, 7 and 8,
  // giving 3 and next 9. With loop_started 28.5 and now 30.5, only 29 and 30 count, giving 2.
  uint64_t missed = 0;      // Tick
  bool extra_kept = false;  // an extra run still pending afterwards
};

// Without this, gtest would print the Case's raw bytes; the name alone identifies a case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A function-local static, so the table is built once, on first use.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // -- registration and a new schedule
      {.name = "first: an interval's first tick is one period on", .path = Path::First,
       .schedule = every(2), .next = 2},
      {.name = "first: first_in places it", .path = Path::First, .schedule = every(2),
       .first_in = 3, .next = 3},
      {.name = "first: a start ahead counts the grid from it", .path = Path::First,
       .schedule = every(2), .not_before = 10, .next = 12},
      {.name = "first: a start already past changes nothing", .path = Path::First,
       .schedule = every(2), .not_before = -10, .next = 2},
      {.name = "first: a cron search starts from the start", .path = Path::First,
       .schedule = utc_cron("0 * * * *"), .not_before = 7200, .next = 10'800},
      {.name = "first: no tick before the end ends the job", .path = Path::First,
       .schedule = every(2), .end = 1},
      {.name = "first: a pending extra run and an old tick are dropped", .path = Path::First,
       .schedule = every(2), .after_extra_run = 5, .tick = 4, .next = 2},
      {.name = "first: jitter delays the first tick", .path = Path::First, .schedule = every(2),
       .jitter = 0.5, .next = 2},
      // -- a due tick
      {.name = "tick: on time on the grid", .path = Path::Tick, .schedule = every(1), .due = 5,
       .now = 5, .next = 6},
      {.name = "tick: late, the ticks stepped over are counted", .path = Path::Tick,
       .schedule = every(1), .due = 5, .now = 8.5, .next = 9, .missed = 3},
      {.name = "tick: late, ticks before the loop started are not missed", .path = Path::Tick,
       .schedule = every(1), .due = 5, .now = 30.5, .loop_started = 28.5, .next = 31,
       .missed = 2},
      {.name = "tick: late, a loop started before the tick counts all", .path = Path::Tick,
       .schedule = every(1), .due = 5, .now = 8.5, .loop_started = 4, .next = 9, .missed = 3},
      {.name = "tick: late, the loop started after every tick", .path = Path::Tick,
       .schedule = every(2), .due = 5, .now = 30.5, .loop_started = 30, .next = 31},
      {.name = "tick: the extra run goes back to the kept tick", .path = Path::Tick,
       .schedule = every(1), .after_extra_run = 10, .due = 3, .now = 3, .next = 10,
       .extra = true},
      {.name = "tick: with jitter the grid goes on from the tick, not its delay",
       .path = Path::Tick, .schedule = every(1), .jitter = 0.5, .tick = 5, .due = 5.3,
       .now = 5.3, .next = 6},
      {.name = "tick: the last tick before the end runs and ends the job", .path = Path::Tick,
       .schedule = every(1), .end = 5.5, .due = 5, .now = 5},
      {.name = "tick: a one-off job ends with its run", .path = Path::Tick,
       .schedule = once_at(5), .due = 5, .now = 5},
      {.name = "tick: a cron tick", .path = Path::Tick, .schedule = utc_cron("* * * * *"),
       .due = 60, .now = 60, .next = 120},
      {.name = "tick: a cron without a match searches again and runs nothing",
       .path = Path::Tick, .schedule = utc_cron("0 0 31 2 *"), .due = kYear,
       .due_text = false, .now = kYear, .next = 2 * kYear, .runs = false},
      {.name = "tick: a search again past the end ends the job without a run",
       .path = Path::Tick, .schedule = utc_cron("0 0 31 2 *"), .end = kYear + 5,
       .due = kYear, .due_text = false, .now = kYear, .runs = false},
      {.name = "tick: an extra run of a cron without a match runs", .path = Path::Tick,
       .schedule = utc_cron("0 0 31 2 *"), .after_extra_run = kYear, .due = 5,
       .due_text = false, .now = 5, .next = kYear, .extra = true},
      // -- run_now
      {.name = "run_now: due now, the tick kept", .path = Path::RunNow, .schedule = every(1),
       .due = 5, .now = 2, .next = 2, .extra_kept = true},
      {.name = "run_now: a second keeps the first's tick", .path = Path::RunNow,
       .schedule = every(1), .after_extra_run = 5, .due = 2, .now = 3, .next = 3,
       .extra_kept = true},
      // -- resume
      {.name = "resume: a due time ahead stands", .path = Path::Resume, .schedule = every(5),
       .due = 12, .now = 10, .next = 12},
      {.name = "resume: a passed due time goes to the first tick after now",
       .path = Path::Resume, .schedule = every(1), .due = 5, .now = 10.5, .next = 11},
      {.name = "resume: a pending extra run is dropped", .path = Path::Resume,
       .schedule = every(1), .after_extra_run = 10, .due = 3, .now = 4, .next = 10},
      {.name = "resume: a dropped extra run's tick that passed moves on", .path = Path::Resume,
       .schedule = every(1), .after_extra_run = 5, .due = 3, .now = 7.5, .next = 8},
      {.name = "resume: with jitter the grid goes on from the tick", .path = Path::Resume,
       .schedule = every(1), .jitter = 0.5, .tick = 5, .due = 5.2, .now = 10.5, .next = 11},
      {.name = "resume: a one-off job whose time passed is due at once", .path = Path::Resume,
       .schedule = once_at(5), .due = 5, .now = 10, .next = 5},
      {.name = "resume: past the end, the job ends", .path = Path::Resume, .schedule = every(1),
       .end = 8, .due = 5, .now = 10.5},
      {.name = "resume: a cron without a match searches again", .path = Path::Resume,
       .schedule = utc_cron("0 0 31 2 *"), .due = 5, .due_text = false, .now = 10,
       .next = 10 + kYear},
  };
  return all;
}

// Each Case is one parameter, run as its own named test.
class NextDueTest : public ::testing::TestWithParam<Case> {};

TEST_P(NextDueTest, Decides) {
  const Case& c = GetParam();
  // Copies each given field of the case into the state, converting seconds to instants on the
  // matching clock.
  DueState state;
  if (c.after_extra_run) state.after_extra_run = mono(*c.after_extra_run);
  if (c.end) state.end = mono(*c.end);
  if (c.not_before) state.not_before = kWallBase + absl::Seconds(*c.not_before);
  // Jitter is truncated to whole nanoseconds: 0.5 gives 500'000'000.
  state.jitter = duration_from_nanos(static_cast<unsigned __int128>(c.jitter * 1e9));
  if (c.tick) state.tick = mono(*c.tick);
  const DueClocks clocks = clocks_at(c.now);
  // An empty value models a cron search that found no match; otherwise due is truncated to whole
  // seconds after the wall base.
  const MaybeUnixSeconds due_at =
      c.due_text ? MaybeUnixSeconds(UnixSeconds{absl::ToUnixSeconds(kWallBase) +
                                                static_cast<int64_t>(c.due)})
                 : MaybeUnixSeconds();

  NextDue next;
  AfterTick after;
  switch (c.path) {
    case Path::First: {
      std::optional<Duration> first_in;
      // first_in keeps only whole seconds; the cases use whole values.
      if (c.first_in) first_in = Duration{static_cast<uint64_t>(*c.first_in), 0};
      next = first_due(c.schedule, &state, clocks, first_in);
      break;
    }
    case Path::Tick:
      // Instant::min() places no lower bound, so every tick stepped over counts as missed.
      after = after_tick(c.schedule, &state, mono(c.due), due_at, clocks, nullptr,
                         c.loop_started ? mono(*c.loop_started) : Instant::min());
      next = after.next;
      EXPECT_EQ(after.run, c.runs);
      EXPECT_EQ(after.extra_run, c.extra);
      EXPECT_EQ(after.missed.count, c.missed);
      break;
    case Path::RunNow:
      // run_now only sets a due time at now and keeps the tick; next.ends is left as constructed.
      next.due = extra_run_now(&state, mono(c.due), clocks.mono);
      break;
    case Path::Resume:
      next = on_resume(c.schedule, &state, mono(c.due), due_at, clocks);
      break;
  }
  // Checked on every path: only run_now cases expect an extra run still pending.
  EXPECT_EQ(state.after_extra_run.has_value(), c.extra_kept);
  // With no expected next tick, the job must end, and nothing further is checked.
  if (!c.next) {
    EXPECT_TRUE(next.ends);
    return;
  }
  ASSERT_FALSE(next.ends);
  const double expected = *c.next;
  // With jitter the due time is random, so the remembered tick is checked exactly and the due time
  // only within [tick, tick + jitter]. run_now is excluded because its due time is now, with no
  // delay.
  if (c.jitter > 0 && c.path != Path::RunNow) {
    // The tick is remembered and the due time delayed within the jitter.
    ASSERT_TRUE(state.tick.has_value());
    EXPECT_DOUBLE_EQ(seconds_of(*state.tick), expected);
    EXPECT_GE(seconds_of(next.due), expected);
    EXPECT_LE(seconds_of(next.due), expected + c.jitter);
  } else {
    EXPECT_DOUBLE_EQ(seconds_of(next.due), expected);
  }
}

// gtest names may hold only letters, digits and underscores, so every other character of a case
// name becomes '_': "tick: a cron tick" becomes "tick__a_cron_tick".
INSTANTIATE_TEST_SUITE_P(Paths, NextDueTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vexmora
