#include "schedule.h"

#include <algorithm>
#include <string>

namespace vexmora {

namespace {

constexpr unsigned __int128 kMaxStepNanos = UINT64_MAX;  // 2^64 - 1 ns, about 584.5 years

// Decimal text of an unsigned 128-bit value (sums of two 64-bit values need the headroom).
std::string decimal(unsigned __int128 value) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::string display(const Schedule& schedule) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return "every " + std::to_string(interval->seconds) + "s";
  }
  return "cron " + std::get<SharedCron>(schedule)->expression;
}

NextRun first_run(const Schedule& schedule, Instant mono_now) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    const unsigned __int128 at =
        static_cast<unsigned __int128>(wall_unix_seconds()) + interval->seconds;
    return NextRun{add(mono_now, Duration{interval->seconds, 0}), decimal(at)};
  }
  return next_run_after(*std::get<SharedCron>(schedule), mono_now);
}

NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now,
                            uint64_t wall_seconds) {
  const Instant candidate = add(previous, Duration{interval_seconds, 0});
  Instant next = candidate;
  // An interval of 0 cannot be parsed; it would leave nothing to step by, so it stays put.
  if (candidate <= now && interval_seconds != 0) {
    const unsigned __int128 interval = to_nanos(Duration{interval_seconds, 0});
    const __int128 lag = std::max<__int128>(0, nanos_between(now, candidate));
    const unsigned __int128 k = static_cast<unsigned __int128>(lag) / interval;
    // (k + 1) * interval <= lag + interval < 2^96: no 128-bit overflow before saturating.
    const unsigned __int128 step = std::min((k + 1) * interval, kMaxStepNanos);
    next = add(candidate, duration_from_nanos(step));
  }
  const __int128 ahead = std::max<__int128>(0, nanos_between(next, now));
  const unsigned __int128 at = static_cast<unsigned __int128>(wall_seconds) +
                               static_cast<unsigned __int128>(ahead) / kNanosPerSecond;
  return NextRun{next, decimal(at)};
}

NextRun reschedule_interval(Instant previous, uint64_t interval_seconds, Instant now) {
  return reschedule_interval(previous, interval_seconds, now, wall_unix_seconds());
}

NextRun reschedule(const Schedule& schedule, Instant previous, Instant mono_now) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return reschedule_interval(previous, interval->seconds, mono_now);
  }
  return next_run_after(*std::get<SharedCron>(schedule), mono_now);
}

}  // namespace vexmora
