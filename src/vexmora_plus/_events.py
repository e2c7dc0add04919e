"""What happened to jobs, told to listeners, and the log records of the same happenings.

The engine calls one function, installed once per scheduler, for every attempt of every
run and for the loop's own events; that function turns the engine's plain values into the
event objects below and hands them to the listeners whose ``events`` include the kind. It
runs on a worker, between a job's attempts, so it must never raise and must stay cheap: a
success with no listener registered returns after one comparison and one truth test.
"""

from __future__ import annotations

import inspect
import logging
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from datetime import datetime, timedelta, tzinfo
from typing import Any, Literal, TypeAlias, Union, get_args

from ._schedules import moment

JobEventKind: TypeAlias = Literal["success", "failure", "timeout", "coalesced", "missed",
                                 "removed"]
EventKind: TypeAlias = Literal[JobEventKind, "store"]
EVENT_KINDS: frozenset[str] = frozenset(get_args(JobEventKind)) | {"store"}
# What a listener added without `events` takes: every job event, and no store event.
JOB_EVENT_KINDS: frozenset[str] = frozenset(get_args(JobEventKind))


@dataclass(frozen=True, slots=True, kw_only=True)
class JobEvent:
    """Fields every event has. ``time`` is an aware datetime in the job's zone."""

    kind: EventKind
    job_id: str
    job_name: str
    time: datetime
    """When an attempt started (``success``, ``failure``); when the scheduler saw the
    event (``timeout``, ``coalesced``, ``missed``, ``removed``)."""
    scheduled: datetime | None
    """The tick concerned: the due time the run began for (``success``, ``failure``,
    ``timeout``; the moment of the request for a ``run_now()`` run), the tick skipped
    (``coalesced``), the first tick stepped over (``missed``); None for ``removed``."""


@dataclass(frozen=True, slots=True, kw_only=True)
class JobSucceeded(JobEvent):
    """An attempt returned (an ``async def`` job: its coroutine completed)."""

    kind: Literal["success"] = field(default="success", init=False)
    duration: timedelta
    attempt: int
    """1 for the first call of a run, 2 for its first retry, and so on."""


@dataclass(frozen=True, slots=True, kw_only=True)
class JobFailed(JobEvent):
    """An attempt raised; `will_retry` tells whether another attempt of the run follows."""

    kind: Literal["failure"] = field(default="failure", init=False)
    duration: timedelta
    attempt: int
    exception: BaseException
    will_retry: bool


@dataclass(frozen=True, slots=True, kw_only=True)
class JobTimedOut(JobEvent):
    """A run's ``timeout`` passed; the scheduler stopped waiting for it (it goes on). The
    timeout is the run's outcome: its late end is no event, only a ``DEBUG`` record."""

    kind: Literal["timeout"] = field(default="timeout", init=False)


CoalescedReason: TypeAlias = Literal["running", "queued"]


@dataclass(frozen=True, slots=True, kw_only=True)
class JobCoalesced(JobEvent):
    """A tick came while ``max_instances`` runs were in progress, and was skipped."""

    kind: Literal["coalesced"] = field(default="coalesced", init=False)
    reason: CoalescedReason
    """``"running"``: those runs were executing; ``"queued"``: some of them still waited for
    a free worker (every worker was busy)."""


@dataclass(frozen=True, slots=True, kw_only=True)
class JobMissed(JobEvent):
    """A run began so late that later ticks had come too (the process was suspended, or the
    machine too busy for the loop): it stood in for them, and they were skipped. ``count``
    ticks were, the first at ``scheduled``. A cron job's are counted up to 10,000 (up to
    1,000 of those that fell due while no process ran it, told at registration)."""

    kind: Literal["missed"] = field(default="missed", init=False)
    count: int


RemovedReason: TypeAlias = Literal["removed", "replaced", "finished"]


@dataclass(frozen=True, slots=True, kw_only=True)
class JobRemoved(JobEvent):
    """The job left the scheduler: ``remove()`` (``"removed"``), a registration under its id
    with ``replace=True`` (``"replaced"``), or the end of a one-off job's run
    (``"finished"``)."""

    kind: Literal["removed"] = field(default="removed", init=False)
    reason: RemovedReason


@dataclass(frozen=True, slots=True, kw_only=True)
class StoreStatus:
    """The state store stopped taking writes (`available` False: runs go on, the states
    wait and the writes are retried), or takes them again. Not about one job."""

    kind: Literal["store"] = field(default="store", init=False)
    time: datetime
    """When the write failed or succeeded again (local time)."""
    available: bool
    where: str
    """The store, as its messages name it."""
    error: BaseException | None
    pending: int
    """Job states waiting to be written."""


AnyJobEvent: TypeAlias = Union[JobSucceeded, JobFailed, JobTimedOut, JobCoalesced, JobMissed,
                               JobRemoved]
