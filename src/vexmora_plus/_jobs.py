"""Jobs as the user sees them: ids of their choosing, handles, and snapshots of their state.

The engine knows a job by a random id of its own. The table here maps the user's ids onto
those, under one lock, because registrations come from any thread, jobs included. The engine
also drops jobs by itself (a one-off job after its run), so an entry whose engine job is gone
is treated as absent and dropped whenever it is met.
"""

from __future__ import annotations

import collections
import logging
import threading
from collections.abc import Callable
import time
from dataclasses import dataclass
from datetime import datetime, tzinfo
from typing import overload

from . import _engine, _schedules
from ._claims import TickSource
from ._events import Dispatcher, JobRef, RemovedReason
from ._schedules import Interval, Zone, moment
from ._catch_up import CronTiming, GridTiming, OnceTiming, Timing
from ._state import StateKeeper

# Registrations the engine no longer holds, kept a while so that the events of their last
# runs (a removed job's run finishes) still carry the user's id and name.
_GONE_KEPT = 1024


@dataclass(frozen=True, slots=True)
class JobInfo:
    """A snapshot of one job, taken when ``Job.info()`` was called.

    Times are aware datetimes shown in the job's zone: a cron job's ``tz``, otherwise the
    scheduler's ``timezone`` (the local zone when that is None).
    """

    id: str
    name: str
    schedule: str
    """As the engine reads it: ``"every 300s"``, ``"every 500ms"``,
    ``"cron 0 9 * * 1-5 (Europe/Berlin)"``, ``"once at 1767225600"``."""
    next_run: datetime | None
    """When the job is next due; None while it is paused, once a one-off job's run has begun,
    and for a cron expression that matches no date."""
    last_run: datetime | None
    """When the last run ended, to the microsecond; None before the first."""
    run_count: int
    """Runs that ended in success."""
    error_count: int
    """Runs that failed every attempt, and runs that timed out."""
    coalesced_count: int
    """Ticks skipped because ``max_instances`` runs were already in progress."""
    timeout_count: int
    """Runs whose ``timeout`` passed."""
    missed_count: int
    """Ticks stepped over because a run began too late for them (the process was suspended,
    or the machine too busy): the late run stood in for them. Ticks that came before this
    process's loop started (a worker forked long after the registration) are not counted."""
    running: int
    """Runs in progress that have not timed out."""
    overdue: int
    """Runs that timed out and still execute (the scheduler stopped waiting for them; a
    waiting ``shutdown()`` still waits for them)."""
    paused: bool
    last_error: str | None
    """The last failure, as ``"ValueError: bad input"``; None after a success."""


class _Entry:
    """One registration. Compared by identity: an id registered again is a new entry. The
    zone and the kind of schedule change with ``reschedule()``."""

    __slots__ = ("engine_id", "name", "shown_in", "one_off", "ticks")

    def __init__(self, engine_id: str, name: str, shown_in: tzinfo | None, one_off: bool,
                 ticks: TickSource | None) -> None:
        self.engine_id = engine_id
        self.name = name
        self.shown_in = shown_in
        self.one_off = one_off
        self.ticks = ticks  # the claim ticks of a job registered with once=True


