"""The Scheduler: registration in Python's terms, on the native engine."""

from __future__ import annotations

import logging
import math
from collections.abc import Callable, Mapping
from datetime import datetime
from types import TracebackType
from typing import TypeVar, overload
from zoneinfo import ZoneInfo

from . import _engine, _options, _schedules
from ._jobs import Job, JobTable
from ._schedules import FirstRun, Interval, Zone

F = TypeVar("F", bound=Callable[..., object])

# A registration, once the schedule and options are known: called with the job's function.
_Register = Callable[[Callable[..., object]], Job]
# A job's function -> what the engine calls, the job's name, its checked options.
_Bind = Callable[[Callable[..., object]], tuple[Callable[[], object], str, _options.Options]]


class Scheduler:
    """Runs functions on intervals, cron expressions and single dates, in this process.

    Creating a scheduler starts nothing: register jobs, then call ``start()`` (returns at
    once; the loop runs on a thread named ``vexmora``) or ``run()`` (blocks until
    ``shutdown()``). Used as a context manager, it is shut down (waiting for runs in
    progress) when the block ends; the block must still start it.

    `timezone` (a ``ZoneInfo`` or an IANA name) is the zone of cron expressions without a
    ``tz`` of their own and of naive datetimes, and the zone that ``JobInfo`` times are
    shown in. None, the default, is the process's local zone (``TZ``, else the system's).
    `logger` receives the scheduler's own records (jobs added, removed, paused, resumed;
    the loop started and stopped); the default is ``logging.getLogger("vexmora")``.
    """

    def __init__(self, max_workers: int = 4, *, timezone: Zone | None = None,
                 logger: logging.Logger | None = None) -> None:
        if isinstance(max_workers, bool) or not isinstance(max_workers, int):
            raise TypeError(f"max_workers must be an int, not {type(max_workers).__name__}")
        if max_workers < 1:
            raise ValueError(f"max_workers must be at least 1, got {max_workers}")
        if logger is not None and not isinstance(logger, logging.Logger):
            raise TypeError(f"logger must be a logging.Logger or None, not "
                            f"{type(logger).__name__}")
        self._zone = None if timezone is None else _schedules.zone(timezone, "timezone")
        self._logger = logger if logger is not None else logging.getLogger("vexmora")
        self._engine = _engine.Engine(max_workers)
        self._table = JobTable(self._engine, self._logger)
        self._shut_down = False

    @property
    def timezone(self) -> ZoneInfo | None:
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
              max_instances: int = 1, replace: bool = False) -> Callable[[F], F]: ...

    @overload
    def every(self, interval: Interval, func: Callable[..., object], /, *,
              args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
              id: str | None = None, name: str | None = None,
              first_run: FirstRun | None = None, max_retries: int = 0,
              retry_backoff: float = 0.5, timeout: float | None = None,
              max_instances: int = 1, replace: bool = False) -> Job: ...

    def every(self, interval: Interval, func: Callable[..., object] | None = None, /, *,
              args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
              id: str | None = None, name: str | None = None,
              first_run: FirstRun | None = None, max_retries: int = 0,
              retry_backoff: float = 0.5, timeout: float | None = None,
              max_instances: int = 1, replace: bool = False) -> Job | Callable[[F], F]:
        """Runs `func` every `interval`, on a fixed grid.

        `interval` is a timedelta, a number of seconds (fractions allowed), or text: a
        whole count and a unit, ``"10s"``, ``"5m"``, ``"1h"``, ``"2d"``. The first run is
        one interval after registration, at once with ``first_run="now"``, or at a
        datetime (naive: in the scheduler's zone); later runs follow on the grid
        first run + n × interval, and ticks missed while the loop was behind are skipped.

        With `func`, registers it and returns its ``Job``; without, returns a decorator that
        registers the function it is applied to and returns that function unchanged.
        """
        period = _schedules.interval_seconds(interval)
        _schedules.first_in(first_run, self._zone)  # checked now; computed when registering
        checked = self._checked(args, kwargs, id, name, max_retries, retry_backoff, timeout,
                                max_instances)

        def register(function: Callable[..., object]) -> Job:
            callback, job_name, options = checked(function)
            return self._table.register(
                options.job_id, replace, job_name, self._zone,
                lambda: self._engine.add_period(
                    callback, period, _schedules.first_in(first_run, self._zone), job_name,
                    options.max_retries, options.retry_backoff, options.timeout,
                    options.max_instances))

        return _register_or_decorate(func, register)

    @overload
    def cron(self, expression: str, func: None = None, /, *, tz: Zone | None = None,
             args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
             id: str | None = None, name: str | None = None, max_retries: int = 0,
             retry_backoff: float = 0.5, timeout: float | None = None,
             max_instances: int = 1, replace: bool = False) -> Callable[[F], F]: ...

    @overload
    def cron(self, expression: str, func: Callable[..., object], /, *, tz: Zone | None = None,
             args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
             id: str | None = None, name: str | None = None, max_retries: int = 0,
             retry_backoff: float = 0.5, timeout: float | None = None,
             max_instances: int = 1, replace: bool = False) -> Job: ...

    def cron(self, expression: str, func: Callable[..., object] | None = None, /, *,
             tz: Zone | None = None,
             args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
             id: str | None = None, name: str | None = None, max_retries: int = 0,
             retry_backoff: float = 0.5, timeout: float | None = None,
             max_instances: int = 1, replace: bool = False) -> Job | Callable[[F], F]:
        """Runs `func` at the minutes a five-field cron expression matches.

        Fields are minute, hour, day of month, month, day of week, read in `tz` (a
        ``ZoneInfo`` or an IANA name), by default in the scheduler's zone. Besides numbers,
        ``*``, ranges, steps and lists, months and weekdays may be named (``JAN``,
        ``MON-FRI``, any case), and the whole expression may be a shorthand: ``@hourly``,
        ``@daily`` (``@midnight``), ``@weekly``, ``@monthly``, ``@yearly`` (``@annually``).
        On the nights the clocks change, a skipped local minute does not fire and a
        repeated one fires twice.

        The expression is checked by the engine when the job is registered, so in the
        decorator form a numeric mistake is reported when the decorator is applied.
        """
        numeric = _schedules.cron_numeric(expression)
        zone = self._zone if tz is None else _schedules.zone(tz, "tz")
        checked = self._checked(args, kwargs, id, name, max_retries, retry_backoff, timeout,
                                max_instances)

        def add(callback: Callable[[], object], job_name: str,
                options: _options.Options) -> str:
            try:
                return self._engine.add_cron(
                    callback, numeric, None if zone is None else zone.key, job_name,
                    options.max_retries, options.retry_backoff, options.timeout,
                    options.max_instances)
            except ValueError as error:
                if numeric == expression:
                    raise
                raise ValueError(f"{error} (read from {expression!r})") from error

        def register(function: Callable[..., object]) -> Job:
            callback, job_name, options = checked(function)
            return self._table.register(options.job_id, replace, job_name, zone,
                                        lambda: add(callback, job_name, options))

        return _register_or_decorate(func, register)

    @overload
    def at(self, when: datetime, func: None = None, /, *,
           args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
           id: str | None = None, name: str | None = None, max_retries: int = 0,
           retry_backoff: float = 0.5, timeout: float | None = None,
           max_instances: int = 1, replace: bool = False) -> Callable[[F], F]: ...

    @overload
    def at(self, when: datetime, func: Callable[..., object], /, *,
           args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
           id: str | None = None, name: str | None = None, max_retries: int = 0,
           retry_backoff: float = 0.5, timeout: float | None = None,
           max_instances: int = 1, replace: bool = False) -> Job: ...

    def at(self, when: datetime, func: Callable[..., object] | None = None, /, *,
           args: tuple[object, ...] = (), kwargs: Mapping[str, object] | None = None,
           id: str | None = None, name: str | None = None, max_retries: int = 0,
           retry_backoff: float = 0.5, timeout: float | None = None,
           max_instances: int = 1, replace: bool = False) -> Job | Callable[[F], F]:
        """Runs `func` once, at `when` (naive: in the scheduler's zone; past: at once).

        The job leaves the scheduler when that run ends, retries included: ``jobs()`` no
        longer lists it and its handle's ``info()`` returns None.
        """
        if not isinstance(when, datetime):
            raise TypeError(f"when must be a datetime, not {type(when).__name__}")
        at = _schedules.timestamp(when, self._zone)
        shown_in = when.tzinfo if when.tzinfo is not None else self._zone
        checked = self._checked(args, kwargs, id, name, max_retries, retry_backoff, timeout,
                                max_instances)

        def register(function: Callable[..., object]) -> Job:
            callback, job_name, options = checked(function)
            return self._table.register(
                options.job_id, replace, job_name, shown_in,
                lambda: self._engine.add_once(
                    callback, at, job_name, options.max_retries, options.retry_backoff,
                    options.timeout, options.max_instances))

        return _register_or_decorate(func, register)

    def _checked(self, args: object, kwargs: object, job_id: object, name: object,
                 max_retries: object, retry_backoff: object, timeout: object,
                 max_instances: object) -> _Bind:
        """Checks the options now; the returned function checks and binds the job's function.

        Everything that does not depend on the function is checked before a decorator is
        handed out, so a mistake shows where the decorator is written.
        """
        bound_args, bound_kwargs = _options.bound_call(args, kwargs)
        options = _options.options(job_id=job_id, name=name, max_retries=max_retries,
                                   retry_backoff=retry_backoff, timeout=timeout,
                                   max_instances=max_instances)

        def bind(function: Callable[..., object]) -> tuple[Callable[[], object], str,
                                                           _options.Options]:
            callback = _options.callback(function, bound_args, bound_kwargs)
            if options.name is not None:
                return callback, options.name, options
            return callback, _options.function_name(function), options

        return bind

    # --- Jobs -----------------------------------------------------------------------------

    def get_job(self, id: str) -> Job | None:
        """The job registered under `id`, or None."""
        if not isinstance(id, str):
            raise TypeError(f"id must be str, not {type(id).__name__}")
        return self._table.get(id)

    def jobs(self) -> list[Job]:
        """Every job, in the order they were registered."""
        return self._table.jobs()

    # --- Lifecycle ------------------------------------------------------------------------

    def start(self) -> None:
        """Starts the loop on a background thread and returns.

        Raises RuntimeError when the loop already runs, or after ``shutdown()``.
        """
        self._check_not_shut_down()
        self._engine.start()
        self._logger.debug("scheduler started")

    def run(self) -> None:
        """Runs the loop on this thread until ``shutdown()`` is called (from another thread
        or from a job). Raises RuntimeError after ``shutdown()``."""
        self._check_not_shut_down()
        self._logger.debug("scheduler running")
        self._engine.run()

    def shutdown(self, wait: bool = True, timeout: float | None = None) -> bool:
        """Stops the loop for good; jobs stop being started, retries stop waiting.

        With `wait`, waits for the runs in progress, at most `timeout` seconds (None: as
        long as they take), and returns True when the loop and every run have ended; a run
        still going when the time is up goes on, and the result is False. Without `wait`,
        and from inside a job (which cannot wait for itself), returns at once. A stopped
        scheduler cannot start again; calling ``shutdown()`` more than once is harmless.
        """
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError(f"timeout must be a number of seconds or None, not "
                                f"{type(timeout).__name__}")
            if math.isnan(timeout) or timeout < 0:
                raise ValueError(f"timeout must be >= 0 seconds or None, got {timeout!r}")
        self._shut_down = True
        ended = self._engine.shutdown(bool(wait), None if timeout is None else float(timeout))
        self._logger.debug("scheduler shut down (%s)", "all ended" if ended else "runs remain")
        return ended

    def _check_not_shut_down(self) -> None:
        if self._shut_down:
            raise RuntimeError("this scheduler was shut down; create a new Scheduler")

    def __enter__(self) -> Scheduler:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.shutdown()

    def __repr__(self) -> str:
        zone = "local" if self._zone is None else self._zone.key
        return f"<vexmora_plus.Scheduler timezone={zone}>"


def _register_or_decorate(func: Callable[..., object] | None,
                          register: _Register) -> Job | Callable[[F], F]:
    if func is not None:
        return register(func)

    def decorate(function: F) -> F:
        register(function)
        return function

    return decorate
