/*
 * Gives the minute-by-minute search that next_run_after is compared against.
 * reference_next_run_after gets the first candidate from reference_start and scans with
 * reference_first_match. Each candidate is a minute of absolute time past the last, is converted
 * to local civil time in the zone and is judged by reference_matches. The first hit becomes a
 * monotonic deadline plus Unix seconds.
 */
#include "cron_reference.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vexmora {

namespace {

// Takes int64_t so the int values of the civil-time accessors and the weekday compare against the
// uint32_t sets without casts at each call.
bool contains(const std::vector<uint32_t>& values, int64_t v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

bool reference_matches(const CronSchedule& cron, const absl::CivilSecond& civil, int weekday) {
  if (!contains(cron.minutes, civil.minute()) || !contains(cron.hours, civil.hour()) ||
      !contains(cron.months, civil.month())) {
    return false;
  }
  const bool dom = contains(cron.days_of_month, civil.day());
  const bool dow = contains(cron.days_of_week, weekday);
  if (cron.day_of_month_restricted && cron.day_of_week_restricted) return dom || dow;
  if (cron.day_of_month_restricted) return dom;
  if (cron.day_of_week_restricted) return dow;
  return true;
}

absl::Time reference_start(absl::Time wall_now, const absl::TimeZone& zone) {
  // Adding a minute, then truncating to the local minute, keeps the current minute out: 10:00:30
  // probes 10:01:30, which truncates to 10:01:00. The civil minute is read back as UTC and then
  // shifted by the probe's offset. That keeps the offset in force at the probe, so in a repeated
  // hour the start stays on the same side of the change.
  const absl::Time probe = wall_now + absl::Minutes(1);
  const absl::TimeZone::CivilInfo at_probe = zone.At(probe);
  return absl::FromCivil(absl::CivilMinute(at_probe.cs), absl::UTCTimeZone()) -
         absl::Seconds(at_probe.offset);
}

std::optional<int64_t> reference_first_match(const CronSchedule& cron, absl::Time start,
                                             int64_t first, int64_t last,
                                             const absl::TimeZone& zone) {
  for (int64_t i = first; i < last; ++i) {
    const absl::CivilSecond local = zone.At(start + absl::Minutes(i)).cs;
    // absl counts Monday = 0 ... Sunday = 6.
    const int weekday = (static_cast<int>(absl::GetWeekday(local)) + 1) % 7;
    if (reference_matches(cron, local, weekday)) return i;
  }
  return std::nullopt;
}

NextRun reference_next_run_after(const CronSchedule& cron, Instant mono_now, absl::Time wall_now,
                                 const absl::TimeZone& zone) {
  // 2,108,160 minutes is 1,464 days, four 366-day years. With no match in that window the result
  // is mono_now plus 365 days and no Unix time.
  constexpr int64_t kCandidates = 2'108'160;
  const absl::Time start = reference_start(wall_now, zone);
  const std::optional<int64_t> found = reference_first_match(cron, start, 0, kCandidates, zone);
  if (!found) {
    return NextRun{Instant{mono_now.seconds + 31'536'000, mono_now.nanos}, std::nullopt};
  }
  const absl::Time candidate = start + absl::Minutes(*found);
  // The nanoseconds from wall_now to the match, floored at zero, are added to the monotonic
  // reading, carrying into seconds. For example, nanos 123,456,789 plus 900,000,000 gives
  // 1,023,456,789, stored as one more second and 23,456,789.
  const int64_t ahead = std::max<int64_t>(0, absl::ToInt64Nanoseconds(candidate - wall_now));
  Instant next = mono_now;
  next.seconds += ahead / 1'000'000'000;
  next.nanos += static_cast<uint32_t>(ahead % 1'000'000'000);
  if (next.nanos >= 1'000'000'000) {
    next.nanos -= 1'000'000'000;
    ++next.seconds;
  }
  return NextRun{next, UnixSeconds{absl::ToUnixSeconds(candidate)}};
}

}  // namespace vexmora
