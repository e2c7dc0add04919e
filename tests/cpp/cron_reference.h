// The cron search done the slow, obvious way: one candidate minute at a time, local fields
// looked up in the zone for each candidate. Tests compare the real search against it.
//
//   reference_next_run_after(parse_cron("0 0 31 2 *"), mono, wall, zone)
//       -> 2,108,160 lookups, then mono + 365 days and no text
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>

#include "cron.h"

namespace vexmora {

// Same contract as next_run_after. The start is the whole local minute holding wall_now + 60 s
// under the offset in force at that instant; candidates follow every 60 s of absolute time.
NextRun reference_next_run_after(const CronSchedule& cron, Instant mono_now, absl::Time wall_now,
                                 const absl::TimeZone& zone);

// The first candidate: the whole local minute holding wall_now + 60 s, under the offset in
// force at that instant.
absl::Time reference_start(absl::Time wall_now, const absl::TimeZone& zone);

// The first of the candidates start + i minutes, first <= i < last, whose local time matches.
std::optional<int64_t> reference_first_match(const CronSchedule& cron, absl::Time start,
                                             int64_t first, int64_t last,
                                             const absl::TimeZone& zone);

// Whether the local time `civil` (weekday `weekday`, 0 = Sunday) satisfies every field.
bool reference_matches(const CronSchedule& cron, const absl::CivilSecond& civil, int weekday);

}  // namespace vexmora
