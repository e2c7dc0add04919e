"""Job state across restarts: what a registration continues from, catch-up of missed ticks,
and the writes that keep the store up to date.

    registration ──► plan (from the stored state) ──► engine job (grid continued, paused)
                                                  └─► catch-up ticks, run at start()
    run on a worker ──► wrapper: tick → [begin() in the store] → call → ended(tick)
                                                                           │
    writer thread ◄── dirty states, one per job (the newest) ◄─────────────┘
        └─► store.save(), at most `flush_every` after the update; retried while it fails

Runs never wait for the store, except a run of an ``at_most_once`` job (and a catch-up),
whose tick is recorded before the call.
"""

from __future__ import annotations

import atexit
import functools
import logging
import math
import threading
import time
import weakref
from collections.abc import Callable
from dataclasses import dataclass, replace
from datetime import tzinfo
from typing import Literal, Protocol, TypeAlias, cast

import vexmora_once

from ._events import Dispatcher
from ._schedules import span_seconds
from ._store import JobState, Store, StoreError, renew_when_forked

CatchUp: TypeAlias = Literal["once", "skip", "all"]
CATCH_UP_POLICIES = ("once", "skip", "all")

# catch_up="all" runs at most this many missed ticks (the newest within the grace period);
# older ones are counted as missed.
CATCH_UP_RUNS = 100
# Missed cron ticks are counted up to this many (each is a search backwards in Python).
_CRON_COUNT_LIMIT = 1000
# A writer that failed waits this long before it tries again, doubling up to the cap.
_RETRY_FIRST = 0.5
_RETRY_CAP = 10.0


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


class Tracker:
    """One job's state as this process sees it, and the wrappers around its function."""

    def __init__(self, keeper: StateKeeper, job_id: str, name: str, timing: Timing,
                 one_off: bool, at_most_once: bool) -> None:
        self.keeper = keeper
        self.job_id = job_id
        self.name = name
        self.timing = timing
        self.one_off = one_off
        self.at_most_once = at_most_once
        self.next_run: Callable[[], float | None] = lambda: None  # the engine's next due time
        self._lock = threading.Lock()
        # Catch-up ticks recorded as started and not yet run (oldest first); those of a
        # failed catch-up attempt wait here for its retry. With claims, each tick's claimed
        # text, which current_tick() gives its call.
        self._armed: list[float] = []
        self._claimed: dict[float, str] = {}
        self.max_retries = 0  # the job's, for the engine's retries of a failed attempt
        # Per thread: `left`, the retries the run of the attempt in progress has left, and
        # `pending`, the (tick, retries left after it) of the retry to come. The engine makes
        # a run's retries on the worker that made its first attempt, one after the other,
        # after back-offs that may reach into a later tick's period: each retry belongs to the
        # tick its run started with, and runs without a new record.
        self._attempts = threading.local()

    # --- the wrappers ----------------------------------------------------------------------

    def regular(self, callback: Callable[[], object]) -> Callable[[], object]:
        """What the engine calls for the job's ticks. `callback` returns once the job's
        call has ended (an ``async def`` job's coroutine included), so that the tick is
        recorded on the worker before it, never on an event loop."""

        def run() -> object:
            tick = self._begin()
            if tick is None:
                return None
            try:
                return callback()
            except BaseException:
                self._fail(tick)
                raise
            finally:
                self.ended(tick)
        return run

    def extra(self, callback: Callable[[], object],
              plain: Callable[[], object]) -> Callable[[], object]:
        """What the engine calls for ``run_now()``'s runs: the catch-up ticks when some are
        armed (each a call of `callback`, oldest first), else `plain`."""

        def catch_up() -> object:
            tick = self._next_armed()
            if tick is None:
                return plain()
            while True:
                # Raising leaves the tick armed, for the run's retry.
                token = vexmora_once._set_tick(self._claimed_text(tick))
                try:
                    result = callback()
                finally:
                    vexmora_once._current_tick.reset(token)
                self.ended(tick)
                tick = self._pop_armed(tick)
                if tick is None:
                    return result
        return catch_up

    def _begin(self) -> float | None:
        attempts = self._attempts
        retry: tuple[float, int] | None = getattr(attempts, "pending", None)
        if retry is not None:
            attempts.pending = None
            attempts.left = retry[1]
            return retry[0]
        attempts.left = self.max_retries
        tick = self.timing.tick_at(time.time())
        if not self.at_most_once:
            return tick
        return tick if self.keeper.begin(self, tick) else None

    def _fail(self, tick: float) -> None:
        attempts = self._attempts
        left: int = getattr(attempts, "left", 0)
        if left > 0:
            attempts.pending = (tick, left - 1)

    def _next_armed(self) -> float | None:
        with self._lock:
            return self._armed[0] if self._armed else None

    def _claimed_text(self, tick: float) -> str | None:
        with self._lock:
            return self._claimed.get(tick)

    def _pop_armed(self, tick: float) -> float | None:
        """Drops `tick`, just run; the next armed tick, if any."""
        with self._lock:
            if self._armed and self._armed[0] == tick:
                del self._armed[0]
                self._claimed.pop(tick, None)
            return self._armed[0] if self._armed else None

    def arm(self, ticks: tuple[float, ...], claimed: dict[float, str] | None = None) -> None:
        with self._lock:
            self._armed = list(ticks)
            self._claimed = dict(claimed or {})

    def ended(self, tick: float) -> None:
        self.keeper.ended(self, tick)


