// A job's schedule: a whole number of seconds, or a cron expression; and its due times.
//
//   display(interval 300)          -> "every 300s"
//   display(cron "0 9 * * 1-5")    -> "cron 0 9 * * 1-5"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "clock.h"
#include "cron.h"

namespace vexmora {

struct IntervalSchedule {
  uint64_t seconds = 0;  // never 0
};

// A parsed cron schedule never changes, so jobs and decorators share one instead of each
// holding five lists of their own.
using SharedCron = std::shared_ptr<const CronSchedule>;

using Schedule = std::variant<IntervalSchedule, SharedCron>;

std::string display(const Schedule& schedule);

// First due time at registration: interval -> now + N (text: wall seconds + N);
// cron -> next_run_after(now).
NextRun first_run(const Schedule& schedule, Instant mono_now);

// The catch-up grid: the first point previous + n*interval (n >= 1) strictly after `now`.
// The step n*interval saturates at 2^64-1 ns; the text is wall seconds + whole seconds of
// (next_run - now), with `wall_seconds` the current wall-clock Unix seconds.
NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now,
                            uint64_t wall_seconds);
NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now);

// Next due time when a due tick is handled (dispatched or coalesced): the grid for
// intervals, a fresh search for cron.
NextRun reschedule(const Schedule& schedule, Instant previous, Instant mono_now);

}  // namespace vexmora
