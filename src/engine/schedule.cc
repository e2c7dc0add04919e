#include "schedule.h"

#include <absl/time/clock.h>

#include <algorithm>
#include <string>

#include "local_zone.h"

namespace vexmora {

namespace {

constexpr unsigned __int128 kMaxStepNanos = UINT64_MAX;  // 2^64 - 1 ns, about 584.5 years

UnixSeconds unix_seconds(unsigned __int128 value) {
  return UnixSeconds{static_cast<__int128>(value)};  // < 2^66: a sum of two 64-bit values
}

}  // namespace

std::string display(const Schedule& schedule) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return "every " + std::to_string(interval->seconds) + "s";
  }
  if (const auto* cron = std::get_if<SharedCron>(&schedule)) return "cron " + (*cron)->expression;
  if (const auto* period = std::get_if<PeriodSchedule>(&schedule)) {
    return "every " + format_duration(period->period);
  }
  if (const auto* zoned = std::get_if<ZonedCron>(&schedule)) {
    return "cron " + zoned->cron->expression + " (" + zoned->zone.name() + ")";
  }
  return "once at " + std::to_string(absl::ToUnixSeconds(std::get<OnceSchedule>(schedule).at));
}

NextRun first_run(const Schedule& schedule, Instant mono_now) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    const unsigned __int128 at =
        static_cast<unsigned __int128>(wall_unix_seconds()) + interval->seconds;
    return NextRun{add(mono_now, Duration{interval->seconds, 0}), unix_seconds(at)};
  }
  if (const auto* cron = std::get_if<SharedCron>(&schedule)) {
    return next_run_after(**cron, mono_now);
  }
  // The other kinds are counted from this moment as from any other.
  return first_run_from(schedule, mono_now, absl::Now());
}

NextRun first_run_from(const Schedule& schedule, Instant mono_then, absl::Time wall_then) {
  const uint64_t wall_seconds = whole_unix_seconds(wall_then);
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    const unsigned __int128 at =
        static_cast<unsigned __int128>(wall_seconds) + interval->seconds;
    return NextRun{add(mono_then, Duration{interval->seconds, 0}), unix_seconds(at)};
  }
  if (const auto* period = std::get_if<PeriodSchedule>(&schedule)) {
    const unsigned __int128 at =
        static_cast<unsigned __int128>(wall_seconds) + period->period.seconds;
    return NextRun{add(mono_then, period->period), unix_seconds(at)};
  }
  if (const auto* cron = std::get_if<SharedCron>(&schedule)) {
    return next_run_after(**cron, mono_then, wall_then, local_zone());
  }
  if (const auto* zoned = std::get_if<ZonedCron>(&schedule)) {
    return next_run_after(*zoned->cron, mono_then, wall_then, zoned->zone);
  }
  // A one-off time stands on its own; counted from `then`, it is due no earlier than that.
  const absl::Time at = std::get<OnceSchedule>(schedule).at;
  const absl::Duration ahead = std::max(at - wall_then, absl::ZeroDuration());
  return NextRun{add(mono_then, duration_from_nanos(static_cast<unsigned __int128>(
                                    absl::ToInt64Nanoseconds(ahead)))),
                 UnixSeconds{absl::ToUnixSeconds(at)}};
}

NextRun reschedule_period(Instant previous, Duration period, Instant now,
                          uint64_t wall_seconds) {
  const Instant candidate = add(previous, period);
  Instant next = candidate;
  // A zero period cannot be registered; it would leave nothing to step by, so it stays put.
  if (candidate <= now && !period.is_zero()) {
    const unsigned __int128 interval = to_nanos(period);
    const __int128 lag = std::max<__int128>(0, nanos_between(now, candidate));
    const unsigned __int128 k = static_cast<unsigned __int128>(lag) / interval;
    // (k + 1) * interval <= lag + interval < 2^96: no 128-bit overflow before saturating.
    const unsigned __int128 step = std::min((k + 1) * interval, kMaxStepNanos);
    next = add(candidate, duration_from_nanos(step));
  }
  return NextRun{next, grid_text(wall_seconds, next, now)};
}


NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now,
                            uint64_t wall_seconds) {
  return reschedule_period(previous, Duration{interval_seconds, 0}, now, wall_seconds);
}

NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now) {
  return reschedule_interval(previous, interval_seconds, now, wall_unix_seconds());
}

NextRun reschedule(const Schedule& schedule, Instant previous, Instant mono_now) {
  return reschedule(schedule, previous, mono_now, absl::Now());
}

