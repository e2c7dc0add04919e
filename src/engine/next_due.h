// When a job is next due: the one place that decides it, from the job's schedule and its
// optional state (a pending extra run, the `start`/`end` bounds, the jitter and the tick it
// delays). Every path that sets a due time goes through here:
//
//   registration ─► first_due        the schedule's first tick (from `start` when later)
//   set_schedule ─► first_due        the same for the new schedule; leftovers cleared
//   a due tick   ─► after_tick       the next tick; a pending extra run goes back first,
//                                    and a cron search that found nothing is searched again;
//                                    ticks before the loop started are not missed
//   run_now      ─► extra_run_now    due now; the tick it was waiting for is kept
//   resume       ─► on_resume        a clean state: no extra run, the ticks that passed
//                                    while paused neither run nor counted
//
// and each answers whether a tick within the job's bounds is left at all (`ends`).
//
// Pure: the clocks come in as arguments, so the decisions are tested at fixed instants.
// The registry calls these under its jobs mutex; nothing here touches Python.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>

#include "clock.h"
#include "schedule.h"

namespace vexmora {

// Readings of both clocks taken together: the decisions compute due times (monotonic) and
// their texts (wall) from them.
struct DueClocks {
  Instant mono;
  absl::Time wall;
  uint64_t wall_seconds = 0;  // whole_unix_seconds(wall)
};

DueClocks read_due_clocks();

// The monotonic instant of a wall-clock time, by the two readings in `clocks` (an instant
// already past is `clocks.mono` itself).
Instant mono_at(absl::Time wall_at, const DueClocks& clocks);

// What only some jobs have. A job without any of it has none of this (a null pointer).
struct DueState {
  // Set by run_now(): the due time to go back to once the extra run is dispatched.
  std::optional<Instant> after_extra_run;
  Instant end = Instant::max();           // no tick after this; then the job ends
  std::optional<absl::Time> not_before;   // no tick before this (`start`)
  Duration jitter;                        // each tick is delayed by a random part of this
  // With jitter: the tick itself, without its delay (the grid goes on from here).
  std::optional<Instant> tick;

  bool empty() const {
    return !after_extra_run && end == Instant::max() && !not_before && jitter.is_zero();
  }
};

// A job's next due time, and whether it has one.
struct NextDue {
  Instant due;                           // the tick delayed by its jitter
  MaybeUnixSeconds due_at;               // the tick's wall-clock text (absent: no cron match)
  bool ends = false;                     // no tick within its bounds is left: the job ends
};

// The first due time of `schedule`, at registration (`first_in`: a first run that long from
// now, for an interval) or when a job is given a new schedule. Counted from `start` while
// that is ahead; any pending extra run or remembered tick is dropped.
NextDue first_due(const Schedule& schedule, DueState* state, const DueClocks& clocks,
                  std::optional<Duration> first_in = std::nullopt);

// A cron job whose search found no match waits at a "search again" instant (see
// next_run_after); reaching it is not a tick of the job.
inline bool waits_to_search_again(const Schedule& schedule,
                                  const MaybeUnixSeconds& due_at) {
  return !due_at && (std::holds_alternative<SharedCron>(schedule) ||
                     std::holds_alternative<ZonedCron>(schedule));
}

// What the loop does with a job whose due time `due` has come.
struct AfterTick {
  NextDue next;
  bool run = true;          // false: a search-again instant, nothing is run
  bool extra_run = false;   // the run is the extra one that run_now() asked for
  Missed missed;            // ticks stepped over by a late run
};

// A random delay of up to `jitter`, different for every tick.
Duration jitter_delay(Duration jitter, const DueClocks& clocks);

// The due time of `tick`: the tick itself, delayed by the state's jitter (the state then
// remembers the tick, from which its grid goes on).
inline Instant with_jitter(DueState* state, Instant tick, const DueClocks& clocks) {
  if (state == nullptr || state->jitter.is_zero() || tick == Instant::max()) return tick;
  state->tick = tick;
  return add(tick, jitter_delay(state->jitter, clocks));
}

inline bool past_end(const DueState* state, Instant tick) {
  return state != nullptr && state->end < tick;
}

// The job's next due time once the loop handles `due` (`due_at` its text), at `clocks`.
// A cron search is shared through `memo` when given (see CronMemo). Of the ticks a late run
// steps over, only those after `loop_started` (when the handling loop started) are missed.
// Inline: the loop calls it for every tick of a cron job, and the call's frame would cost
// as much as its body.
inline AfterTick after_tick(const Schedule& schedule, DueState* state, Instant due,
                            const MaybeUnixSeconds& due_at, const DueClocks& clocks,
                            CronMemo* memo, Instant loop_started = Instant::min()) {
  AfterTick out;
  if (state != nullptr && state->after_extra_run) {
    // The extra run: the schedule's own tick, and its text, are still to come.
    out.extra_run = true;
    out.next.due = *state->after_extra_run;
    out.next.due_at = due_at;
    state->after_extra_run.reset();
    return out;
  }
  if (state != nullptr && state->not_before && *state->not_before <= clocks.wall) {
    state->not_before.reset();  // passed: no later schedule is counted from it
  }
  const Instant tick = state != nullptr && state->tick ? *state->tick : due;
  NextRun next = reschedule(schedule, tick, clocks.mono, clocks.wall, memo);
  if (waits_to_search_again(schedule, due_at)) {
    out.run = false;  // a fresh search, nothing stepped over and nothing to run
  } else {
    out.missed = missed_ticks(schedule, tick, next.next_run, clocks.mono, loop_started);
  }
  out.next.ends = ends_after_one_run(schedule) || past_end(state, next.next_run);
  out.next.due = with_jitter(state, next.next_run, clocks);
  out.next.due_at = std::move(next.next_run_at);
  return out;
}

// The usual case, inline on the loop's path: a job without optional state whose grid tick
// is handled on time. False when after_tick must decide.
inline bool after_tick_on_grid(const Schedule& schedule, const DueState* state, Instant due,
                               const DueClocks& clocks, NextRun* next) {
  return state == nullptr && next_on_grid(schedule, due, clocks.mono, clocks.wall_seconds, next);
}

// run_now(): the job is due at `now` for one extra run; the due time it waited for is kept
// (a second run_now before the first is dispatched keeps the same).
Instant extra_run_now(DueState* state, Instant due, Instant now);

// A paused job resumes with its due time `due` (`due_at` its text). A pending extra run is
// dropped; a due time that passed while paused moves to the schedule's first tick after
// now, without counting the ticks in between as missed, except for a one-off job, which is
// due at once.
NextDue on_resume(const Schedule& schedule, DueState* state, Instant due,
                  const MaybeUnixSeconds& due_at, const DueClocks& clocks);

}  // namespace vexmora
