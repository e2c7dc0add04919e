#include "schedule.h"

#include <absl/time/clock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "clock.h"
#include "cron.h"
#include "interval.h"
#include "local_zone.h"
#include "test_time.h"

namespace vexmora {
namespace {

Schedule shared_cron(std::string_view text) {
  return std::make_shared<const CronSchedule>(*parse_cron(text));
}

TEST(Schedule, DisplayForms) {
  EXPECT_EQ(display(IntervalSchedule{*parse_interval("5m")}), "every 300s");
  EXPECT_EQ(display(IntervalSchedule{*parse_interval(" 1h ")}), "every 3600s");
  EXPECT_EQ(display(shared_cron("\t0 9  * * 1-5 ")), "cron 0 9  * * 1-5");
}

struct GridCase {
  std::string_view name;
  Instant previous;
  uint64_t interval_seconds;
  Instant now;
  uint64_t wall_seconds;
  Instant next_run;
  std::string_view next_run_at;
};

constexpr Instant kT{1'000, 0};

// clang-format off
constexpr GridCase kGridCases[] = {
    // name                            previous  interval  now                 wall           next_run               next_run_at
    {"on time",                        kT,       10, {1'000, 200'000'000},     1'700'000'000, {1'010, 0},            "1700000009"},
    {"just before the tick",           kT,       10, {1'009, 999'999'999},     1'700'000'000, {1'010, 0},            "1700000000"},
    {"exactly on the tick",            kT,       10, {1'010, 0},               1'700'000'000, {1'020, 0},            "1700000010"},
    {"three ticks behind",             kT,       10, {1'035, 0},               1'700'000'000, {1'040, 0},            "1700000005"},
    {"exactly on a later tick",        kT,       10, {1'040, 0},               1'700'000'000, {1'050, 0},            "1700000010"},
    {"clock before the previous run",  kT,       10, {995, 0},                 7,             {1'010, 0},            "22"},
    {"nanoseconds of the grid kept",   {1'000, 999'999'999}, 1, {1'000'000, 1}, 0,            {1'000'000, 999'999'999}, "0"},
    {"negative monotonic seconds",     {-100, 500'000'000}, 60, {-30, 0},      1,             {20, 500'000'000},     "51"},
    // (k + 1) * interval saturates at 2^64 - 1 ns = 18446744073.709551615 s; the result may
    // then lie before now, and the job is due at once.
    {"step saturates at 2^64-1 ns",    {0, 0}, 1'000'000'000, {100'000'000'000, 0}, 1'700'000'000,
                                       {19'446'744'073, 709'551'615}, "1700000000"},
    // The sum saturates at Instant::max(); the text is computed without overflow.
    {"sum saturates at the largest instant", {INT64_MAX - 5, 0}, 10, {0, 0}, 1'700'000'000,
                                       Instant::max(), "9223372038554775807"},
    {"grid point saturates at the largest instant", {INT64_MAX - 100, 0}, 60, {INT64_MAX - 5, 0},
                                       1'700'000'000, Instant::max(), "1700000005"},
};
// clang-format on

TEST(RescheduleInterval, CatchUpGrid) {
  for (const GridCase& c : kGridCases) {
    SCOPED_TRACE(c.name);
    const NextRun next = reschedule_interval(c.previous, c.interval_seconds, c.now, c.wall_seconds);
    EXPECT_EQ(next.next_run, c.next_run);
    EXPECT_EQ(next.next_run_at, c.next_run_at);
  }
}

Instant shifted(Instant base, int64_t nanos) {
  const __int128 total = __int128{base.seconds} * kNanosPerSecond + base.nanos + nanos;
  const __int128 seconds =
      total >= 0 ? total / kNanosPerSecond : -((-total + kNanosPerSecond - 1) / kNanosPerSecond);
  return Instant{static_cast<int64_t>(seconds),
                 static_cast<uint32_t>(total - seconds * kNanosPerSecond)};
}

TEST(RescheduleInterval, LandsOnFirstGridPointAfterNow) {
  // For any lag: previous + n * interval with n >= 1, strictly after now, the earliest such.
  const Instant previous{12'345, 678'901'234};
  for (const uint64_t interval : {1u, 7u, 60u, 3600u}) {
    const int64_t interval_nanos = static_cast<int64_t>(interval) * kNanosPerSecond;
    for (const int64_t lag :
         {-interval_nanos, int64_t{0}, interval_nanos - 1, interval_nanos, interval_nanos + 1,
          5 * interval_nanos, 5 * interval_nanos + 3, int64_t{987'654'321'987}}) {
      SCOPED_TRACE(::testing::Message() << "interval " << interval << " s, lag " << lag << " ns");
      const Instant now = shifted(previous, lag);
      const Instant next = reschedule_interval(previous, interval, now, 0).next_run;
      const __int128 step = nanos_between(next, previous);
      EXPECT_EQ(step % interval_nanos, 0);
      EXPECT_GE(step, interval_nanos);
      EXPECT_GT(next, now);
      if (step > interval_nanos) {
        EXPECT_LE(shifted(next, -interval_nanos), now);
      }
    }
  }
}

TEST(Reschedule, IntervalFollowsGridAndCronSearches) {
  const Instant previous{1'000, 0};
  const Instant now{1'035, 0};
  EXPECT_EQ(reschedule(IntervalSchedule{10}, previous, now).next_run, (Instant{1'040, 0}));

  // A cron schedule ignores the previous due time; '* * * * *' is due within a minute.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  refresh_local_zone();
  const NextRun cron_next = reschedule(shared_cron("* * * * *"), Instant{0, 0}, now);
  ASSERT_TRUE(cron_next.next_run_at.has_value());
  EXPECT_GT(cron_next.next_run, now);
  EXPECT_LE(cron_next.next_run, add(now, Duration{60, 0}));
}

TEST(FirstRun, IntervalAddsToBothClocks) {
  const Instant mono{500, 250'000'000};
  const uint64_t before = wall_unix_seconds();
  const NextRun next = first_run(IntervalSchedule{300}, mono);
  const uint64_t after = wall_unix_seconds();
  EXPECT_EQ(next.next_run, (Instant{800, 250'000'000}));
  ASSERT_TRUE(next.next_run_at.has_value());
  const uint64_t at = static_cast<uint64_t>(next.next_run_at->value);
  EXPECT_GE(at, before + 300);
  EXPECT_LE(at, after + 300);
}

TEST(FirstRun, LargestIntervalSaturatesInstantAndKeepsText) {
  const uint64_t largest = *parse_interval("9223372036854775807s");
  const uint64_t before = wall_unix_seconds();
  const NextRun next = first_run(IntervalSchedule{largest}, Instant{10, 0});
  const uint64_t after = wall_unix_seconds();
  EXPECT_EQ(next.next_run, Instant::max());
  ASSERT_TRUE(next.next_run_at.has_value());
  // Wall seconds + 2^63 - 1 is past int64 but within the text's range.
  const uint64_t at = static_cast<uint64_t>(next.next_run_at->value);
  EXPECT_GE(at, before + largest);
  EXPECT_LE(at, after + largest);
}

TEST(FirstRun, CronSearchesFromNow) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  refresh_local_zone();
  const NextRun next = first_run(shared_cron("* * * * *"), Instant{10, 0});
  ASSERT_TRUE(next.next_run_at.has_value());
  EXPECT_GT(next.next_run, (Instant{10, 0}));
  EXPECT_LE(next.next_run, (Instant{70, 0}));
  EXPECT_EQ(static_cast<int64_t>(next.next_run_at->value) % 60, 0);
}

}  // namespace
}  // namespace vexmora

namespace vexmora {
namespace {

TEST(Schedule, DisplayFormsOfTheOtherKinds) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  EXPECT_EQ(display(PeriodSchedule{Duration{0, 500'000'000}}), "every 500ms");
  EXPECT_EQ(display(ZonedCron{std::make_shared<const CronSchedule>(*parse_cron("0 9 * * 1-5")),
                              berlin}),
            "cron 0 9 * * 1-5 (Europe/Berlin)");
  EXPECT_EQ(display(OnceSchedule{absl::FromUnixSeconds(1'700'000'000)}),
            "once at 1700000000");
}

TEST(ReschedulePeriod, SubSecondGridSkipsMissedTicks) {
  const Duration period{0, 250'000'000};
  // On time: the next grid point. A pass 0.6 s late: the first point after now.
  EXPECT_EQ(reschedule_period(kT, period, add(kT, Duration{0, 10'000'000}), 7).next_run,
            add(kT, period));
  EXPECT_EQ(reschedule_period(kT, period, add(kT, Duration{0, 600'000'000}), 7).next_run,
            add(kT, Duration{0, 750'000'000}));
}

// The ticks a late run stands in for, on grids: (tick, now] less the run's own tick.
TEST(MissedTicks, GridCountsThePointsUpToNow) {
  struct Case {
    Schedule schedule;
    Duration late;  // now - tick
    uint64_t count;
    Duration first;  // first - tick, when count > 0
  };
  const Duration quarter{0, 250'000'000};
  const Case cases[] = {
      {PeriodSchedule{quarter}, Duration{0, 10'000'000}, 0, {}},
      {PeriodSchedule{quarter}, Duration{0, 249'999'999}, 0, {}},
      {PeriodSchedule{quarter}, quarter, 1, quarter},  // the next point is due right now
      {PeriodSchedule{quarter}, Duration{0, 600'000'000}, 2, quarter},
      {IntervalSchedule{10}, Duration{35, 0}, 3, Duration{10, 0}},
      {IntervalSchedule{10}, Duration{86'400, 0}, 8'640, Duration{10, 0}},
  };
  for (const Case& c : cases) {
    const Instant now = add(kT, c.late);
    const Instant next = reschedule(c.schedule, kT, now).next_run;
    const Missed missed = missed_ticks(c.schedule, kT, next, now);
    EXPECT_EQ(missed.count, c.count) << display(c.schedule) << " late " << to_seconds(c.late);
    if (c.count > 0) EXPECT_EQ(missed.first, add(kT, c.first));
  }
  EXPECT_EQ(missed_ticks(OnceSchedule{absl::Now()}, kT, Instant::max(), add(kT, quarter)).count,
            0u);
}

TEST(MissedTicks, CronSearchesTheMinutesBetween) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  auto zoned = [&](std::string_view text) -> Schedule {
    return ZonedCron{std::make_shared<const CronSchedule>(*parse_cron(text)), utc};
  };
  // A tick on a whole minute (22:14:00 UTC) and a pass 3 min 20 s later: minutes +1, +2 and
  // +3 have passed since. The clocks are given, never read, so a step of the wall clock
  // cannot move them apart.
  const Instant tick = kT;
  const absl::Time wall_tick = absl::FromUnixSeconds(1'700'000'040);
  const Instant now = add(tick, Duration{200, 0});
  const absl::Time wall_now = wall_tick + absl::Seconds(200);

  const Schedule every_minute = zoned("* * * * *");
  const Instant next = reschedule(every_minute, tick, now, wall_now).next_run;
  EXPECT_EQ(next, add(tick, Duration{240, 0}));
  // The readings may come from any moment; the pair places the tick on the wall clock.
  for (const Duration later : {Duration{}, Duration{7, 500'000'000}}) {
    const Missed missed = missed_ticks(every_minute, tick, next, now, Instant::min(),
                                       add(now, later),
                                       wall_now + absl::Seconds(to_seconds(later)));
    EXPECT_EQ(missed.count, 3u);
    EXPECT_EQ(missed.first, add(tick, Duration{60, 0}));
  }
  // No match in between.
  EXPECT_EQ(missed_ticks(zoned("0 0 1 1 *"), tick, Instant::max(), now, Instant::min(), now,
                         wall_now)
                .count,
            0u);
  // A loop that started after some of them did not miss those.
  const Missed since_start = missed_ticks(every_minute, tick, next, now,
                                          add(tick, Duration{150, 0}), now, wall_now);
  EXPECT_EQ(since_start.count, 1u);
  EXPECT_EQ(since_start.first, add(tick, Duration{180, 0}));
  // The tick of this minute, less than a minute back: nothing is searched.
  EXPECT_EQ(missed_ticks(every_minute, add(tick, Duration{180, 0}), Instant::max(), now,
                         Instant::min(), now, wall_now)
                .count,
            0u);
}

// One pass reschedules many cron jobs from the same clock readings: a search is reused for
// the same expression in the same zone, and only there.
TEST(Reschedule, CronMemoServesTheSameExpressionAndZoneOnly) {
  const Instant mono = kT;
  const absl::Time wall = absl::FromUnixSeconds(1'700'000'030);  // 22:13:50 UTC
  const auto zoned = [](std::string_view text, const char* zone) -> Schedule {
    return ZonedCron{std::make_shared<const CronSchedule>(*parse_cron(text)), pinned_zone(zone)};
  };
  CronMemo memo;
  const Schedule hourly_utc = zoned("0 * * * *", "UTC");
  const Schedule hourly_utc_again = zoned("0 * * * *", "UTC");  // another parse, same text
  const Schedule hourly_kathmandu = zoned("0 * * * *", "Asia/Kathmandu");
  const Schedule daily_utc = zoned("0 0 * * *", "UTC");
  for (const Schedule* schedule :
       {&hourly_utc, &hourly_utc_again, &hourly_kathmandu, &daily_utc, &hourly_utc}) {
    const NextRun with_memo = reschedule(*schedule, mono, mono, wall, &memo);
    const NextRun searched = reschedule(*schedule, mono, mono, wall);
    EXPECT_EQ(with_memo.next_run, searched.next_run) << display(*schedule);
    EXPECT_EQ(with_memo.next_run_at, searched.next_run_at) << display(*schedule);
  }
  // 04:00 in Kathmandu (5:45 ahead) is 22:15 UTC; the UTC hour is 23:00.
  EXPECT_EQ(reschedule(hourly_kathmandu, mono, mono, wall, &memo).next_run_at, "1700000100");
  EXPECT_EQ(reschedule(hourly_utc, mono, mono, wall, &memo).next_run_at, "1700002800");
}

// The loop's pass may release the table between its parts, and a job removed then takes
// its schedule with it: a memo of a search made for that schedule must still answer (under
// AddressSanitizer, a use after free otherwise).
TEST(Reschedule, CronMemoOutlivesTheScheduleItSearched) {
  const Instant mono = kT;
  const absl::Time wall = absl::FromUnixSeconds(1'700'000'030);
  CronMemo memo;
  {
    const Schedule gone = std::make_shared<const CronSchedule>(*parse_cron("*/5 * * * *"));
    reschedule(gone, mono, mono, wall, &memo);
  }
  const Schedule same = std::make_shared<const CronSchedule>(*parse_cron("*/5 * * * *"));
  EXPECT_EQ(reschedule(same, mono, mono, wall, &memo).next_run,
            reschedule(same, mono, mono, wall).next_run);
}

TEST(FirstRun, ZonedCronSearchesInItsOwnZone) {
  absl::TimeZone tokyo;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Tokyo", &tokyo));
  const Schedule zoned =
      ZonedCron{std::make_shared<const CronSchedule>(*parse_cron("0 9 * * *")), tokyo};
  const NextRun next = first_run(zoned, kT);
  ASSERT_TRUE(next.next_run_at);
  // 09:00 in Tokyo is 00:00 UTC, whatever the process's own zone.
  const int64_t at = static_cast<int64_t>(next.next_run_at->value);
  EXPECT_EQ(at % 86'400, 0);
  EXPECT_LE(at - absl::ToUnixSeconds(absl::Now()), 86'400);
}

TEST(FirstRun, OnceIsDueAtItsTimeOrAtOnceWhenPast) {
  const absl::Time in_an_hour = absl::Now() + absl::Hours(1);
  const NextRun later = first_run(OnceSchedule{in_an_hour}, kT);
  EXPECT_GT(later.next_run, add(kT, Duration{3'590, 0}));
  EXPECT_LE(later.next_run, add(kT, Duration{3'600, 0}));
  EXPECT_EQ(later.next_run_at, std::to_string(absl::ToUnixSeconds(in_an_hour)));
  const NextRun past = first_run(OnceSchedule{absl::Now() - absl::Hours(1)}, kT);
  EXPECT_EQ(past.next_run, kT);
  // Once handled, nothing is due any more.
  const NextRun after = reschedule(OnceSchedule{in_an_hour}, later.next_run, later.next_run);
  EXPECT_EQ(after.next_run, Instant::max());
  EXPECT_FALSE(after.next_run_at);
  EXPECT_TRUE(ends_after_one_run(OnceSchedule{in_an_hour}));
  EXPECT_FALSE(ends_after_one_run(PeriodSchedule{Duration{1, 0}}));
}

}  // namespace
}  // namespace vexmora