NextRun reschedule(const Schedule& schedule, Instant previous, Instant mono_now,
                   absl::Time wall_now, CronMemo* memo) {
  const auto search = [&](const SharedCron& cron, const absl::TimeZone& zone) {
    if (memo == nullptr) return next_run_after(*cron, mono_now, wall_now, zone);
    if (const NextRun* known = memo->find(cron, zone)) return *known;
    memo->next = next_run_after(*cron, mono_now, wall_now, zone);
    memo->cron = cron;
    memo->zone = zone;
    return memo->next;
  };
  if (const std::optional<Duration> period = grid_period(schedule)) {
    return reschedule_period(previous, *period, mono_now, whole_unix_seconds(wall_now));
  }
  if (const auto* cron = std::get_if<SharedCron>(&schedule)) {
    return search(*cron, local_zone());
  }
  if (const auto* zoned = std::get_if<ZonedCron>(&schedule)) {
    return search(zoned->cron, zoned->zone);
  }
  // A one-off schedule has ended: nothing is due any more.
  return NextRun{Instant::max(), std::nullopt};
}

namespace {

Missed missed_on_grid(Instant tick, Duration period, Instant next, Instant counted_after) {
  // The usual case, on time: the next tick is the one after `tick`.
  if (next <= add(tick, period) || period.is_zero() || next == Instant::max()) return {};
  const unsigned __int128 step = to_nanos(period);
  if (counted_after > tick) {
    // Counted from the last grid point at or before `counted_after`, not from `tick`.
    const auto before = static_cast<unsigned __int128>(nanos_between(counted_after, tick));
    tick = add(tick, duration_from_nanos(before / step * step));
  }
  const __int128 span = nanos_between(next, tick);
  if (span <= 0 || static_cast<unsigned __int128>(span) <= step) return {};
  const unsigned __int128 steps = static_cast<unsigned __int128>(span) / step - 1;
  return Missed{static_cast<uint64_t>(std::min<unsigned __int128>(steps, UINT64_MAX)),
                add(tick, period)};
}

constexpr __int128 kMinute = __int128{60} * kNanosPerSecond;

// `mono_read` and `wall_read`: both clocks read at one moment, which places `tick` on the
// wall clock.
Missed missed_in_cron(const CronSchedule& cron, const absl::TimeZone& zone, Instant tick,
                      Instant now, Instant counted_after, Instant mono_read,
                      absl::Time wall_read) {
  if (nanos_between(now, tick) < kMinute) return {};
  // The wall clock at `tick`: the wall reading less the time from the tick to the readings.
  // The search starts a second on from each tick found, so a reading a hair before a whole
  // minute never finds that minute again.
  const absl::Time wall_tick =
      wall_read - absl::Nanoseconds(static_cast<int64_t>(nanos_between(mono_read, tick)));
  Missed missed;
  Instant from = add(tick, Duration{1, 0});
  if (counted_after > from) from = counted_after;
  while (missed.count < kMaxMissedCounted) {
    const absl::Time wall_from =
        wall_tick + absl::Nanoseconds(static_cast<int64_t>(nanos_between(from, tick)));
    const Instant found = next_run_after(cron, from, wall_from, zone).next_run;
    if (found > now) break;
    if (missed.count == 0) missed.first = found;
    ++missed.count;
    from = add(found, Duration{1, 0});
  }
  return missed;
}

}  // namespace

Missed missed_ticks(const Schedule& schedule, Instant tick, Instant next, Instant now,
                    Instant counted_after) {
  if (const std::optional<Duration> period = grid_period(schedule)) {
    return missed_on_grid(tick, *period, next, counted_after);
  }
  // The clocks are read only for a cron tick that is late enough to have stepped over one.
  if (ends_after_one_run(schedule) || nanos_between(now, tick) < kMinute) return {};
  return missed_ticks(schedule, tick, next, now, counted_after, monotonic_now(), absl::Now());
}

Missed missed_ticks(const Schedule& schedule, Instant tick, Instant next, Instant now,
                    Instant counted_after, Instant mono_read, absl::Time wall_read) {
  if (const std::optional<Duration> period = grid_period(schedule)) {
    return missed_on_grid(tick, *period, next, counted_after);
  }
  if (const auto* cron = std::get_if<SharedCron>(&schedule)) {
    return missed_in_cron(**cron, local_zone(), tick, now, counted_after, mono_read, wall_read);
  }
  if (const auto* zoned = std::get_if<ZonedCron>(&schedule)) {
    return missed_in_cron(*zoned->cron, zoned->zone, tick, now, counted_after, mono_read,
                          wall_read);
  }
  return {};  // a one-off schedule has one tick
}

}  // namespace vexmora
