// Five-field cron expressions and the search for their next matching minute.
//
//   parse_cron("0 9 * * 1-5")  -> minutes {0}, hours {9}, weekdays {1..5},
//                                 day_of_week_restricted, not day_of_month_restricted
//   parse_cron("0 0 * * 7")    -> weekdays {0}           (7 is another name for Sunday)
//   parse_cron("0 0 13 * 5")   -> fires on every 13th and on every Friday
//
// next_run_after searches local civil time minute by minute (in effect): candidates advance
// in absolute time, so minutes skipped by a forward clock change never match and minutes of
// a repeated hour are candidates twice.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"

namespace vexmora {

struct CronSchedule {
  std::string expression;                // trimmed text, inner whitespace as written
  std::vector<uint32_t> minutes;         // 0-59, ascending, no duplicates
  std::vector<uint32_t> hours;           // 0-23
  std::vector<uint32_t> days_of_month;   // 1-31
  std::vector<uint32_t> months;          // 1-12
  std::vector<uint32_t> days_of_week;    // 0-6, 0 = Sunday
  bool day_of_month_restricted = false;  // third field is not exactly "*"
  bool day_of_week_restricted = false;   // fifth field is not exactly "*"
};

// On failure the error (InvalidCron) carries `text` exactly as passed.
Result<CronSchedule> parse_cron(std::string_view text);

// One field's ascending, duplicate-free values within [low, high]; empty on failure.
std::optional<std::vector<uint32_t>> parse_cron_field(std::string_view text, uint32_t low,
                                                      uint32_t high);

// Due time of a job: the monotonic instant, and the wall-clock Unix seconds as text
// (absent when a cron search finds no match).
struct NextRun {
  Instant next_run;
  std::optional<UnixSeconds> next_run_at;
};

// The next run of `cron` after the present. `mono_now` and `wall_now` are readings of the
// monotonic and real-time clocks taken together; the search runs in `zone`.
//
// Candidates start at the whole local minute holding wall_now + 60 s (under the UTC offset in
// force at that instant) and follow every 60 s of absolute time, 2,108,160 of them (4 * 366
// days). The first whose local minute, hour, month and day match gives next_run = mono_now +
// (candidate - wall_now) and next_run_at = its Unix seconds ("-" before 1970). Without one,
// next_run = mono_now + 365 days and next_run_at is empty.
//
//   "* * * * *"  at 10:00:00.000                  -> 10:01:00, mono_now + 60 s
//   "30 2 * * *" in New York at 2025-03-09 01:00  -> 2025-03-10 02:30 EDT (02:30 was skipped)
//   "0 0 31 2 *"                                  -> mono_now + 365 days, no next_run_at
NextRun next_run_after(const CronSchedule& cron, Instant mono_now, absl::Time wall_now,
                       const absl::TimeZone& zone);

// Same, reading the wall clock now, in the local zone found by the last refresh_local_zone().
NextRun next_run_after(const CronSchedule& cron, Instant mono_now);

}  // namespace vexmora
