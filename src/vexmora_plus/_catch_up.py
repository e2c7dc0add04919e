"""The catch-up plan: what a job registered now does with its stored state.

The timings (a grid, a cron expression, a single date) say which tick a moment belongs to;
`plan()` counts the ticks missed while no process ran the job, keeps those within the grace
period and says which the job's ``catch_up`` policy runs at start. It is pure arithmetic on a
stored row and the clock, apart from the store and its threads, so that it can be read and
tested on its own.
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from datetime import tzinfo
from typing import Literal, Protocol, TypeAlias, cast

import vexmora_once

from ._schedules import span_seconds
from ._store import JobState

CatchUp: TypeAlias = Literal["once", "skip", "all"]
CATCH_UP_POLICIES = ("once", "skip", "all")

# catch_up="all" runs at most this many missed ticks (the newest within the grace period);
# older ones are counted as missed.
CATCH_UP_RUNS = 100
# Missed cron ticks are counted up to this many (each is a search backwards in Python).
_CRON_COUNT_LIMIT = 1000


class Timing(Protocol):
    """A schedule as the state needs it: its text, and the tick a moment belongs to."""

    text: str
    window: float  # see Store.begin()

    def tick_at(self, at: float) -> float: ...


class GridTiming:
    """Ticks anchor + n × period (Unix seconds)."""

    def __init__(self, period: float, anchor: float) -> None:
        self.period = period
        self.anchor = anchor
        self.text = f"every {period!r}s"
        # A run or a due time read a little before its tick (two clocks read apart) still
        # belongs to it.
        self._early = min(period / 10, 0.25)
        # Processes that share a store may run the job on grids of their own (each registered
        # it afresh at its own moment): a recorded start then bars any other within the same
        # period, whichever grid it is on.
        self.window = period - self._early

    def tick_at(self, at: float) -> float:
        return self.anchor + math.floor((at - self.anchor + self._early) / self.period) * self.period


class CronTiming:
    """The minutes a cron expression fires at, in `zone` (None: the local zone).

    The expression is read when its ticks are first needed: by then the engine has judged
    it (a registration), or it was stored by one that the engine accepted, so a mistake is
    reported in the engine's words.
    """

    def __init__(self, numeric: str, zone: tzinfo | None, zone_key: str | None) -> None:
        self._numeric = numeric
        self._zone = zone
        self.text = f"cron {numeric} {zone_key or 'local'}"
        self.window = 0.0

    @functools.cached_property
    def ticks(self) -> vexmora_once.CronTicks:
        return vexmora_once.CronTicks(self._numeric, zone=self._zone)

    def tick_at(self, at: float) -> float:
        return self.ticks.tick_time(at)


class OnceTiming:
    def __init__(self, at: float) -> None:
        self.at = at
        self.text = f"at {at!r}"
        self.window = 0.0

    def tick_at(self, at: float) -> float:
        return self.at


@dataclass(frozen=True, slots=True)
class Plan:
    """What a registration does with the stored state."""

    first_in: float | None  # an interval job's first run, continuing the stored grid
    paused: bool
    done: bool  # a one-off job that has run (or was missed beyond its grace): not added
    catch_up: tuple[float, ...]  # ticks to run at start, oldest first
    dropped: int  # missed ticks not run
    first_dropped: float | None
    newest_missed: float | None
    fresh: bool  # no usable stored state: the state is written anew


def plan(state: JobState | None, timing: Timing, now: float, first_in: float | None,
         policy: CatchUp, grace: float | None) -> Plan:
    """How a job registered now continues from `state` (None: nothing stored)."""
    if state is None or state.schedule != timing.text:
        return Plan(first_in, False, False, (), 0, None, None, True)
    handled = state.handled
    missed: list[float] = []  # newest first, at most what any policy needs
    count = 0
    count_within = 0  # of `count`, the ticks within the grace period
    if isinstance(timing, GridTiming):
        period = timing.period
        base = handled + period if handled is not None else state.next_tick
        if base is None:
            return Plan(first_in, state.paused, False, (), 0, None, None, False)
        if base > now:
            return Plan(base - now, state.paused, False, (), 0, None, None, False)
        newest = math.floor((now - base) / period)
        count = newest + 1
        missed = [base + k * period for k in range(newest, max(-1, newest - CATCH_UP_RUNS), -1)]
        first_in = base + (newest + 1) * period - now
        first_missed = base
        count_within = count if grace is None else max(0, min(count, math.floor(
            (missed[0] - (now - grace)) / period) + 1))
    elif isinstance(timing, CronTiming):
        after = handled if handled is not None else (
            state.next_tick - 1e-6 if state.next_tick is not None else None)
        if after is None:
            return Plan(first_in, state.paused, False, (), 0, None, None, False)
        tick = timing.ticks.latest(now)
        while tick is not None and tick > after and count < _CRON_COUNT_LIMIT:
            count += 1
            if grace is None or tick >= now - grace:
                count_within += 1
            if len(missed) < CATCH_UP_RUNS:
                missed.append(tick)
            first_missed = tick
            tick = timing.ticks.latest(tick - 1)
    else:
        assert isinstance(timing, OnceTiming)
        if state.done or (handled is not None and handled >= timing.at):
            return Plan(None, state.paused, True, (), 0, None, None, False)
        if timing.at <= now and (grace is not None and timing.at < now - grace):
            return Plan(None, state.paused, True, (), 1, timing.at, timing.at, False)
        return Plan(None, state.paused, False, (), 0, None, None, False)
    if count == 0:
        return Plan(first_in, state.paused, False, (), 0, None, None, False)
    if state.paused:  # ticks that fall due while paused are not made up, nor missed
        return Plan(first_in, True, False, (), 0, None, None, False)
    within = [t for t in missed if grace is None or t >= now - grace]
    if policy == "once" and within:
        # The one run stands in for every tick within the grace period; only older ones
        # count as missed.
        run = within[:1]
        dropped = count - count_within
    else:
        run = within if policy == "all" else []
        dropped = count - len(run)
    return Plan(first_in, False, False, tuple(reversed(run)), dropped,
                first_missed if dropped else None, missed[0], False)


def grace_seconds(grace: object) -> float | None:
    if grace is None:
        return None
    seconds = span_seconds(grace, "grace")
    if not seconds >= 0 or math.isinf(seconds):
        raise ValueError(f"grace must be a finite span >= 0, or None for no limit, not "
                         f"{grace!r}")
    return seconds


def checked_catch_up(catch_up: object) -> CatchUp:
    if catch_up not in CATCH_UP_POLICIES or not isinstance(catch_up, str):
        raise ValueError(f"catch_up must be one of 'once', 'skip', 'all', not {catch_up!r}")
    return cast(CatchUp, catch_up)


__all__ = ["CATCH_UP_POLICIES", "CATCH_UP_RUNS", "CatchUp", "CronTiming", "GridTiming",
           "OnceTiming", "Plan", "Timing", "checked_catch_up", "grace_seconds", "plan"]
