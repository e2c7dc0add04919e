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

The parts live apart: the catch-up plan and the timings in `_catch_up`, the rows' merge rules
in `_state_rows`, the writer thread and its retry in `_state_writer`, the run's wrappers and
the recorded start in `_recorded_start`. This module is the keeper that joins them: what a
registration, an API call or a recorded start does to the states.
"""

from __future__ import annotations

from dataclasses import replace

from . import _state_rows
from ._catch_up import (CatchUp, CronTiming, GridTiming, OnceTiming, Plan, Timing,
                        checked_catch_up, grace_seconds, plan)
from ._recorded_start import Tracker, record_start
from ._state_writer import StateWriter
from ._store import JobState


class StateKeeper(StateWriter):
    """One scheduler's store: the states loaded at start, and a writer thread for updates."""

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
            state = _state_rows.planned(self._states.get(job_id), job_id, tracker.timing, made,
                                        nxt)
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
        won = record_start(self.store, self._logger, tracker, tick)
        if won:
            with self._lock:
                state = self._states.get(tracker.job_id)
                if state is not None:
                    self._states[tracker.job_id] = _state_rows.started(state, tick)
        return won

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
            state = _state_rows.afresh(self._states.get(tracker.job_id), tracker.job_id, timing,
                                       nxt)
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


__all__ = ["CatchUp", "CronTiming", "GridTiming", "OnceTiming", "Plan", "StateKeeper",
           "Timing", "Tracker", "checked_catch_up", "grace_seconds", "plan"]