class StateKeeper:
    """One scheduler's store: the states loaded at start, and a writer thread for updates."""

    def __init__(self, store: Store, logger: logging.Logger, dispatcher: Dispatcher,
                 flush_every: float = 1.0) -> None:
        self.store = store
        self._logger = logger
        self._dispatcher = dispatcher
        self._flush_every = flush_every
        # Lock order: _write_lock, then _lock. _write_lock keeps the store's writes in the
        # order of the updates they carry (the writer's flush against an API call's write).
        self._write_lock = threading.Lock()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        # Guarded by _lock: the states as this process knows them, the trackers of the jobs
        # registered here, the states waiting to be written (the newest per job), the ids
        # waiting to be deleted, and the writer's flags.
        self._states: dict[str, JobState] = {}
        self._trackers: dict[str, Tracker] = {}
        self._dirty: dict[str, JobState] = {}
        # Runs that ended since the last flush: job id -> (tracker, tick, outcome time).
        self._ran: dict[str, tuple[Tracker, float, float]] = {}
        self._idle = True  # no writer is about to look at _ran: the next run wakes one
        self._replacing: set[str] = set()  # dirty ids whose row is written as it is
        self._deleted: set[str] = set()
        self._writer: threading.Thread | None = None
        self._writer_exited = False
        self._writer_closes = False  # close() returned before the writer ended
        self._in_flight = 0  # states (and deletions) in the writer's write in progress
        self._told_lost = 0  # the count close() reported as not written, the writer still busy
        self._stopping = False
        self._flush_now = False
        self._failing = False  # the last write failed; told once, until one succeeds
        ref = weakref.ref(self)
        self._atexit = lambda: (keeper := ref()) is not None and keeper.close(5.0)
        atexit.register(self._atexit)
        renew_when_forked(self)

    def _forked(self) -> None:
        """In a child forked from this process: the parent's writer did not come along, and
        a lock one of its threads held at the fork would stay held. The child writes with
        a writer of its own (started by its first update) through the store, which makes
        its own connection; what waited to be written in the parent waits here too (the
        parent writes it as well: a merge written twice changes nothing)."""
        self._write_lock = threading.Lock()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._writer = None
        self._writer_exited = False
        self._writer_closes = False
        self._in_flight = 0
        self._told_lost = 0
        self._idle = True
        self._flush_now = False
        self._failing = False
        for tracker in self._trackers.values():
            tracker._lock = threading.Lock()

    def load(self) -> None:
        """Reads every stored state; raises ``StoreUnavailable`` or ``StoreError``."""
        states = dict(self.store.load_all())
        with self._lock:
            self._states = states

    # --- registration --------------------------------------------------------------------

    def stored(self, job_id: str) -> JobState | None:
        with self._lock:
            self._fold_ran()
            return self._states.get(job_id)

    def registered(self, tracker: Tracker, made: Plan, replaced_schedule: str | None) -> None:
        """Takes `tracker` into use for its job, and writes its state as now planned."""
        job_id = tracker.job_id
        if replaced_schedule is not None:
            self._logger.info("job %r (%s): its schedule changed from %r to %r; its stored "
                              "state is replaced and its schedule starts afresh", job_id,
                              tracker.name, replaced_schedule, tracker.timing.text,
                              extra={"job_id": job_id, "job_name": tracker.name})
        nxt = tracker.next_run()  # an engine call: outside the lock
        with self._lock:
            self._trackers[job_id] = tracker
            old = self._states.get(job_id)
            if made.fresh or old is None:
                state = JobState(job_id, tracker.timing.text, paused=made.paused)
            else:
                state = old
            newest = made.newest_missed
            if made.dropped and not made.catch_up and newest is not None and (
                    state.last_tick is None or newest > state.last_tick):
                # Skipped ticks are handled: the next start does not weigh them again.
                state = replace(state, last_tick=newest)
            if made.done:
                state = replace(state, done=True)
            state = replace(state, next_tick=tracker.timing.tick_at(nxt) if nxt is not None
                            else state.next_tick)
            self._states[job_id] = state
            self._deleted.discard(job_id)
        if tracker.at_most_once:
            # Its runs record their starts in this row: it must be there before the first.
            self._write_now(state, replace_row=made.fresh)
        else:
            with self._lock:
                self._mark(state, made.fresh)

    def arm_catch_up(self, tracker: Tracker, ticks: tuple[float, ...],
                     claimed: dict[float, str] | None = None) -> bool:
        """Records the catch-up's newest tick as started (so that no other process runs it,
        and no later start runs it again); True when this process is to run the ticks (with
        claims, `claimed` has the text each was claimed under)."""
        if not self.begin(tracker, ticks[-1]):
            return False
        tracker.arm(ticks, claimed)
        return True

    # --- runs -----------------------------------------------------------------------------

    def begin(self, tracker: Tracker, tick: float) -> bool:
        try:
            won = self.store.begin(tracker.job_id, tracker.timing.text, tick,
                                   tracker.timing.window)
        except StoreError as error:
            self._logger.error("job %r (%s): its tick %s was not run: the start could not be "
                               "recorded in %s (%s)", tracker.job_id, tracker.name, tick,
                               self.store.where, error,
                               extra={"job_id": tracker.job_id, "job_name": tracker.name})
            return False
        if won:
            with self._lock:
                state = self._states.get(tracker.job_id)
                if state is not None and (state.started_tick or -math.inf) < tick:
                    self._states[tracker.job_id] = replace(state, started_tick=tick)
        else:
            self._logger.debug("job %r: tick %s was started before (here or in another "
                               "process); not run again", tracker.job_id, tick,
                               extra={"job_id": tracker.job_id, "job_name": tracker.name})
        return won

    def ended(self, tracker: Tracker, tick: float) -> None:
        """A run of `tick` ended (on a worker): noted for the writer, which folds it into
        the job's state. This is all a run costs beyond its wrapper: keep it short."""
        now = time.time()
        with self._lock:
            noted = self._ran.get(tracker.job_id)
            if noted is None or tick >= noted[1]:  # runs of one job may end out of order
                self._ran[tracker.job_id] = (tracker, tick, now)
            if self._idle:
                self._idle = False
                self._ensure_writer()
                self._cond.notify()

    def _fold_ran(self) -> None:
        """Folds the runs that ended into the states, and marks those for writing."""
        # Requires the lock.
        ran, self._ran = self._ran, {}
        for job_id, (tracker, tick, at) in ran.items():
            if self._trackers.get(job_id) is not tracker:
                continue  # the job was removed or registered again meanwhile
            state = self._states.get(job_id)
            if state is None:
                continue
            done = state.done or tracker.one_off
            if state.last_tick is None or tick >= state.last_tick:
                timing = tracker.timing
                following = tick + timing.period if isinstance(timing, GridTiming) else (
                    state.next_tick)
                state = JobState(job_id, state.schedule, tick, at, following, state.paused, done,
                                 state.started_tick)
            elif done != state.done:
                state = replace(state, done=done)
            self._states[job_id] = state
            self._dirty[job_id] = state

    # --- API calls ------------------------------------------------------------------------

    def paused(self, job_id: str, paused: bool) -> None:
        with self._lock:
            state = self._states.get(job_id)
            if state is None or job_id not in self._trackers:
                return
            state = replace(state, paused=paused)
            self._states[job_id] = state
        self._write_now(state)

    def rescheduled(self, job_id: str, timing: Timing, one_off: bool) -> None:
        """The job's schedule changed: its state starts afresh."""
        with self._lock:
            tracker = self._trackers.get(job_id)
        if tracker is None:
            return
        tracker.timing = timing
        tracker.one_off = one_off
        nxt = tracker.next_run()  # an engine call: outside the lock
        with self._lock:
            old = self._states.get(tracker.job_id)
            state = JobState(tracker.job_id, timing.text,
                             paused=old.paused if old is not None else False)
            if nxt is not None:
                state = replace(state, next_tick=timing.tick_at(nxt))
            self._states[tracker.job_id] = state
        self._write_now(state, replace_row=True)

    def removed(self, job_id: str) -> None:
        with self._lock:
            self._trackers.pop(job_id, None)
            self._states.pop(job_id, None)
            self._dirty.pop(job_id, None)
            self._replacing.discard(job_id)
            self._deleted.add(job_id)
            self._flush_now = True
            self._ensure_writer()
            self._cond.notify_all()

    def _write_now(self, state: JobState, replace_row: bool = False) -> None:
        """Writes `state` on this thread (an API call, not a run), in place of any update of
        the job still waiting for the writer; left to the writer when the store fails."""
        with self._write_lock:
            with self._lock:
                self._dirty.pop(state.job_id, None)
                if state.job_id in self._replacing:
                    self._replacing.discard(state.job_id)
                    replace_row = True
            try:
                self.store.save([state], replace=replace_row)
                return
            except StoreError as error:
                failure = error
        self._logger.warning("job %r: its state could not be written to %s (%s); the "
                             "scheduler retries in the background", state.job_id,
                             self.store.where, failure, extra={"job_id": state.job_id})
        with self._lock:
            if state.job_id in self._dirty:  # a newer update came meanwhile
                if replace_row:
                    self._replacing.add(state.job_id)
            else:
                self._mark(state, replace_row)

    # --- the writer -----------------------------------------------------------------------

    def _mark(self, state: JobState, replace_row: bool = False) -> None:
        # Requires the lock.
        self._dirty[state.job_id] = state
        if replace_row:
            self._replacing.add(state.job_id)
        self._idle = False
        self._ensure_writer()
        self._cond.notify_all()

    def _ensure_writer(self) -> None:
        # Requires the lock.
        if self._writer is None and not self._stopping:
            self._writer = threading.Thread(target=self._write_behind, name="vexmora-store",
                                            daemon=True)
            self._writer.start()

    def _write_behind(self) -> None:
        wait = self._flush_every
        try:
            while True:
                with self._lock:
                    while not self._pending() and not self._stopping:
                        self._idle = True
                        self._cond.wait()
                    self._idle = False
                    if not self._pending():
                        return  # stopping, nothing left
                    # Coalesce: what more comes within `wait` goes into the same write.
                    deadline = time.monotonic() + wait
                    while not self._stopping and not self._flush_now:
                        left = deadline - time.monotonic()
                        if left <= 0:
                            break
                        self._cond.wait(left)
                    self._flush_now = False
                    stopping = self._stopping
                if self._flush():
                    wait = self._flush_every
                elif stopping:
                    return  # the last try failed; close() has said what is left
                else:
                    wait = min(_RETRY_CAP, max(_RETRY_FIRST, wait * 2))
        finally:
            with self._lock:
                self._writer_exited = True
                close_store = self._writer_closes
            if close_store:
                self._close_store()

    def _flush(self) -> bool:
        """Writes what is dirty; False (and the states kept for the next try) on failure."""
        with self._write_lock:
            return self._flush_locked()

    def _flush_locked(self) -> bool:
        with self._lock:
            self._fold_ran()
            dirty, self._dirty = self._dirty, {}
            deleted, self._deleted = self._deleted, set()
            replacing, self._replacing = self._replacing, set()
            trackers = {job_id: self._trackers.get(job_id) for job_id in dirty}
            self._in_flight = len(dirty) + len(deleted)
        states = [self._with_next(state, trackers[state.job_id]) for state in dirty.values()]
        try:
            for job_id in deleted:
                self.store.delete(job_id)
            self.store.save([s for s in states if s.job_id in replacing], replace=True)
            self.store.save([s for s in states if s.job_id not in replacing])
        except StoreError as error:
            with self._lock:
                for state in states:
                    self._dirty.setdefault(state.job_id, state)  # a newer one may be waiting
                self._replacing |= replacing & dirty.keys()
                self._deleted |= deleted
                self._in_flight = 0
                pending = len(self._dirty) + len(self._deleted)
                told, self._failing = self._failing, True
            if not told:
                self._logger.warning("could not write job states to %s (%s); runs go on, "
                                     "and %d state(s) wait to be written", self.store.where,
                                     error, pending)
                self._dispatcher.store_status(False, error, pending, self.store.where)
            return False
        with self._lock:
            self._in_flight = 0
            told, self._failing = self._failing, False
            lost, self._told_lost = self._told_lost, 0
        if lost and not self._pending_now():
            self._logger.warning("the job states reported as not written to %s were written "
                                 "after all, after the scheduler stopped", self.store.where)
        if told:
            self._logger.warning("job states are written to %s again", self.store.where)
            self._dispatcher.store_status(True, None, 0, self.store.where)
        return True

    def _with_next(self, state: JobState, tracker: Tracker | None) -> JobState:
        if tracker is None or state.done or isinstance(tracker.timing, GridTiming):
            return state  # a grid's next tick is known without the engine
        try:
            nxt = tracker.next_run()
        except Exception:  # noqa: BLE001 - the next tick is informative; the state is not
            return state
        tick = tracker.timing.tick_at(nxt) if nxt is not None else None
        return replace(state, next_tick=tick) if tick is not None else state

    def _pending(self) -> bool:
        # Requires the lock.
        return bool(self._dirty or self._deleted or self._ran)

    def _pending_now(self) -> bool:
        with self._lock:
            return self._pending()

    def close(self, timeout: float) -> bool:
        """Writes what waits (at most `timeout` seconds), then stops the writer and closes
        the store; a writer still busy after `timeout` finishes its last write in the
        background and closes the store itself. True when every state was written: the
        states of a write still in progress count as not written (an ``ERROR`` record gives
        the count, unless `timeout` is 0: no wait was asked for)."""
        with self._lock:
            if self._stopping:
                return not self._pending()
            if self._pending():
                self._ensure_writer()  # a forked child may have none yet
            self._stopping = True
            self._cond.notify_all()
            writer = self._writer
        if writer is not None:
            writer.join(timeout)
        with self._lock:
            self._fold_ran()
            # A writer that is gone without saying so (its thread died) closes nothing.
            self._writer_closes = (writer is not None and writer.is_alive()
                                   and not self._writer_exited)
            left = len(self._dirty) + len(self._deleted)
            if self._writer_closes:
                left += self._in_flight
                if timeout > 0:
                    self._told_lost = left
        if left and timeout > 0:
            self._logger.error("%d job state(s) could not be written to %s before the "
                               "scheduler stopped%s", left, self.store.where,
                               "; the last write goes on in the background"
                               if self._writer_closes else "")
        elif left and not self._writer_closes:
            self._logger.warning("%d job state(s) could not be written to %s before the "
                                 "scheduler stopped", left, self.store.where)
        if not self._writer_closes:
            self._close_store()
        atexit.unregister(self._atexit)
        return left == 0

    def _close_store(self) -> None:
        try:
            self.store.close()
        except Exception:  # noqa: BLE001 - closing a broken connection may fail
            pass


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


__all__ = ["CatchUp", "CronTiming", "GridTiming", "OnceTiming", "Plan", "StateKeeper",
           "Tracker", "checked_catch_up", "grace_seconds", "plan"]
