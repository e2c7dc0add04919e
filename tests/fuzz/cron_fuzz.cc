// Fuzzes the cron parser. Beyond not crashing: every accepted field is an ascending,
// duplicate-free, non-empty list within its range; the expression kept for display parses
// to the same schedule; a rejection carries the text unchanged. Accepted schedules are also
// searched once (in UTC from a fixed instant), and the minute found must match.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cron.h"
#include "cron_reference.h"
#include "interval.h"
#include "schedule.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "cron_fuzz: %s for '%.*s'\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

bool well_formed(const std::vector<uint32_t>& values, uint32_t low, uint32_t high) {
  if (values.empty()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < low || values[i] > high) return false;
    if (i > 0 && values[i - 1] >= values[i]) return false;
  }
  return true;
}

bool same(const vexmora::CronSchedule& a, const vexmora::CronSchedule& b) {
  return a.expression == b.expression && a.minutes == b.minutes && a.hours == b.hours &&
         a.days_of_month == b.days_of_month && a.months == b.months &&
         a.days_of_week == b.days_of_week &&
         a.day_of_month_restricted == b.day_of_month_restricted &&
         a.day_of_week_restricted == b.day_of_week_restricted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vexmora::Result<vexmora::CronSchedule> parsed = vexmora::parse_cron(text);
  if (!parsed.ok()) {
    if (parsed.error().kind != vexmora::ErrorKind::InvalidCron) fail("wrong error kind", text);
    if (parsed.error().text != text) fail("error text differs from the input", text);
    return 0;
  }
  const vexmora::CronSchedule& cron = *parsed;
  if (!well_formed(cron.minutes, 0, 59) || !well_formed(cron.hours, 0, 23) ||
      !well_formed(cron.days_of_month, 1, 31) || !well_formed(cron.months, 1, 12) ||
      !well_formed(cron.days_of_week, 0, 6)) {
    fail("a field's values are out of order or range", text);
  }
  if (cron.expression != vexmora::trim_unicode_space(text)) fail("expression is not trimmed", text);

  // What list_jobs() shows is "cron " + the expression; that expression must mean the same.
  const std::string shown = vexmora::display(vexmora::Schedule{
      std::make_shared<const vexmora::CronSchedule>(cron)});
  if (shown != "cron " + cron.expression) fail("unexpected display text", text);
  const vexmora::Result<vexmora::CronSchedule> again = vexmora::parse_cron(cron.expression);
  if (!again.ok() || !same(*again, cron)) fail("the displayed expression parses differently", text);

  static const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time wall = absl::FromUnixSeconds(1'750'000'000);  // 2025-06-15T15:06:40Z
  const vexmora::NextRun next = vexmora::next_run_after(cron, vexmora::Instant{1000, 0}, wall, utc);
  if (next.next_run_at) {
    const absl::Time at = absl::FromUnixSeconds(static_cast<int64_t>(next.next_run_at->value));
    const absl::CivilSecond local = utc.At(at).cs;
    const int weekday = (static_cast<int>(absl::GetWeekday(local)) + 1) % 7;
    if (at <= wall || local.second() != 0 || !vexmora::reference_matches(cron, local, weekday)) {
      fail("the search found a minute that does not match", text);
    }
  }
  return 0;
}