class JobTable:
    """The user's ids of one scheduler's jobs, and the engine calls made on their behalf."""

    def __init__(self, engine: _engine.Engine, logger: logging.Logger,
                 zone: tzinfo | None) -> None:
        self._engine = engine
        self._logger = logger
        self._zone = zone
        self._lock = threading.Lock()
        self._entries: dict[str, _Entry] = {}
        # Engine id -> (user id, entry), read by workers without the lock (one dict lookup).
        self._by_engine: dict[str, tuple[str, _Entry]] = {}
        self._gone: collections.OrderedDict[str, tuple[str, _Entry]] = (
            collections.OrderedDict())
        self.dispatcher = Dispatcher(logger, self.lookup)
        self.keeper: StateKeeper | None = None  # set once, before any registration
        self.shut_down = False  # set once, by the scheduler's shutdown

    def check_open(self) -> None:
        """Raises RuntimeError once the scheduler is shut down: a job registered, paused or
        rescheduled then would never run, and saying nothing would hide that."""
        if self.shut_down:
            raise RuntimeError("the scheduler is shut down")

    def gone(self, job_id: str, name: str, shown_in: tzinfo | None) -> Job:
        """A handle on a one-off job that ran before this process started: never in the
        engine, so its info() is None."""
        return Job(self, job_id, _Entry("", name, shown_in, True, None))

    def next_run_at(self, job: Job) -> Callable[[], float | None]:
        """Reads the job's next due time (Unix seconds) from the engine."""
        engine_id = job._entry.engine_id

        def next_run() -> float | None:
            found = self._engine.info(engine_id)
            return None if found is None else found[2]

        return next_run

    def lookup(self, engine_id: str) -> JobRef | None:
        found = self._by_engine.get(engine_id) or self._gone.get(engine_id)
        if found is None:
            return None
        job_id, entry = found
        return job_id, entry.name, entry.shown_in, entry.one_off

    def register(self, job_id: str | None, replace: bool, name: str, shown_in: tzinfo | None,
                 add: Callable[[], str], *, one_off: bool = False,
                 ticks: TickSource | None = None) -> Job:
        """Adds a job through `add` (which returns its engine id) under `job_id`."""
        with self._lock:
            old = self._entries.get(job_id) if job_id is not None else None
            if old is not None and self._engine.info(old.engine_id) is None:
                old = None
            if old is not None and not replace:
                raise ValueError(f"id: a job with id {job_id!r} already exists; pass "
                                 "replace=True to replace it")
            # Added before the old one goes, so that a registration the engine refuses
            # leaves the old job in place.
            engine_id = add()
            replaced = old is not None and self._engine.remove(old.engine_id)
            key = engine_id if job_id is None else job_id
            entry = _Entry(engine_id, name, shown_in, one_off, ticks)
            if old is not None:
                self._drop_engine_id(old.engine_id)
            self._entries.pop(key, None)  # a replacement lists as the newest registration
            self._entries[key] = entry
            self._by_engine[engine_id] = (key, entry)
        self._logger.debug("%s job %r (%s)", "replaced" if old is not None else "added", key, name,
                           extra={"job_id": key, "job_name": name})
        if replaced and old is not None:
            self.dispatcher.removed(key, old.name, old.shown_in, "replaced", time.time())
        return Job(self, key, entry)

    def _drop_engine_id(self, engine_id: str) -> None:
        # Requires the lock.
        found = self._by_engine.pop(engine_id, None)
        if found is not None:
            self._gone[engine_id] = found
            while len(self._gone) > _GONE_KEPT:
                self._gone.popitem(last=False)

    def get(self, job_id: str) -> Job | None:
        with self._lock:
            entry = self._entries.get(job_id)
        if entry is None or self._engine.info(entry.engine_id) is None:
            if entry is not None:
                self._forget(job_id, entry)
            return None
        return Job(self, job_id, entry)

    def jobs(self) -> list[Job]:
        with self._lock:
            entries = list(self._entries.items())
        present = set(self._engine.ids())
        found = []
        for job_id, entry in entries:
            if entry.engine_id in present:
                found.append(Job(self, job_id, entry))
            else:
                self._forget(job_id, entry)
        return found

    def _forget(self, job_id: str, entry: _Entry) -> None:
        # Only this very registration: the id may have been registered again meanwhile.
        with self._lock:
            if self._entries.get(job_id) is entry:
                del self._entries[job_id]
            self._drop_engine_id(entry.engine_id)

    def remove(self, job_id: str, entry: _Entry) -> bool:
        removed = self._engine.remove(entry.engine_id)
        self._forget(job_id, entry)
        if removed:
            if self.keeper is not None:
                self.keeper.removed(job_id)
            self._logger.debug("removed job %r", job_id,
                               extra={"job_id": job_id, "job_name": entry.name})
            self.dispatcher.removed(job_id, entry.name, entry.shown_in, "removed", time.time())
        return removed

    def running(self) -> list[tuple[Job, int, int]]:
        """Jobs with runs in progress: how many, and how many of those timed out."""
        found = []
        for job in self.jobs():
            info = job.info()
            if info is not None and (info.running or info.overdue):
                found.append((job, info.running, info.overdue))
        return found

    def _act(self, act: Callable[[str], bool], job_id: str, entry: _Entry, done: str) -> bool:
        """One engine call on the job, logged when it took effect."""
        took = act(entry.engine_id)
        if took:
            self._logger.debug(done, job_id, extra={"job_id": job_id, "job_name": entry.name})
        return took

    def run_now(self, job_id: str, entry: _Entry) -> bool:
        self.check_open()
        return self._act(self._engine.run_now, job_id, entry, "job %r to run now")

    def reschedule(self, job_id: str, entry: _Entry, every: object, cron: object,
                   tz: object, at: object) -> bool:
        self.check_open()
        given = [kind for kind, value in (("every", every), ("cron", cron), ("at", at))
                 if value is not None]
        if len(given) != 1:
            raise TypeError("reschedule() takes exactly one of every=, cron= or at=")
        if tz is not None and cron is None:
            raise TypeError("reschedule(): tz= goes with cron= only")
        shown_in: tzinfo | None
        if every is not None:
            period = _schedules.interval_seconds(every)
            shown_in, one_off = self._zone, False
            timing: Callable[[], Timing] = lambda: GridTiming(period, time.time() + period)
            done = self._engine.reschedule_period(entry.engine_id, period)
            if done and entry.ticks is not None:
                entry.ticks.every(period, None)
        elif cron is not None:
            if not isinstance(cron, str):
                raise TypeError(f"cron must be str, not {type(cron).__name__}")
            numeric = _schedules.cron_numeric(cron)
            zone = self._zone if tz is None else _schedules.zone(tz, "tz")
            shown_in, one_off = zone, False
            zone_key = _schedules.zone_name(zone)
            timing = lambda: CronTiming(numeric, zone, zone_key)
            done = _schedules.engine_cron(
                cron, numeric,
                lambda text: self._engine.reschedule_cron(entry.engine_id, text, zone_key))
            if done and entry.ticks is not None:
                entry.ticks.cron(numeric, zone)
        else:
            if not isinstance(at, datetime):
                raise TypeError(f"at must be a datetime, not {type(at).__name__}")
            when = _schedules.timestamp(at, self._zone)
            shown_in, one_off = (at.tzinfo if at.tzinfo is not None else self._zone), True
            timing = lambda: OnceTiming(when)
            done = self._engine.reschedule_once(entry.engine_id, when)
            if done and entry.ticks is not None:
                entry.ticks.at(when)
        if done:
            entry.shown_in, entry.one_off = shown_in, one_off
            self._logger.debug("rescheduled job %r (%s)", job_id, given[0],
                               extra={"job_id": job_id, "job_name": entry.name})
            if self.keeper is not None:
                self.keeper.rescheduled(job_id, timing(), one_off)
        return done

    def pause(self, job_id: str, entry: _Entry) -> bool:
        self.check_open()
        took = self._act(self._engine.pause, job_id, entry, "paused job %r")
        if took and self.keeper is not None:
            self.keeper.paused(job_id, True)
        return took

    def resume(self, job_id: str, entry: _Entry) -> bool:
        self.check_open()
        took = self._act(self._engine.resume, job_id, entry, "resumed job %r")
        if took and self.keeper is not None:
            self.keeper.paused(job_id, False)
        return took

    def info(self, job_id: str, entry: _Entry) -> JobInfo | None:
        found = self._engine.info(entry.engine_id)
        if found is None:
            self._forget(job_id, entry)
            return None
        (name, schedule, next_run_at, last_run_at, run_count, error_count, coalesced_count,
         timeout_count, missed_count, running, overdue, paused, last_error) = found
        return JobInfo(
            id=job_id,
            name=name,
            schedule=schedule,
            next_run=None if paused else moment(next_run_at, entry.shown_in),
            last_run=moment(last_run_at, entry.shown_in),
            run_count=run_count,
            error_count=error_count,
            coalesced_count=coalesced_count,
            timeout_count=timeout_count,
            missed_count=missed_count,
            running=running,
            overdue=overdue,
            paused=paused,
            last_error=last_error,
        )


