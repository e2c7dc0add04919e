/*
 * Tests next_run_after against hand-written expectations in many zones, and checks each
 * expectation against reference_next_run_after as well. expect_next_run turns the expected wall
 * time into a deadline of kMonoNow plus the distance from now. With no match expected, the
 * deadline is kMonoNow plus 365 days with no Unix time. Cases cover rounding to the next minute,
 * day-field logic, impossible dates and the edge of the search window. They also cover gaps and
 * repeated times in zones with uneven offsets, and rules past the zone's transition table. The
 * last test changes the process TZ and only takes effect through refresh_local_zone.
 */
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "cron.h"
#include "local_zone.h"
#include "cron_reference.h"
#include "test_time.h"

namespace vexmora {
namespace {

// A fixed monotonic reading: every expected deadline is this plus the wall-clock distance to the
// run.
constexpr Instant kMonoNow{5'000, 123'456'789};
// 365 days in seconds, the deadline offset used when no run is found.
constexpr Duration kNoMatchDelay{31'536'000, 0};
constexpr std::optional<std::string_view> kNever;

// A parse failure is recorded without stopping the test, and an empty CronSchedule is returned so
// the caller can go on.
CronSchedule cron(std::string_view text) {
  Result<CronSchedule> parsed = parse_cron(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? *parsed : CronSchedule{};
}

// The run that `expression` should have next, at `now` in `zone`, checked against both the
// search and the plain scan (which the randomised comparison trusts).
void expect_next_run(std::string_view expression, std::string_view zone, std::string_view now,
                     std::optional<std::string_view> expected) {
  SCOPED_TRACE(::testing::Message() << "'" << expression << "' in " << zone << " at " << now
                                    << ", expecting " << expected.value_or("no match"));
  const CronSchedule schedule = cron(expression);
  const absl::TimeZone tz = pinned_zone(zone);
  const absl::Time wall = time_at(now);

  // Starts from the no-match result. Every expected run is later than now, so ahead is positive
  // and the cast to unsigned keeps its value.
  NextRun want{add(kMonoNow, kNoMatchDelay), std::nullopt};
  if (expected) {
    const absl::Time at = time_at(*expected);
    const int64_t ahead = absl::ToInt64Nanoseconds(at - wall);
    want = NextRun{add(kMonoNow, duration_from_nanos(static_cast<unsigned __int128>(ahead))),
                   UnixSeconds{absl::ToUnixSeconds(at)}};
  }
  // Both searches must give the same deadline and Unix time; the streamed labels say which one
  // differed.
  const NextRun fast = next_run_after(schedule, kMonoNow, wall, tz);
  EXPECT_EQ(fast.next_run_at, want.next_run_at) << "search";
  EXPECT_EQ(fast.next_run, want.next_run) << "search";
  const NextRun plain = reference_next_run_after(schedule, kMonoNow, wall, tz);
  EXPECT_EQ(plain.next_run_at, want.next_run_at) << "plain scan";
  EXPECT_EQ(plain.next_run, want.next_run) << "plain scan";
}

struct NextRunCase {
  std::string_view expression;
  std::string_view zone;
  std::string_view now;
  std::optional<std::string_view> expected;
};

// A now of exactly 10:00:00 still gives 10:01, because the start is always the minute after now.
// In the window rows, the first now puts the 29 February match on the last candidate, index
// 2,108,159. One nanosecond earlier moves the start back a minute, and the match falls outside.
constexpr NextRunCase kNextRunCases[] = {
    // The current minute is never a candidate; the next run is the next whole local minute.
    {"* * * * *", "America/New_York", "2025-06-10T10:00:30-04:00", "2025-06-10T10:01:00-04:00"},
    {"* * * * *", "America/New_York", "2025-06-10T10:00:59.9-04:00", "2025-06-10T10:01:00-04:00"},
    {"* * * * *", "America/New_York", "2025-06-10T10:00:00-04:00", "2025-06-10T10:01:00-04:00"},
    {"* * * * *", "America/New_York", "2025-06-10T10:00:59.999999999-04:00",
     "2025-06-10T10:01:00-04:00"},
    {"0 * * * *", "America/New_York", "2025-06-10T10:00:00.5-04:00", "2025-06-10T11:00:00-04:00"},
    {"59 23 * * *", "UTC", "2025-12-31T23:59:00Z", "2026-01-01T23:59:00Z"},
    // Weekdays: Friday after the run goes to Monday.
    {"0 9 * * 1-5", "America/New_York", "2025-06-13T09:00:10-04:00", "2025-06-16T09:00:00-04:00"},
    {"0 9 * * 1-5", "America/New_York", "2025-06-13T08:59:59-04:00", "2025-06-13T09:00:00-04:00"},
    // Both day fields restricted: the 13th or a Friday, whichever comes first.
    {"0 0 13 * 5", "America/New_York", "2025-02-10T12:00:00-05:00", "2025-02-13T00:00:00-05:00"},
    {"0 0 13 * 5", "America/New_York", "2025-02-13T12:00:00-05:00", "2025-02-14T00:00:00-05:00"},
    {"0 0 13 * *", "America/New_York", "2025-02-13T12:00:00-05:00", "2025-03-13T00:00:00-04:00"},
    {"0 0 */1 * 1", "UTC", "2025-02-13T12:00:00Z", "2025-02-14T00:00:00Z"},
    // Months without the day are passed over.
    {"0 0 31 * *", "America/New_York", "2025-04-01T00:00:00-04:00", "2025-05-31T00:00:00-04:00"},
    {"0 0 31 4,6,9,11 *", "UTC", "2025-01-01T00:00:00Z", std::nullopt},
    // 29 February: from 1 March 2025 to 2028; not across 2100, which is no leap year.
    {"0 0 29 2 *", "America/New_York", "2025-03-01T00:00:00-05:00", "2028-02-29T00:00:00-05:00"},
    {"0 0 29 2 *", "UTC", "2095-03-01T00:00:00Z", "2096-02-29T00:00:00Z"},
    {"0 0 29 2 *", "UTC", "2096-03-01T00:00:00Z", kNever},
    {"0 0 29 2 *", "UTC", "2399-03-01T00:00:00Z", "2400-02-29T00:00:00Z"},
    // Dates that never exist.
    {"0 0 31 2 *", "America/New_York", "2025-03-01T00:00:00-05:00", kNever},
    {"0 0 30 2 *", "Asia/Kathmandu", "2025-03-01T00:00:00+05:45", kNever},
    // The window is 2,108,160 candidates: a match on the last one is found, one minute
    // further is not.
    {"0 0 29 2 *", "UTC", "2100-02-25T00:00:00Z", "2104-02-29T00:00:00Z"},
    {"0 0 29 2 *", "UTC", "2100-02-24T23:59:59.999999999Z", kNever},
    // Before 1970 the text carries a sign.
    {"* * * * *", "UTC", "1969-12-31T23:58:00Z", "1969-12-31T23:59:00Z"},
    {"0 0 1 1 *", "UTC", "1969-06-01T00:00:00Z", "1970-01-01T00:00:00Z"},
};

// Each row goes through expect_next_run, whose trace names the expression, zone and time.
TEST(CronSearch, NextRunTable) {
  for (const NextRunCase& c : kNextRunCases)
    expect_next_run(c.expression, c.zone, c.now, c.expected);
}

// On the spring-forward day, New York clocks go from 2:00 to 3:00. 2:30 does not exist, so the
// daily run moves to the next day, and an every-minute schedule steps from 1:59 to 3:00.
TEST(CronSearch, NewYorkSpringForwardSkipsMissingMinute) {
  expect_next_run("30 2 * * *", "America/New_York", "2025-03-09T01:00:00-05:00",
                  "2025-03-10T02:30:00-04:00");
  expect_next_run("* * * * *", "America/New_York", "2025-03-09T01:59:30-05:00",
                  "2025-03-09T03:00:00-04:00");
}

// From 1:00 EDT the run is 1:30 EDT, then 1:30 EST an hour later, then the next day. Candidates
// advance in absolute time, so a civil minute that occurs twice matches twice.
TEST(CronSearch, NewYorkFallBackRepeatedMinuteFiresTwiceAnHourApart) {
  expect_next_run("30 1 * * *", "America/New_York", "2025-11-02T01:00:00-04:00",
                  "2025-11-02T01:30:00-04:00");
  expect_next_run("30 1 * * *", "America/New_York", "2025-11-02T01:30:00-04:00",
                  "2025-11-02T01:30:00-05:00");
  expect_next_run("30 1 * * *", "America/New_York", "2025-11-02T01:30:00-05:00",
                  "2025-11-03T01:30:00-05:00");
  expect_next_run("0 * * * *", "America/New_York", "2025-11-02T01:00:00-04:00",
                  "2025-11-02T01:00:00-05:00");
}

// The start keeps the offset of the moment. 01:30:30 EDT leads to 01:31 EDT, while the same
// reading in EST leads to 01:31 EST, 3,600 Unix seconds later. From 01:59:30 EDT the next minute
// is the repeated 01:00 EST.
TEST(CronSearch, NewYorkFallBackStartsFromTheOffsetOfTheMoment) {
  expect_next_run("* * * * *", "America/New_York", "2025-11-02T01:30:30-04:00",
                  "2025-11-02T01:31:00-04:00");  // Unix 1762061460
  expect_next_run("* * * * *", "America/New_York", "2025-11-02T01:30:30-05:00",
                  "2025-11-02T01:31:00-05:00");  // Unix 1762065060
  expect_next_run("* * * * *", "America/New_York", "2025-11-02T01:59:30-04:00",
                  "2025-11-02T01:00:00-05:00");
}

// London jumps from 01:00 GMT to 02:00 BST, so 01:30 is skipped to the next day.
TEST(CronSearch, LondonSpringForwardSkipsMissingHour) {
  expect_next_run("30 1 * * *", "Europe/London", "2025-03-30T00:30:00Z",
                  "2025-03-31T01:30:00+01:00");
}

// Lord Howe moves from +10:30 to +11:00, so only 02:00 to 02:29 local is skipped. A 2:15 run waits
// a day, and every-minute jumps from 1:59 to 2:30.
TEST(CronSearch, LordHoweHalfHourSpringForwardSkipsHalfAnHour) {
  expect_next_run("15 2 * * *", "Australia/Lord_Howe", "2025-10-05T01:00:00+10:30",
                  "2025-10-06T02:15:00+11:00");
  expect_next_run("* * * * *", "Australia/Lord_Howe", "2025-10-05T01:59:30+10:30",
                  "2025-10-05T02:30:00+11:00");
}

// At the fall back, 01:30 to 01:59 local repeats at +10:30. So 1:45 fires again, and 2:15 still
// falls on the same day.
TEST(CronSearch, LordHoweHalfHourFallBackRepeatsHalfAnHour) {
  expect_next_run("45 1 * * *", "Australia/Lord_Howe", "2025-04-06T01:50:00+11:00",
                  "2025-04-06T01:45:00+10:30");
  expect_next_run("15 2 * * *", "Australia/Lord_Howe", "2025-04-06T01:50:00+11:00",
                  "2025-04-06T02:15:00+10:30");
}

TEST(CronSearch, KathmanduQuarterHourOffset) {
  expect_next_run("0 0 * * *", "Asia/Kathmandu", "2025-01-01T10:00:00+05:45",
                  "2025-01-02T00:00:00+05:45");
  // 1986: +05:30 became +05:45, so local 00:00-00:14 on 1 January never happened.
  expect_next_run("* * * * *", "Asia/Kathmandu", "1985-12-31T23:59:30+05:30",
                  "1986-01-01T00:15:00+05:45");
  // 00:05 falls in the skipped quarter hour, so the first 00:05 comes a day later.
  expect_next_run("5 0 * * *", "Asia/Kathmandu", "1985-12-31T23:00:00+05:30",
                  "1986-01-02T00:05:00+05:45");
}

// Chatham's offsets are +12:45 and +13:45. The spring gap removes local 3:00, which moves to the
// next day, and the fall back makes 3:00 occur again an hour later at +12:45.
TEST(CronSearch, ChathamQuarterToHourTransitions) {
  expect_next_run("0 3 * * *", "Pacific/Chatham", "2025-09-28T02:00:00+12:45",
                  "2025-09-29T03:00:00+13:45");
  expect_next_run("0 3 * * *", "Pacific/Chatham", "2025-04-06T03:00:00+13:45",
                  "2025-04-06T03:00:00+12:45");
}

// Newfoundland's half-hour zone still skips 2:30 on its spring-forward day.
TEST(CronSearch, StJohnsHalfHourZoneSpringForward) {
  expect_next_run("30 2 * * *", "America/St_Johns", "2025-03-09T00:00:00-03:30",
                  "2025-03-10T02:30:00-02:30");
}

// Troll switches between UTC and +02:00. Local 2:30 is skipped in spring, and in autumn it recurs
// in UTC two hours after 2:30 at +02:00.
TEST(CronSearch, TrollTwoHourShiftSkipsAndRepeatsTwoHours) {
  expect_next_run("30 2 * * *", "Antarctica/Troll", "2025-03-30T00:00:00Z",
                  "2025-03-31T02:30:00+02:00");
  expect_next_run("30 2 * * *", "Antarctica/Troll", "2025-10-26T02:30:00+02:00",
                  "2025-10-26T02:30:00Z");
}

// Past the end of the zone's table of transitions (2437 in current data) the daylight-saving
// rule still applies.
TEST(CronSearch, NewYorkRuleStillAppliesFarInTheFuture) {
  expect_next_run("30 2 * * *", "America/New_York", "2600-03-09T01:00:00-05:00",
                  "2600-03-10T02:30:00-04:00");
  expect_next_run("30 1 * * *", "America/New_York", "2600-11-02T01:30:00-04:00",
                  "2600-11-02T01:30:00-05:00");
}

TEST(CronSearch, ReadsWallClockAndZoneFromEnvironment) {
  // The no-argument form uses TZ as read by the last refresh.
  const auto local_minute = [](const NextRun& run, int64_t offset_seconds) {
    // Recovers the local minute from Unix seconds by adding the zone's fixed offset; Kathmandu's
    // is 5*3600 + 45*60 = 20,700 seconds.
    return ((static_cast<int64_t>(run.next_run_at->value) + offset_seconds) / 60) % 60;
  };
  const CronSchedule at_45 = cron("45 * * * *");
  ASSERT_EQ(setenv("TZ", "Asia/Kathmandu", 1), 0);
  refresh_local_zone();
  const NextRun in_kathmandu = next_run_after(at_45, kMonoNow);
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  // TZ has changed but refresh_local_zone has not run, so this result must equal in_kathmandu.
  const NextRun still_kathmandu = next_run_after(at_45, kMonoNow);
  refresh_local_zone();
  const NextRun in_utc = next_run_after(at_45, kMonoNow);
  // TZ is unset and reloaded so later tests see the process default zone.
  unsetenv("TZ");
  refresh_local_zone();
  EXPECT_EQ(still_kathmandu.next_run_at, in_kathmandu.next_run_at);
  ASSERT_TRUE(in_kathmandu.next_run_at && in_utc.next_run_at);
  // Both results land on local minute 45 in their own zone, though the zones' minute offsets
  // differ by 45.
  EXPECT_EQ(local_minute(in_kathmandu, 5 * 3600 + 45 * 60), 45);
  EXPECT_EQ(local_minute(in_utc, 0), 45);
  // Within the next hour of the present, so within an hour of the monotonic reading.
  EXPECT_GT(in_utc.next_run, kMonoNow);
  EXPECT_LE(in_utc.next_run, add(kMonoNow, Duration{3600, 0}));
}

}  // namespace
}  // namespace vexmora
