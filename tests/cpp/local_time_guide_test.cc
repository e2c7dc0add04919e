// The nights in the user guide's page on local time (docs/local-time.md), row by row: each
// case lists the runs that follow one another from a starting moment, each run computed at
// the moment of the previous one, as the run loop does.
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "cron.h"
#include "test_time.h"

namespace vexmora {
namespace {

struct GuideCase {
  std::string_view expression;
  std::string_view zone;
  std::string_view from;
  std::vector<std::string_view> runs;  // RFC 3339, the offset or Z as the guide gives it
};

const GuideCase kGuideCases[] = {
    // New York, Sunday 9 March 2025: 02:00-02:59 does not exist.
    {"30 2 * * *", "America/New_York", "2025-03-09T00:00:00-05:00",
     {"2025-03-10T06:30:00Z"}},  // 02:30 EDT
    {"* * * * *", "America/New_York", "2025-03-09T01:57:30-05:00",
     {"2025-03-09T01:58:00-05:00", "2025-03-09T01:59:00-05:00", "2025-03-09T07:00:00Z",
      "2025-03-09T03:01:00-04:00"}},
    {"*/15 * * * *", "America/New_York", "2025-03-09T01:20:00-05:00",
     {"2025-03-09T01:30:00-05:00", "2025-03-09T01:45:00-05:00", "2025-03-09T03:00:00-04:00",
      "2025-03-09T03:15:00-04:00"}},
    {"30 1 * * *", "America/New_York", "2025-03-09T00:00:00-05:00",
     {"2025-03-09T01:30:00-05:00", "2025-03-10T01:30:00-04:00"}},
    {"30 3 * * *", "America/New_York", "2025-03-09T00:00:00-05:00",
     {"2025-03-09T03:30:00-04:00", "2025-03-10T03:30:00-04:00"}},
    // New York, Sunday 2 November 2025: 01:00-01:59 happens twice.
    {"30 1 * * *", "America/New_York", "2025-11-02T00:00:00-04:00",
     {"2025-11-02T05:30:00Z", "2025-11-02T06:30:00Z", "2025-11-03T01:30:00-05:00"}},
    {"0 * * * *", "America/New_York", "2025-11-01T23:30:00-04:00",
     {"2025-11-02T00:00:00-04:00", "2025-11-02T01:00:00-04:00", "2025-11-02T01:00:00-05:00",
      "2025-11-02T02:00:00-05:00"}},
    {"30 2 * * *", "America/New_York", "2025-11-02T00:00:00-04:00",
     {"2025-11-02T07:30:00Z", "2025-11-03T02:30:00-05:00"}},
    // Lord Howe Island: 30-minute shifts.
    {"15 2 * * *", "Australia/Lord_Howe", "2025-10-05T00:00:00+10:30",
     {"2025-10-06T02:15:00+11:00"}},
    {"* * * * *", "Australia/Lord_Howe", "2025-10-05T01:58:30+10:30",
     {"2025-10-05T01:59:00+10:30", "2025-10-05T02:30:00+11:00"}},
    {"45 1 * * *", "Australia/Lord_Howe", "2025-04-06T00:00:00+11:00",
     {"2025-04-05T14:45:00Z", "2025-04-05T15:15:00Z", "2025-04-07T01:45:00+10:30"}},
    {"15 2 * * *", "Australia/Lord_Howe", "2025-04-06T00:00:00+11:00",
     {"2025-04-06T02:15:00+10:30", "2025-04-07T02:15:00+10:30"}},
    // Kathmandu, UTC+05:45 all year: local hours begin at a quarter past in UTC.
    {"0 * * * *", "Asia/Kathmandu", "2025-01-01T10:20:00+05:45",
     {"2025-01-01T05:15:00Z", "2025-01-01T06:15:00Z"}},
    {"0 0 * * *", "Asia/Kathmandu", "2025-01-01T10:00:00+05:45", {"2025-01-01T18:15:00Z"}},
    // Chatham Islands: changes at 02:45 and 03:45 local time.
    {"0 3 * * *", "Pacific/Chatham", "2025-09-28T00:00:00+12:45",
     {"2025-09-29T03:00:00+13:45"}},
    {"0 3 * * *", "Pacific/Chatham", "2025-04-06T00:00:00+13:45",
     {"2025-04-05T13:15:00Z", "2025-04-05T14:15:00Z", "2025-04-07T03:00:00+12:45"}},
};

TEST(LocalTimeGuide, NightsFireAsDocumented) {
  constexpr Instant kMono{1'000, 0};
  for (const GuideCase& c : kGuideCases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.expression << "' in " << c.zone << " from "
                                      << c.from);
    Result<CronSchedule> cron = parse_cron(c.expression);
    ASSERT_TRUE(cron.ok());
    const absl::TimeZone zone = pinned_zone(c.zone);
    absl::Time now = time_at(c.from);
    for (const std::string_view expected : c.runs) {
      const NextRun next = next_run_after(*cron, kMono, now, zone);
      const absl::Time want = time_at(expected);
      ASSERT_EQ(next.next_run_at, std::to_string(absl::ToUnixSeconds(want))) << expected;
      now = want;
    }
  }
}

}  // namespace
}  // namespace vexmora
