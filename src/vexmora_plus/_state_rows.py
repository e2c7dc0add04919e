"""Rows and merging: how a job's stored state changes with what happens to the job.

Each function takes a row (a ``JobState``) and an event (a registration's plan, a recorded
start, an ended run, a new schedule, the engine's next due time) and returns the row to keep.
They hold no lock and call no store: the keeper calls them under its lock (all but
`with_next()`, which asks the engine) and writes what they return, so the rules of what a
row says live in one place, apart from the threads that move rows around.
"""

from __future__ import annotations

import math
from dataclasses import replace
from typing import TYPE_CHECKING

from ._catch_up import GridTiming, Plan, Timing
from ._store import JobState

if TYPE_CHECKING:
    from ._recorded_start import Tracker


def planned(old: JobState | None, job_id: str, timing: Timing, made: Plan,
            next_due: float | None) -> JobState:
    """The row of a job just registered, as `made` plans it; `next_due`: the engine's."""
    if made.fresh or old is None:
        state = JobState(job_id, timing.text, paused=made.paused)
    else:
        state = old
    newest = made.newest_missed
    if made.dropped and not made.catch_up and newest is not None and (
            state.last_tick is None or newest > state.last_tick):
        # Skipped ticks are handled: the next start does not weigh them again.
        state = replace(state, last_tick=newest)
    if made.done:
        state = replace(state, done=True)
    return replace(state, next_tick=timing.tick_at(next_due) if next_due is not None
                   else state.next_tick)


def started(state: JobState, tick: float) -> JobState:
    """`state` with `tick` recorded as started (a start never moves back)."""
    if (state.started_tick or -math.inf) < tick:
        return replace(state, started_tick=tick)
    return state


def ran(state: JobState, timing: Timing, one_off: bool, tick: float, at: float) -> JobState:
    """`state` after a run of `tick` that ended at `at` (runs may end out of order: an
    older tick's only adds a one-off job's end)."""
    done = state.done or one_off
    if state.last_tick is None or tick >= state.last_tick:
        following = tick + timing.period if isinstance(timing, GridTiming) else (
            state.next_tick)
        return JobState(state.job_id, state.schedule, tick, at, following, state.paused, done,
                        state.started_tick)
    if done != state.done:
        return replace(state, done=done)
    return state


def afresh(old: JobState | None, job_id: str, timing: Timing,
           next_due: float | None) -> JobState:
    """The row of a job whose schedule changed: only its pause is kept."""
    state = JobState(job_id, timing.text, paused=old.paused if old is not None else False)
    if next_due is not None:
        state = replace(state, next_tick=timing.tick_at(next_due))
    return state


def with_next(state: JobState, tracker: Tracker | None) -> JobState:
    """`state` with its next tick as the engine now has it (an engine call: outside the
    keeper's lock)."""
    if tracker is None or state.done or isinstance(tracker.timing, GridTiming):
        return state  # a grid's next tick is known without the engine
    try:
        nxt = tracker.next_run()
    except Exception:  # noqa: BLE001 - the next tick is informative; the state is not
        return state
    tick = tracker.timing.tick_at(nxt) if nxt is not None else None
    return replace(state, next_tick=tick) if tick is not None else state


__all__ = ["afresh", "planned", "ran", "started", "with_next"]