class Job:
    """A handle on one registered job.

    A handle stays usable after its job is gone (removed, replaced under the same id, or a
    one-off job that has run): then ``info()`` returns None and ``pause()``, ``resume()``
    and ``remove()`` return False. Handles of the same registration compare equal. After
    the scheduler's ``shutdown()``, ``pause()``, ``resume()``, ``run_now()`` and
    ``reschedule()`` raise RuntimeError: the job runs no more.
    """

    __slots__ = ("_table", "_id", "_entry")

    def __init__(self, table: JobTable, job_id: str, entry: _Entry) -> None:
        self._table = table
        self._id = job_id
        self._entry = entry

    @property
    def id(self) -> str:
        """The id given with ``id=``, or else the engine's (a random UUID text)."""
        return self._id

    @property
    def name(self) -> str:
        return self._entry.name

    def pause(self) -> bool:
        """Stops the job's runs until ``resume()``; a run in progress goes on.

        False when the job no longer exists, or is a one-off job whose run has begun.
        """
        return self._table.pause(self._id, self._entry)

    def resume(self) -> bool:
        """Lets a paused job run again, from the first tick of its schedule after now.

        Ticks that fell due while it was paused are not made up. False when the job no
        longer exists, or is a one-off job whose run has begun.
        """
        return self._table.resume(self._id, self._entry)

    def remove(self) -> bool:
        """Unregisters the job; a run in progress finishes. False when it was already gone."""
        return self._table.remove(self._id, self._entry)

    def run_now(self) -> bool:
        """Starts one extra run at once (within ``max_instances``); the schedule goes on as
        before. False when the job is gone or paused, or is a one-off job whose run began."""
        return self._table.run_now(self._id, self._entry)

    @overload
    def reschedule(self, *, every: Interval) -> bool: ...

    @overload
    def reschedule(self, *, cron: str, tz: Zone | None = None) -> bool: ...

    @overload
    def reschedule(self, *, at: datetime) -> bool: ...

    def reschedule(self, *, every: Interval | None = None, cron: str | None = None,
                   tz: Zone | None = None, at: datetime | None = None) -> bool:
        """Gives the job a new schedule; its id, options and counters stay.

        Exactly one of: ``every=`` (as in ``Scheduler.every()``; the first run one interval
        from now), ``cron=`` with an optional ``tz=`` (default: the scheduler's zone), or
        ``at=`` (the job becomes a one-off job, which leaves after that run). A one-off job
        given ``every=`` or ``cron=`` stays. Returns False when the job is gone; a schedule
        that makes no sense raises as registration would, and changes nothing.
        """
        return self._table.reschedule(self._id, self._entry, every, cron, tz, at)

    def info(self) -> JobInfo | None:
        """A snapshot of the job's state, or None when it no longer exists."""
        return self._table.info(self._id, self._entry)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Job):
            return NotImplemented
        return self._table is other._table and self._entry.engine_id == other._entry.engine_id

    def __hash__(self) -> int:
        return hash(self._entry.engine_id)

    def __repr__(self) -> str:
        return f"<Job id={self._id!r} name={self._entry.name!r}>"
