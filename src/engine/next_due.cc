#include "next_due.h"

#include <absl/time/clock.h>

#include <atomic>

namespace vexmora {

// A random delay of up to `jitter`, different for every tick.
Duration jitter_delay(Duration jitter, const DueClocks& clocks) {
  static std::atomic<uint64_t> counter{0};
  // splitmix64 over a counter seeded from the clock: cheap, and enough to spread ticks.
  uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ULL) +
               static_cast<uint64_t>(absl::ToUnixNanos(clocks.wall)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  const unsigned __int128 span = to_nanos(jitter) + 1;
  return duration_from_nanos(static_cast<unsigned __int128>(z) % span);
}

DueClocks read_due_clocks() {
  DueClocks clocks;
  clocks.mono = monotonic_now();
  clocks.wall = absl::Now();
  clocks.wall_seconds = whole_unix_seconds(clocks.wall);
  return clocks;
}

Instant mono_at(absl::Time wall_at, const DueClocks& clocks) {
  if (wall_at <= clocks.wall) return clocks.mono;
  return add(clocks.mono, duration_from_nanos(static_cast<unsigned __int128>(
                              absl::ToInt64Nanoseconds(wall_at - clocks.wall))));
}

NextDue first_due(const Schedule& schedule, DueState* state, const DueClocks& clocks,
                  std::optional<Duration> first_in) {
  NextRun first;
  if (first_in) {
    first = NextRun{add(clocks.mono, *first_in),
                    UnixSeconds{static_cast<__int128>(clocks.wall_seconds) + first_in->seconds}};
  } else if (state != nullptr && state->not_before && *state->not_before > clocks.wall) {
    // The schedule's first tick counted from `start`, as if that were now.
    first = first_run_from(schedule, mono_at(*state->not_before, clocks), *state->not_before);
  } else {
    first = first_run_from(schedule, clocks.mono, clocks.wall);
  }
  if (state != nullptr) {
    state->after_extra_run.reset();
    state->tick.reset();
  }
  NextDue out{with_jitter(state, first.next_run, clocks), std::move(first.next_run_at)};
  out.ends = past_end(state, first.next_run);
  return out;
}

Instant extra_run_now(DueState* state, Instant due, Instant now) {
  if (!state->after_extra_run) state->after_extra_run = due;
  return now;
}

NextDue on_resume(const Schedule& schedule, DueState* state, Instant due,
                  const MaybeUnixSeconds& due_at, const DueClocks& clocks) {
  if (state != nullptr && state->after_extra_run) {
    due = *state->after_extra_run;  // the extra run asked for before the pause is dropped
    state->after_extra_run.reset();
  }
  NextDue out{due, due_at};
  // Still ahead (the tick and its delay stand), or a one-off job's time, which passed while
  // it was paused: it runs at once.
  if (clocks.mono < due || ends_after_one_run(schedule)) return out;
  // The schedule goes on from the tick (not its delayed due time) to the first one after
  // now; the ticks in between are neither run nor counted.
  const Instant tick = state != nullptr && state->tick ? *state->tick : due;
  NextRun next = reschedule(schedule, tick, clocks.mono, clocks.wall, nullptr);
  out.ends = past_end(state, next.next_run);
  out.due = with_jitter(state, next.next_run, clocks);
  out.due_at = std::move(next.next_run_at);
  return out;
}

}  // namespace vexmora
