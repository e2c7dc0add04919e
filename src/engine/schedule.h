// A job's schedule and its due times.
//
// The `vexmora` module uses the first two kinds; `vexmora_plus` all of them.
//
//   display(interval 300)                      -> "every 300s"
//   display(cron "0 9 * * 1-5")                -> "cron 0 9 * * 1-5"
//   display(period 0.5 s)                      -> "every 500ms"
//   display(cron "0 9 * * 1-5" in Berlin)      -> "cron 0 9 * * 1-5 (Europe/Berlin)"
//   display(once at 1700000000)                -> "once at 1700000000"
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <absl/time/time.h>

#include "clock.h"
#include "cron.h"

namespace vexmora {

struct IntervalSchedule {
  uint64_t seconds = 0;  // never 0
};

// A parsed cron schedule never changes, so jobs and decorators share one instead of each
// holding five lists of their own.
using SharedCron = std::shared_ptr<const CronSchedule>;

// Any positive span, sub-second ones included; the grid works as for IntervalSchedule.
struct PeriodSchedule {
  Duration period;  // never zero
};

// A cron schedule searched in a zone of its own instead of the process's local zone.
struct ZonedCron {
  SharedCron cron;
  absl::TimeZone zone;
};

// One run at a wall-clock instant; a time already past is due at once. After that run the
// schedule has ended (see ended()).
struct OnceSchedule {
  absl::Time at;
};

using Schedule =
    std::variant<IntervalSchedule, SharedCron, PeriodSchedule, ZonedCron, OnceSchedule>;

// True for a schedule that has no run after the one just handled (a one-off job's).
inline bool ends_after_one_run(const Schedule& schedule) {
  return std::holds_alternative<OnceSchedule>(schedule);
}

std::string display(const Schedule& schedule);

// First due time at registration: interval -> now + N (text: wall seconds + N);
// cron -> next_run_after(now).
NextRun first_run(const Schedule& schedule, Instant mono_now);

// The first tick counted from a later moment: `mono_then` and `wall_then` name the same
// instant on the two clocks (the grid of an interval starts there, a cron search from there).
NextRun first_run_from(const Schedule& schedule, Instant mono_then, absl::Time wall_then);

// The catch-up grid: the first point previous + n*interval (n >= 1) strictly after `now`.
// The step n*interval saturates at 2^64-1 ns; the text is wall seconds + whole seconds of
// (next_run - now), with `wall_seconds` the current wall-clock Unix seconds.
NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now,
                            uint64_t wall_seconds);
NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now);
// The same grid for any positive period.
NextRun reschedule_period(Instant previous, Duration period, Instant now, uint64_t wall_seconds);

// Whole seconds of a wall-clock reading, none before 1970, as wall_unix_seconds() reads them.
inline uint64_t whole_unix_seconds(absl::Time wall) {
  return static_cast<uint64_t>(std::max<int64_t>(0, absl::ToUnixSeconds(wall)));
}

// The text of a grid's next tick: the wall clock's whole seconds at `now` plus the whole
// seconds from `now` to `next`.
inline UnixSeconds grid_text(uint64_t wall_seconds, Instant next, Instant now) {
  const uint64_t ahead = next <= now ? 0 : whole_seconds_between(next, now);
  return UnixSeconds{static_cast<__int128>(wall_seconds) + ahead};  // < 2^65
}

// The step of a grid schedule (interval or period); empty for the other kinds.
inline std::optional<Duration> grid_period(const Schedule& schedule) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return Duration{interval->seconds, 0};
  }
  if (const auto* period = std::get_if<PeriodSchedule>(&schedule)) return period->period;
  return std::nullopt;
}

// The usual case of a grid schedule whose tick is handled on time: the next tick,
// previous + period, is still ahead of `mono_now`. That is what reschedule() answers, text
// included, and missed_ticks() finds nothing stepped over; a loop pass takes this step for
// most of its jobs (inline: it is the whole of their rescheduling). False, and `next` left
// as it was, for other schedules and for a late tick.
// `wall_seconds` is whole_unix_seconds of the wall clock at `mono_now`.
inline bool next_on_grid(const Schedule& schedule, Instant previous, Instant mono_now,
                         uint64_t wall_seconds, NextRun* next) {
  const std::optional<Duration> period = grid_period(schedule);
  if (!period) return false;
  const Instant at = add(previous, *period);
  if (!(mono_now < at)) return false;
  next->next_run = at;
  next->next_run_at = grid_text(wall_seconds, at, mono_now);
  return true;
}

// Next due time when a due tick is handled (dispatched or coalesced): the grid for
// intervals, a fresh search for cron.
NextRun reschedule(const Schedule& schedule, Instant previous, Instant mono_now);
// The last cron search of a loop pass and its answer. Jobs on the same expression in the
// same zone, rescheduled in one pass (from the same clock readings), have the same next run:
// one search serves them all.
// The memo holds a reference to the schedule it searched: a pass may release the table's
// lock between its parts, and a job removed then takes its schedule with it.
struct CronMemo {
  SharedCron cron;  // null: empty
  absl::TimeZone zone;
  NextRun next;

  const NextRun* find(const SharedCron& c, const absl::TimeZone& z) const {
    if (cron == nullptr || zone != z) return nullptr;
    return cron == c || cron->expression == c->expression ? &next : nullptr;
  }
};

// The same with the wall clock read by the caller at mono_now (once for many jobs), and a
// memo that lives as long as those readings (or null).
NextRun reschedule(const Schedule& schedule, Instant previous, Instant mono_now,
                   absl::Time wall_now, CronMemo* memo = nullptr);

// The ticks that reschedule() stepped over: those after `tick` and no later than `now`, which
// the late run of `tick` stands in for. `next` is what reschedule(schedule, tick, now)
// returned. A cron schedule is searched for them only when `tick` is a minute or more behind
// `now` (no two of its ticks are closer), and at most kMaxMissedCounted are counted. Only
// ticks after `counted_after` count: a loop started after some ticks had come (in a process
// forked from the one that registered the job) did not miss those.
struct Missed {
  uint64_t count = 0;
  Instant first;  // the first tick stepped over, when count > 0
};
inline constexpr uint64_t kMaxMissedCounted = 10'000;
Missed missed_ticks(const Schedule& schedule, Instant tick, Instant next, Instant now,
                    Instant counted_after = Instant::min());
// The same with both clocks read by the caller at one moment: `mono_read` and `wall_read` name
// the same instant, which places the cron ticks on the wall clock.
Missed missed_ticks(const Schedule& schedule, Instant tick, Instant next, Instant now,
                    Instant counted_after, Instant mono_read, absl::Time wall_read);

}  // namespace vexmora