"""Any event about a job (all have ``job_id``); ``event.kind`` tells them apart."""

Event: TypeAlias = Union[AnyJobEvent, StoreStatus]
"""Any event; ``event.kind`` tells them apart for type checkers too."""

# Listeners return None: an ``async def`` function (its call returns a coroutine) is refused.
Listener: TypeAlias = Callable[[Event], None]
JobListener: TypeAlias = Callable[[AnyJobEvent], None]
StoreListener: TypeAlias = Callable[[StoreStatus], None]

# What a job is to the dispatcher: its user id, name, zone, and whether it is a one-off.
JobRef: TypeAlias = tuple[str, str, Union[tzinfo, None], bool]


def event_kinds(events: object) -> frozenset[str]:
    """The kinds a listener asked for: None (every job event), one kind, or an iterable of
    kinds."""
    if events is None:
        return JOB_EVENT_KINDS
    kinds = [events] if isinstance(events, str) else events
    if not isinstance(kinds, Iterable):
        raise TypeError(f"events must be an event kind, an iterable of them or None, not "
                        f"{type(events).__name__}")
    chosen = frozenset(kinds)
    unknown = sorted(str(kind) for kind in chosen - EVENT_KINDS)
    if unknown:
        raise ValueError(f"events: unknown kind(s) {', '.join(map(repr, unknown))} (expected "
                         f"{', '.join(sorted(EVENT_KINDS))})")
    if not chosen:
        raise ValueError("events must name at least one kind (None for all)")
    return chosen


def is_async(listener: object) -> bool:
    """Whether calling `listener` makes a coroutine: an ``async def`` function, a partial of
    one, or an object whose ``__call__`` is one."""
    return (inspect.iscoroutinefunction(listener)
            or inspect.iscoroutinefunction(getattr(listener, "__call__", None)))


class JobFields(logging.Filter):
    """Gives each record of the scheduler's logger the attributes ``job_id`` and
    ``job_name`` (None when it is about no job), so that a format naming them works for
    every record."""

    def filter(self, record: logging.LogRecord) -> bool:
        if not hasattr(record, "job_id"):
            record.job_id = None
        if not hasattr(record, "job_name"):
            record.job_name = None
        return True


_JOB_FIELDS = JobFields()


def add_job_fields(logger: logging.Logger) -> None:
    """Installs the filter on `logger`, once however many schedulers use it."""
    if not any(isinstance(found, JobFields) for found in logger.filters):
        logger.addFilter(_JOB_FIELDS)


