"""The Scheduler: registration in Python's terms, on the native engine.

The public class and its API; it delegates the wrapping of a job's function to
`_registration`, the store's opening and closing to `_store_keeping` and run()'s signals
to `_signals`."""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import math
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from datetime import datetime, timedelta, tzinfo
from types import TracebackType
from typing import Any, Literal, Union, overload

from . import _engine, _schedules
from ._catch_up import CatchUp, CronTiming, GridTiming, OnceTiming
from ._claims import Claims
from ._events import (EventKind, JobEventKind, JobListener, Listener, StoreListener,
                      add_job_fields)
from ._jobs import Job, JobTable
from ._registration import SLICE, F, Registrar, register_or_decorate
from ._schedules import FirstRun, Interval, Zone
from ._signals import noted_signals, signal_name
from ._state import StateKeeper
from ._store import Store
from ._store_keeping import StoreCloser, open_store

Jitter = Union[timedelta, float]
Grace = Union[timedelta, float]


class Scheduler:
    """Runs functions on intervals, cron expressions and single dates, in this process.

    Creating a scheduler starts nothing: register jobs, then call ``start()`` (returns at
    once; the loop runs on a thread named ``vexmora``) or ``run()`` (blocks until
    ``shutdown()``). Used as a context manager, it is shut down (waiting for runs in
    progress, at most `shutdown_timeout` seconds; None, the default: as long as they take)
    when the block ends; the block must still start it.

    `timezone` (a ``ZoneInfo``, an IANA name or a fixed offset such as ``datetime.timezone.utc``)
    is the zone of cron expressions without a ``tz`` of their own and of naive datetimes, and
    the zone that ``JobInfo`` times are shown in. None, the default, is the process's local
    zone (``TZ``, else the system's).
    `logger` receives the scheduler's records: failed runs (``ERROR``, with the traceback;
    ``WARNING`` when a retry follows), timeouts (``WARNING``), skipped ticks (``INFO``) and
    its own doings (``DEBUG``); every record of that logger has ``job_id`` and ``job_name``
    attributes (None when it is about no job: a filter on the logger sets them). The
    default is ``logging.getLogger("vexmora")``.

    `claims` (a ``vexmora_once.Claims``, e.g. ``RedisClaims``) makes every job run each of
    its ticks in one process only, of all processes that schedule it with the same claims;
    a job's ``once=False`` opts it out, and without `claims` ``once=True`` is an error.

    `store` (``SQLiteStore``, ``PostgresStore``, ``RedisStore``) keeps each job's state
    across restarts: every job then needs an ``id``, and a job registered under an id with
    a stored state continues from it (its grid, its pause, a one-off job's end), with missed
    ticks made up as its ``catch_up`` says. The states are read here: a store that cannot be
    reached within its time limit raises ``StoreUnavailable`` (a ``StoreError``), unless
    `store_required` is False, when the scheduler logs a warning and runs without a store.
    The guide's page on state across restarts (docs/state.md) tells the guarantees.
    """

    def __init__(self, max_workers: int = 4, *, timezone: Zone | None = None,
                 logger: logging.Logger | None = None, claims: Claims | None = None,
                 store: Store | None = None, store_required: bool = True,
                 shutdown_timeout: float | None = None) -> None:
        if isinstance(max_workers, bool) or not isinstance(max_workers, int):
            raise TypeError(f"max_workers must be an int, not {type(max_workers).__name__}")
        if max_workers < 1:
            raise ValueError(f"max_workers must be at least 1, got {max_workers}")
        if logger is not None and not isinstance(logger, logging.Logger):
            raise TypeError(f"logger must be a logging.Logger or None, not "
                            f"{type(logger).__name__}")
        self._zone = None if timezone is None else _schedules.zone(timezone, "timezone")
        self._shutdown_timeout = _wait_limit(shutdown_timeout, "shutdown_timeout")
        self._logger = logger if logger is not None else logging.getLogger("vexmora")
        add_job_fields(self._logger)
        if claims is not None and not callable(getattr(claims, "claim", None)):
            raise TypeError(f"claims must have a claim(job, tick, ttl) method, not "
                            f"{type(claims).__name__}")
        self._engine = _engine.Engine(max_workers)
        self._engine.name_python_threads()
        self._table = JobTable(self._engine, self._logger, self._zone)
        # Installed for good: with it the engine prints no failure, the logger gets them all.
        # Failures and the loop's events always come (they are logged); successes only while
        # a listener takes them, so that a run that succeeds makes no extra Python call.
        self._engine.set_listener(self._table.dispatcher.engine_event, False)
        self._shut_down = False
        self._stopped = threading.Event()
        self._keeper: StateKeeper | None = None
        if store is not None:
            self._keeper = open_store(store, store_required, self._logger,
                                      self._table.dispatcher)
            self._table.keeper = self._keeper
        self._registrar = Registrar(self._table, self._logger, claims, self._keeper,
                                    store_given=store is not None)
        self._store_closer = StoreCloser(self._keeper, self._engine)

    @property
    def timezone(self) -> tzinfo | None:
        """The default zone; None for the process's local zone."""
        return self._zone

    @property
    def logger(self) -> logging.Logger:
        return self._logger

    # --- Registration ---------------------------------------------------------------------

    @overload
    def every(self, interval: Interval, func: None = None, /, *,
              args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
              id: str | None = None, name: str | None = None,
              first_run: FirstRun | None = None, max_retries: int = 0,
              retry_backoff: float = 0.5, timeout: float | None = None,
              max_instances: int = 1, replace: bool = False, once: bool | None = None,
              start: datetime | None = None, end: datetime | None = None,
              jitter: Jitter | None = None, catch_up: CatchUp | None = None,
              grace: Grace | None = None, at_most_once: bool = False) -> Callable[[F], F]: ...

    @overload
    def every(self, interval: Interval, func: Callable[..., object], /, *,
              args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
              id: str | None = None, name: str | None = None,
              first_run: FirstRun | None = None, max_retries: int = 0,
              retry_backoff: float = 0.5, timeout: float | None = None,
              max_instances: int = 1, replace: bool = False, once: bool | None = None,
              start: datetime | None = None, end: datetime | None = None,
              jitter: Jitter | None = None, catch_up: CatchUp | None = None,
              grace: Grace | None = None, at_most_once: bool = False) -> Job: ...

    def every(self, interval: Interval, func: Callable[..., object] | None = None, /, *,
              args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
              id: str | None = None, name: str | None = None,
              first_run: FirstRun | None = None, max_retries: int = 0,
              retry_backoff: float = 0.5, timeout: float | None = None,
              max_instances: int = 1, replace: bool = False, once: bool | None = None,
              start: datetime | None = None, end: datetime | None = None,
              jitter: Jitter | None = None, catch_up: CatchUp | None = None,
              grace: Grace | None = None, at_most_once: bool = False) -> Job | Callable[[F], F]:
        """Runs `func` every `interval`, on a fixed grid.

        `interval` is a timedelta, a number of seconds (fractions allowed), or text: a
        whole count and a unit, ``"10s"``, ``"5m"``, ``"1h"``, ``"2d"``. The first run is
        one interval after registration, at once with ``first_run="now"``, or at a
        datetime (naive: in the scheduler's zone); later runs follow on the grid
        first run + n × interval, and ticks missed while the loop was behind are skipped.

        `start` and `end` (datetimes; naive: in the scheduler's zone) bound the ticks: none
        before `start` (the grid then starts there), none after `end` (the job then ends
        and leaves the scheduler). `jitter` (a timedelta or seconds) delays each tick by a
        random part of it, to spread many processes' runs; the grid itself stays put.

        With `func`, registers it and returns its ``Job``; without, returns a decorator that
        registers the function it is applied to and returns that function unchanged.
        `args` and `kwargs` are checked against the function's signature (TypeError), and
        every registration raises RuntimeError after ``shutdown()``.
        With a scheduler's ``store``, the job continues from its stored state (its grid,
        its pause). `catch_up` says what becomes of ticks that fell due while no process
        ran it: ``"once"`` (the default) makes them up with one run at start, ``"skip"``
        drops them (a ``missed`` event), ``"all"`` runs each, oldest first, at most 100
        (with claims, ``vexmora_once.current_tick()`` in each call names the tick it makes
        up); ticks older than `grace` (a timedelta or seconds; None, the default: any age) are
        missed. `at_most_once` records each tick in the store before its call: no tick runs
        twice, across crashes and processes, and a tick recorded but not finished counts as
        run. docs/state.md tells the guarantees.
        """
        period = _schedules.interval_seconds(interval)
        _schedules.first_in(first_run, self._zone)  # checked now; computed when registering
        not_before, not_after, spread = _schedules.bounds(start, end, jitter, self._zone)
        checked, options = self._registrar.checked(args, kwargs, id, name, max_retries, retry_backoff,
                                         timeout, max_instances, once, catch_up, grace,
                                         at_most_once)

        def register(function: Callable[..., object]) -> Job:
            if self._table.shut_down:
                self._table.check_open()
            first = _schedules.first_in(first_run, self._zone)
            now = time.time()
            timing = GridTiming(period, now + (period if first is None else first))
            stored = self._registrar.plan(options, timing, now, first)
            if stored is not None:
                first = stored[1].first_in
                timing.anchor = now + (period if first is None else first)
            ticks = self._registrar.ticks(once)
            if ticks is not None:
                ticks.every(period, first)
            tracker = self._registrar.tracker(options, timing, one_off=False)
            callback, job_name, _, engine_options = checked(function, ticks, tracker)
            job = self._registrar.registered(options, replace, job_name, self._zone, lambda: (
                self._engine.add_period(
                    callback, period, first, start=not_before, end=not_after, jitter=spread,
                    **engine_options)), ticks, tracker, stored, one_off=False)
            if tracker is not None and stored is not None and stored[1].fresh and not spread:
                # A new grid is the engine's, to the nanosecond; a continued one stays the
                # stored grid.
                due = tracker.next_run()
                if due is not None:
                    timing.anchor = due
            return job

        return register_or_decorate(func, register)

    @overload
    def cron(self, expression: str, func: None = None, /, *, tz: Zone | None = None,
             args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
             id: str | None = None, name: str | None = None, max_retries: int = 0,
             retry_backoff: float = 0.5, timeout: float | None = None,
             max_instances: int = 1, replace: bool = False, once: bool | None = None,
              start: datetime | None = None, end: datetime | None = None,
              jitter: Jitter | None = None, catch_up: CatchUp | None = None,
              grace: Grace | None = None, at_most_once: bool = False) -> Callable[[F], F]: ...

    @overload
    def cron(self, expression: str, func: Callable[..., object], /, *, tz: Zone | None = None,
             args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
             id: str | None = None, name: str | None = None, max_retries: int = 0,
             retry_backoff: float = 0.5, timeout: float | None = None,
             max_instances: int = 1, replace: bool = False, once: bool | None = None,
              start: datetime | None = None, end: datetime | None = None,
              jitter: Jitter | None = None, catch_up: CatchUp | None = None,
              grace: Grace | None = None, at_most_once: bool = False) -> Job: ...

    def cron(self, expression: str, func: Callable[..., object] | None = None, /, *,
             tz: Zone | None = None,
             args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
             id: str | None = None, name: str | None = None, max_retries: int = 0,
             retry_backoff: float = 0.5, timeout: float | None = None,
             max_instances: int = 1, replace: bool = False, once: bool | None = None,
              start: datetime | None = None, end: datetime | None = None,
              jitter: Jitter | None = None, catch_up: CatchUp | None = None,
              grace: Grace | None = None, at_most_once: bool = False) -> Job | Callable[[F], F]:
        """Runs `func` at the minutes a five-field cron expression matches.

        Fields are minute, hour, day of month, month, day of week, read in `tz` (a
        ``ZoneInfo``, an IANA name or a ``datetime.timezone``), by default in the scheduler's zone. Besides numbers,
        ``*``, ranges, steps and lists, months and weekdays may be named (``JAN``,
        ``MON-FRI``, any case), and the whole expression may be a shorthand: ``@hourly``,
        ``@daily`` (``@midnight``), ``@weekly``, ``@monthly``, ``@yearly`` (``@annually``).
        On the nights the clocks change, a skipped local minute does not fire and a
        repeated one fires twice.

        `start`, `end` and `jitter` work as for ``every()``: no tick before `start` (the
        first is searched from there), none after `end`, each delayed by up to `jitter`.

        The expression is checked by the engine when the job is registered, so in the
        decorator form a numeric mistake is reported when the decorator is applied.
        With a scheduler's ``store``, `catch_up`, `grace` and `at_most_once` work as for
        ``every()``.
        """
        numeric = _schedules.cron_numeric(expression)
        zone = self._zone if tz is None else _schedules.zone(tz, "tz")
        not_before, not_after, spread = _schedules.bounds(start, end, jitter, zone)
        checked, options = self._registrar.checked(args, kwargs, id, name, max_retries, retry_backoff,
                                         timeout, max_instances, once, catch_up, grace,
                                         at_most_once)

        def add(callback: Callable[[], object], engine_options: dict[str, Any]) -> str:
            return _schedules.engine_cron(
                expression, numeric,
                lambda text: self._engine.add_cron(
                    callback, text, _schedules.zone_name(zone), start=not_before,
                    end=not_after, jitter=spread, **engine_options))

        def register(function: Callable[..., object]) -> Job:
            if self._table.shut_down:
                self._table.check_open()
            stored = None
            tracker = None
            if self._keeper is not None:
                timing = CronTiming(numeric, zone, _schedules.zone_name(zone))
                stored = self._registrar.plan(options, timing, time.time(), None)
                tracker = self._registrar.tracker(options, timing, one_off=False)
            ticks = self._registrar.ticks(once)
            if ticks is not None:
                ticks.cron(numeric, zone)
            callback, job_name, _, engine_options = checked(function, ticks, tracker)
            return self._registrar.registered(options, replace, job_name, zone,
                                    lambda: add(callback, engine_options), ticks, tracker,
                                    stored, one_off=False)

        return register_or_decorate(func, register)

    @overload
    def at(self, when: datetime, func: None = None, /, *,
           args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
           id: str | None = None, name: str | None = None, max_retries: int = 0,
           retry_backoff: float = 0.5, timeout: float | None = None,
           max_instances: int = 1, replace: bool = False, once: bool | None = None,
           grace: Grace | None = None, at_most_once: bool = False) -> Callable[[F], F]: ...

    @overload
    def at(self, when: datetime, func: Callable[..., object], /, *,
           args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
           id: str | None = None, name: str | None = None, max_retries: int = 0,
           retry_backoff: float = 0.5, timeout: float | None = None,
           max_instances: int = 1, replace: bool = False, once: bool | None = None,
           grace: Grace | None = None, at_most_once: bool = False) -> Job: ...

    def at(self, when: datetime, func: Callable[..., object] | None = None, /, *,
           args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
           id: str | None = None, name: str | None = None, max_retries: int = 0,
           retry_backoff: float = 0.5, timeout: float | None = None,
           max_instances: int = 1, replace: bool = False, once: bool | None = None,
           grace: Grace | None = None, at_most_once: bool = False) -> Job | Callable[[F], F]:
        """Runs `func` once, at `when` (naive: in the scheduler's zone; past: at once).

        The job leaves the scheduler when that run ends, retries included: ``jobs()`` no
        longer lists it and its handle's ``info()`` returns None.
        With a scheduler's ``store``, a one-off job whose run ended does not run again (its
        handle's ``info()`` is None from the start), and one whose time passed while no
        process ran it runs at once, unless that was longer ago than `grace` (a timedelta
        or seconds; None: any age): then it is missed. `at_most_once` works as for
        ``every()``.
        """
        if not isinstance(when, datetime):
            raise TypeError(f"when must be a datetime, not {type(when).__name__}")
        at = _schedules.timestamp(when, self._zone)
        shown_in = when.tzinfo if when.tzinfo is not None else self._zone
        checked, options = self._registrar.checked(args, kwargs, id, name, max_retries, retry_backoff,
                                         timeout, max_instances, once, None, grace,
                                         at_most_once)

        def register(function: Callable[..., object]) -> Job:
            if self._table.shut_down:
                self._table.check_open()
            stored = None
            tracker = None
            if self._keeper is not None:
                timing = OnceTiming(at)
                stored = self._registrar.plan(options, timing, time.time(), None)
                tracker = self._registrar.tracker(options, timing, one_off=True)
            ticks = self._registrar.ticks(once)
            if ticks is not None:
                ticks.at(at)
            callback, job_name, _, engine_options = checked(function, ticks, tracker)
            return self._registrar.registered(options, replace, job_name, shown_in,
                                    lambda: self._engine.add_once(callback, at, **engine_options),
                                    ticks, tracker, stored, one_off=True)

        return register_or_decorate(func, register)

    # --- Events ---------------------------------------------------------------------------

    @overload
    def add_listener(self, listener: JobListener,
                     events: JobEventKind | Iterable[JobEventKind] | None = None) -> None: ...

    @overload
    def add_listener(self, listener: StoreListener, events: Literal["store"]) -> None: ...

    @overload
    def add_listener(self, listener: Listener,
                     events: EventKind | Iterable[EventKind] | None = None) -> None: ...

    def add_listener(self, listener: Callable[[Any], None],
                     events: EventKind | Iterable[EventKind] | None = None) -> None:
        """Calls `listener` with an event object for each event of `events` (a kind, kinds,
        or None for every job event): ``"success"``, ``"failure"``, ``"timeout"``,
        ``"coalesced"``, ``"missed"``, ``"removed"``, and ``"store"`` (a ``StoreStatus``:
        the state store failed to take writes, or takes them again; not about a job, and
        told only to listeners that name ``"store"``).

        Listeners run on the worker that saw the event (``removed`` by an API call: on the
        calling thread), one after the other in the order they were added; keep them short.
        One that raises is logged with ``logger.exception`` and changes nothing else. A
        listener is a plain function: an ``async def`` one raises TypeError (nothing would
        await it).
        """
        self._table.dispatcher.add(listener, events)
        self._tell_successes()

    def remove_listener(self, listener: Callable[..., object]) -> bool:
        """Removes a listener added with ``add_listener()``; False when it was not there."""
        removed = self._table.dispatcher.remove(listener)
        self._tell_successes()
        return removed

    def _tell_successes(self) -> None:
        # A one-off job's "removed" (finished) event comes from its run's success.
        dispatcher = self._table.dispatcher
        self._engine.set_listener(dispatcher.engine_event,
                                  dispatcher.wants("success") or dispatcher.wants("removed"))

    # --- Jobs -----------------------------------------------------------------------------

    def get_job(self, id: str) -> Job | None:
        """The job registered under `id`, or None."""
        if not isinstance(id, str):
            raise TypeError(f"id must be str, not {type(id).__name__}")
        return self._table.get(id)

    def jobs(self) -> list[Job]:
        """Every job, in the order they were registered."""
        return self._table.jobs()

    def running_jobs(self) -> list[Job]:
        """The jobs with a run in progress (after ``shutdown()`` too: the runs that remain),
        a run that timed out and still executes included."""
        return [job for job, _, _ in self._table.running()]

    # --- Lifecycle ------------------------------------------------------------------------

    def start(self) -> None:
        """Starts the loop on a background thread and returns.

        ``async def`` jobs run in a fresh event loop of their own on the worker; use
        ``start_async()`` (or ``async with``) to run them on your program's loop instead.
        Raises RuntimeError when the loop already runs, or after ``shutdown()``.
        """
        self._check_not_shut_down()
        self._engine.start()
        self._logger.debug("scheduler started")

    async def start_async(self) -> None:
        """``start()``, with ``async def`` jobs run on the running event loop (the worker
        waits for each, so retries, timeouts and ``max_instances`` hold as for any job).

        When that loop closes or stops, the runs waiting on it fail with RuntimeError. Shut
        the scheduler down before, with ``await scheduler.shutdown_async()``, or use
        ``async with Scheduler() as scheduler:``, which does both.
        """
        self._check_not_shut_down()
        self._registrar.loop = asyncio.get_running_loop()
        try:
            self.start()
        except BaseException:
            self._registrar.loop = None
            raise

    def run(self) -> None:
        """Runs the scheduler until ``shutdown()`` is called (from another thread or from a
        job), or, on the main thread, until Ctrl+C (SIGINT) or SIGTERM: then it shuts down,
        waiting for the runs in progress (a second Ctrl+C stops the wait with
        KeyboardInterrupt). It returns once the loop and every run have ended (and the job
        states are written). The previous signal handlers are restored on return.
        Raises RuntimeError after ``shutdown()``.
        """
        self._check_not_shut_down()
        with noted_signals() as received:
            try:
                self.start()
                while not received and not self._stopped.wait(SLICE):
                    pass
            except BaseException:
                self.shutdown(wait=False)
                raise
        if received:
            self._logger.info("%s received, shutting down", signal_name(received[0]))
            self._mark_shut_down()
            self._engine.shutdown(False, None)
        # However the stop came (a shutdown() from a job returns at once), the loop ends once
        # its runs have. In slices, so that a second Ctrl+C (the default handler again)
        # interrupts the wait.
        while not self._engine.shutdown(True, SLICE):
            pass
        self._store_closer.close(True)
        if received:
            self._logger.debug("scheduler shut down (all ended)")

    def shutdown(self, wait: bool = True, timeout: float | None = None) -> bool:
        """Stops the loop for good; jobs stop being started, retries stop waiting.

        With `wait`, waits for the runs in progress, at most `timeout` seconds (None: as
        long as they take), and returns True when the loop and every run have ended; a run
        still going when the time is up goes on, the result is False, and those runs are
        named in a ``WARNING`` record (``running_jobs()`` lists them too). Runs that timed
        out and still execute are waited for as well, and named (``"1 timed out"``). Without `wait`,
        and from inside a job (which cannot wait for itself), returns at once. A stopped
        scheduler cannot start again; calling ``shutdown()`` more than once is harmless.
        With a store, the job states are written and the store closed once the loop and
        every run have ended: by this call (within the store's `timeout`; states that could
        not be written make the result False too, their count in an ``ERROR`` record), or
        else in the background.
        """
        limit = _wait_limit(timeout, "timeout")
        self._mark_shut_down()
        ended = self._engine.shutdown(bool(wait), limit)
        stored = True
        if ended:
            # Lost states make the shutdown unclean too; the ERROR record says how many.
            stored = self._store_closer.close(bool(wait)) or not wait
        else:
            self._store_closer.close_once_ended()
        # A job that shuts its scheduler down cannot wait for itself: nothing is stuck then.
        in_job = threading.current_thread().name.startswith("vexmora-worker-")
        if not ended and wait and not in_job:
            running = self._table.running()
            self._logger.warning(
                "shutdown: %d run(s) still going after %ss: %s",
                sum(n + overdue for _, n, overdue in running), timeout,
                ", ".join(f"{job.id!r} ({job.name}" + (f"; {overdue} timed out)" if overdue
                                                       else ")")
                          for job, _, overdue in running),
                extra={"job_ids": [job.id for job, _, _ in running],
                       "job_names": [job.name for job, _, _ in running]})
        else:
            self._logger.debug("scheduler shut down (%s)",
                               "all ended" if ended else "runs remain")
        return ended and stored

    async def shutdown_async(self, timeout: float | None = None) -> bool:
        """``shutdown()`` for async code: the runs are waited for on a thread of its own, so
        the event loop goes on (serving the coroutine jobs waited for); at most `timeout`
        seconds (None: as long as they take). Returns what ``shutdown()`` returns.

        Cancelling the caller stops its wait, not the shutdown: the loop has stopped by then,
        and the runs still going end in the background.
        """
        limit = _wait_limit(timeout, "timeout")
        done: concurrent.futures.Future[bool] = concurrent.futures.Future()

        def wait() -> None:
            try:
                done.set_result(self.shutdown(True, limit))
            except BaseException as error:
                done.set_exception(error)

        # Not the loop's default executor: asyncio.run() waits for its threads at the end,
        # which would undo the bound when the caller is cancelled.
        threading.Thread(target=wait, name="vexmora-shutdown", daemon=True).start()
        return await asyncio.wrap_future(done)

    def _mark_shut_down(self) -> None:
        self._shut_down = True
        self._table.shut_down = True
        self._stopped.set()

    def _check_not_shut_down(self) -> None:
        if self._shut_down:
            raise RuntimeError("this scheduler was shut down; create a new Scheduler")

    def __enter__(self) -> Scheduler:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.shutdown(True, self._shutdown_timeout)

    async def __aenter__(self) -> Scheduler:
        """Unlike ``with``, ``async with`` starts the scheduler (``start_async()``)."""
        await self.start_async()
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        traceback: TracebackType | None) -> None:
        await self.shutdown_async(self._shutdown_timeout)

    def __repr__(self) -> str:
        zone = "local" if self._zone is None else _schedules.zone_name(self._zone)
        return f"<vexmora_plus.Scheduler timezone={zone}>"


def _wait_limit(timeout: object, parameter: str) -> float | None:
    """A bound on a wait in seconds, checked; None: no bound."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{parameter} must be a number of seconds or None, not "
                        f"{type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"{parameter} must be >= 0 seconds or None, got {timeout!r}")
    return float(timeout)
