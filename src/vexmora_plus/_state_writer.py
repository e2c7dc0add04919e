"""The writer: the thread that keeps the store up to date with this process's job states.

Runs that end are noted (`ended()`, the one call a run makes here) and folded into their
rows by the writer, which writes the newest row of each job at most `flush_every` after the
update and retries, backing off, while the store fails (telling listeners once when writes
fail and once when they succeed again). API calls write at once (`_write_now()`), in order
with the writer's writes. `close()` writes what waits within a bound and closes the store.
The keeper's own rules (registration, pause, removal) build on this class; the threads and
locks are apart here so that their order can be checked in one place.
"""

from __future__ import annotations

import atexit
import logging
import threading
import time
import weakref

from . import _state_rows
from ._events import Dispatcher
from ._recorded_start import Tracker
from ._store import JobState, Store, StoreError, renew_when_forked

# A writer that failed waits this long before it tries again, doubling up to the cap.
_RETRY_FIRST = 0.5
_RETRY_CAP = 10.0


class StateWriter:
    """One scheduler's store, the states this process knows, and a writer thread for them."""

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
            state = _state_rows.ran(state, tracker.timing, tracker.one_off, tick, at)
            self._states[job_id] = state
            self._dirty[job_id] = state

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
        states = [_state_rows.with_next(state, trackers[state.job_id]) for state in dirty.values()]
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


__all__ = ["StateWriter"]