class Dispatcher:
    """The scheduler's listeners, and the one function the engine calls."""

    def __init__(self, logger: logging.Logger,
                 lookup: Callable[[str], JobRef | None]) -> None:
        self._logger = logger
        self._lookup = lookup
        self._lock = threading.Lock()
        # Replaced as a whole on every change, so that workers read it without the lock.
        self._listeners: tuple[tuple[Callable[[Any], None], frozenset[str]], ...] = ()

    def add(self, listener: Callable[[Any], None], events: object) -> None:
        if not callable(listener):
            raise TypeError(f"listener must be callable, not {type(listener).__name__}")
        if is_async(listener):
            raise TypeError(f"listener {listener!r} is an async function: listeners are called "
                            "on the scheduler's workers and nothing would await it; add a "
                            "plain function (it may hand the event to your loop, e.g. with "
                            "loop.call_soon_threadsafe)")
        kinds = event_kinds(events)
        with self._lock:
            self._listeners = (*self._listeners, (listener, kinds))

    def remove(self, listener: Callable[..., object]) -> bool:
        with self._lock:
            for index, (found, _) in enumerate(self._listeners):
                if found == listener:
                    self._listeners = self._listeners[:index] + self._listeners[index + 1:]
                    return True
        return False

    def wants(self, kind: str) -> bool:
        """Whether some listener takes events of `kind`."""
        return any(kind in kinds for _, kinds in self._listeners)

    def engine_event(self, kind: str, engine_id: str, exception: BaseException | None,
                     started: float, duration: float, attempt: int, final: bool,
                     scheduled: float, count: int, extra_run: bool) -> None:
        """Called by the engine on a worker; never raises."""
        if kind == "success" and not self._listeners:
            return
        try:
            self._handle(kind, engine_id, exception, started, duration, attempt, final,
                         scheduled, count, extra_run)
        except BaseException:  # noqa: BLE001 - nothing may escape into the engine's worker
            self._logger.exception("vexmora_plus: could not handle a %s event", kind)

    def _handle(self, kind: str, engine_id: str, exception: BaseException | None,
                started: float, duration: float, attempt: int, final: bool,
                scheduled: float, count: int, extra_run: bool) -> None:
        ref = self._lookup(engine_id)
        job_id, name, shown_in, one_off = ref if ref is not None else (engine_id, "?", None,
                                                                        False)
        extra = {"job_id": job_id, "job_name": name}
        when = moment(started, shown_in)
        tick = moment(scheduled, shown_in)
        assert when is not None
        event: Event
        if kind == "late":
            # The run's outcome was its timeout, told already; this is no second outcome.
            self._logger.debug("job %r (%s): its run that timed out ended after %.3fs%s",
                               job_id, name, duration,
                               "" if exception is None else
                               f", raising {type(exception).__name__}: {exception}",
                               extra=extra)
            if one_off and final:
                self._finished(job_id, name, shown_in)
            return
        if kind == "success":
            event = JobSucceeded(job_id=job_id, job_name=name, time=when, scheduled=tick,
                                 duration=timedelta(seconds=duration), attempt=attempt + 1)
        elif kind == "failure":
            assert exception is not None
            retry = not final
            self._logger.log(
                logging.WARNING if retry else logging.ERROR,
                "job %r (%s) failed on attempt %d%s", job_id, name, attempt + 1,
                "; it will be retried" if retry else "",
                exc_info=(type(exception), exception, exception.__traceback__), extra=extra)
            event = JobFailed(job_id=job_id, job_name=name, time=when, scheduled=tick,
                              duration=timedelta(seconds=duration), attempt=attempt + 1,
                              exception=exception, will_retry=retry)
        elif kind == "timeout":
            self._logger.warning("job %r (%s) timed out; the scheduler no longer waits for "
                                 "that run", job_id, name, extra=extra)
            event = JobTimedOut(job_id=job_id, job_name=name, time=when, scheduled=tick)
        elif kind == "coalesced":
            # `count`: the job's runs in progress that still wait for a worker.
            if count:
                self._logger.info("job %r (%s) skipped a tick: its previous run%s still wait%s "
                                  "for a free worker (all workers are busy)", job_id, name,
                                  "s" if count > 1 else "", "" if count > 1 else "s",
                                  extra=extra)
            else:
                self._logger.info("job %r (%s) skipped a tick: max_instances runs are in "
                                  "progress", job_id, name, extra=extra)
            event = JobCoalesced(job_id=job_id, job_name=name, time=when, scheduled=tick,
                                 reason="queued" if count else "running")
        elif kind == "missed":
            self._logger.warning("job %r (%s) missed %d tick%s from %s: its run began too late "
                                 "for them", job_id, name, count, "" if count == 1 else "s",
                                 tick, extra=extra)
            event = JobMissed(job_id=job_id, job_name=name, time=when, scheduled=tick,
                              count=count)
        else:
            return
        self.emit(event)
        # A one-off job leaves with the end of its own run; a run_now() run before it leaves
        # the job registered, its run still to come.
        if one_off and final and not extra_run and kind in ("success", "failure"):
            self._finished(job_id, name, shown_in)

    def _finished(self, job_id: str, name: str, shown_in: tzinfo | None) -> None:
        ended = moment(time.time(), shown_in)
        assert ended is not None
        self.emit(JobRemoved(job_id=job_id, job_name=name, time=ended, scheduled=None,
                             reason="finished"))

    def removed(self, job_id: str, name: str, shown_in: tzinfo | None,
                reason: RemovedReason, at: float) -> None:
        """A removal through the API, told on the thread that made it."""
        if self._listeners:
            when = moment(at, shown_in)
            assert when is not None
            self.emit(JobRemoved(job_id=job_id, job_name=name, time=when, scheduled=None,
                                 reason=reason))

    def missed_while_down(self, job_id: str, name: str, shown_in: tzinfo | None,
                          first: float, count: int, policy: str) -> None:
        """Ticks that fell due while no process ran the job, and were not made up."""
        when = moment(time.time(), shown_in)
        tick = moment(first, shown_in)
        assert when is not None
        self._logger.warning("job %r (%s) missed %d tick%s from %s while it was not "
                             "scheduled (catch_up=%r)", job_id, name, count,
                             "" if count == 1 else "s", tick, policy,
                             extra={"job_id": job_id, "job_name": name})
        self.emit(JobMissed(job_id=job_id, job_name=name, time=when, scheduled=tick,
                            count=count))

    def store_status(self, available: bool, error: BaseException | None, pending: int,
                     where: str) -> None:
        if self._listeners:
            when = moment(time.time(), None)
            assert when is not None
            self.emit(StoreStatus(time=when, available=available, where=where, error=error,
                                  pending=pending))

    def emit(self, event: Event) -> None:
        for listener, kinds in self._listeners:
            if event.kind not in kinds:
                continue
            try:
                listener(event)
            except Exception:
                if isinstance(event, StoreStatus):
                    self._logger.exception("listener %r raised on a store event", listener)
                    continue
                self._logger.exception(
                    "listener %r raised on the %s event of job %r (%s)", listener, event.kind,
                    event.job_id, event.job_name,
                    extra={"job_id": event.job_id, "job_name": event.job_name})
