"""Run each tick of a vexmora job once across many processes and hosts.

Every process that runs the same schedule registers the job through this module instead of
directly on its scheduler. Each time the job fires, the wrapper first claims the tick's
identity, ``(job name, tick)``, on a shared server; the one process whose claim succeeds calls
the job, the others return at once (a successful run that did nothing).

    import vexmora, vexmora_once

    scheduler = vexmora.Scheduler()
    claims = vexmora_once.RedisClaims("redis://127.0.0.1:6379/0")
    vexmora_once.every(scheduler, claims, "10s", refresh)
    vexmora_once.cron(scheduler, claims, "0 2 * * *", nightly_report)

Tick identities:

- cron: the latest minute at or before the run's start that the expression matches, as
  vexmora fires it (whole minutes of absolute time, their fields read in the process's local
  zone), written as local time with its UTC offset ("2026-12-12T18:05+01:00"). A run claims
  the minute it was scheduled for however late it starts; one that starts up to
  ``CRON_EARLY`` seconds before it by the wall clock (a clock stepped back a little) claims
  it too. A run that starts ``ttl / 2`` or more after its tick neither claims nor runs it
  (the claim may have expired, so another run could no longer be told apart), except a
  retry of a run of that tick that failed here.
- interval of P seconds: the wall-clock slot ``floor(t / P)``, where t is the wall-clock time
  the run was *scheduled* for (registration time plus whole periods on the monotonic clock),
  not the time it happened to start. Consecutive runs of one process therefore land in
  consecutive slots whatever their start-up jitter, and a run that starts up to one period
  late still claims its own slot.

The job's name in ``list_jobs()`` is the claim's job key: ``name=``, else the callback's
``__name__`` when it is text, else "job".

A claim that cannot be made (server down, timeout, refused) raises :class:`ClaimUnavailable`
from the job, so the scheduler records it in ``last_error`` and ``error_count`` and the job
goes on at its next tick. The server expires claims by itself (Redis) or the backend deletes
expired ones in a bounded housekeeping step (PostgreSQL), whose failures never change the
outcome of a claim.

The client libraries are optional extras of the vexmora package: ``"vexmora[redis]"`` or
``"vexmora[postgres]"`` (``pip install "dist/<wheel file>[redis]"`` for a wheel built with
``make dist``).
"""

from __future__ import annotations

import collections
import contextvars
import functools
import inspect
import math
import os
import re
import socket
import threading
import time
import uuid
import weakref
from datetime import datetime, timezone, tzinfo
from typing import TYPE_CHECKING, Any, Callable, Protocol, TypeVar, Union, overload

from vexmora import __version__ as __version__  # one distribution, one version

if TYPE_CHECKING:  # pragma: no cover - only for type checkers
    import psycopg
    import redis

__all__ = [
    "ClaimUnavailable",
    "Claims",
    "RedisClaims",
    "PostgresClaims",
    "every",
    "cron",
    "wrap",
    "IntervalTicks",
    "CronTicks",
    "cron_tick",
    "job_key",
    "interval_seconds",
    "current_tick",
    "process_owner",
]

F = TypeVar("F", bound=Callable[..., Any])

DEFAULT_TIMEOUT = 1.0
"""Seconds a claim may wait to connect or for an answer before it fails."""

MIN_TTL = 600.0
"""No claim expires sooner than this many seconds: room for clock skew and late runs."""

CRON_EARLY = 5.0
"""A cron run that starts up to this many seconds before a matching minute (by the wall
clock) claims that minute: vexmora times runs on the monotonic clock, so a wall clock
stepped back after the run was scheduled reads a little short of the minute."""


class ClaimUnavailable(Exception):
    """The lock server could not be asked for a claim; the run is counted as failed."""


class Claims(Protocol):
    """Where claims are made. ``claim`` returns True when this process owns the tick."""

    def claim(self, job: str, tick: str, ttl: float) -> bool: ...


# --------------------------------------------------------------------------------------------
# Owner token: who holds a claim. One per process, renewed in a forked child.

_owner = ""


def _new_owner() -> None:
    global _owner
    _owner = f"{socket.gethostname()}:{os.getpid()}:{uuid.uuid4().hex[:8]}"


_new_owner()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_owner)


def process_owner() -> str:
    """The text this process stores with its claims: "<hostname>:<pid>:<random>"."""
    return _owner


# --------------------------------------------------------------------------------------------
# Tick identities.

_current_tick: contextvars.ContextVar[str | None] = contextvars.ContextVar(
    "vexmora_once_tick", default=None
)


def current_tick() -> str | None:
    """The tick the running job claimed, inside a job registered here; None elsewhere."""
    return _current_tick.get()


def _set_tick(text: str | None) -> contextvars.Token[str | None]:
    """Makes current_tick() give `text` until ``_current_tick.reset(token)``: for a call
    whose tick was claimed before it (vexmora_plus's catch-up runs)."""
    return _current_tick.set(text)


def interval_seconds(text: str) -> int:
    """Seconds of an interval text as vexmora reads it ("10s", "5m", "1h")."""
    stripped = text.strip()
    factors = {"s": 1, "m": 60, "h": 3600}
    count = stripped[:-1]
    if count.startswith("+"):
        count = count[1:]
    if len(stripped) < 2 or stripped[-1] not in factors or not (count.isascii() and count.isdigit()):
        raise ValueError(f"invalid interval '{text}': expected formats like '10s', '5m' or '1h'")
    seconds = int(count) * factors[stripped[-1]]
    if seconds == 0:
        raise ValueError(f"invalid interval '{text}': expected formats like '10s', '5m' or '1h'")
    return seconds


def _minute_text(start: float, zone: tzinfo | None = None) -> str:
    return datetime.fromtimestamp(start, timezone.utc).astimezone(zone).isoformat(
        timespec="minutes")


def cron_tick(wall: float, expression: str | None = None) -> str:
    """A cron tick as text: local time with its UTC offset ("2026-12-12T18:05+01:00").

    Without ``expression``, the minute that wall-clock time ``wall`` (Unix seconds) lies in.
    With it, the tick that a run of ``expression`` starting at ``wall`` claims:
    ``CronTicks(expression).tick_time(wall)``. Every zone in use today has whole-minute
    offsets, so the start of a local minute is a whole UTC minute; the offset in the text
    tells apart the two passes through an hour that is repeated when clocks go back.
    """
    if expression is not None:
        return _minute_text(CronTicks(expression).tick_time(wall))
    return _minute_text(math.floor(wall / 60) * 60)


# vexmora splits a cron expression at Unicode White_Space, which str.split() does not match
# exactly (it also splits at U+001C-001F).
_CRON_SPACE = re.compile(
    "[\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+"
)
_CRON_BOUNDS = ((0, 59), (0, 23), (1, 31), (1, 12), (0, 7))
_CRON_SEARCH_DAYS = 4 * 366  # as far back as vexmora looks ahead
_EPOCH_ORDINAL = 719_163  # date(1970, 1, 1).toordinal()


def _cron_number(text: str) -> int | None:
    digits = text[1:] if text.startswith("+") else text
    if not digits or not (digits.isascii() and digits.isdigit()):
        return None
    value = int(digits)
    return value if value <= 0xFFFF_FFFF else None


def _cron_field(text: str, low: int, high: int) -> set[int] | None:
    values: set[int] = set()
    for item in text.split(","):
        span, slash, step_text = item.partition("/")
        step = 1
        if slash:
            parsed = _cron_number(step_text)
            if not parsed:
                return None
            step = parsed
        if span == "*":
            first, last = low, high
        else:
            a, dash, b = span.partition("-")
            first_or_none = _cron_number(a)
            last_or_none = _cron_number(b) if dash else first_or_none
            if first_or_none is None or last_or_none is None:
                return None
            first, last = first_or_none, last_or_none
        if first < low or last > high or first > last:
            return None
        values.update(range(first, last + 1, step))
    return values


def _local_offset(at: int, zone: tzinfo | None = None) -> int:
    if zone is None:
        return time.localtime(at).tm_gmtoff
    offset = datetime.fromtimestamp(at, zone).utcoffset()
    return 0 if offset is None else int(offset.total_seconds())


class CronTicks:
    """The minutes a cron expression fires at, as vexmora finds them, and a run's tick.

    The expression is read with vexmora's grammar (``ValueError`` with vexmora's text when it
    is invalid). vexmora fires at whole minutes of absolute time whose local minute, hour,
    day and month match, the local fields read in the process's zone at that instant: a
    local time skipped when clocks go forward never matches, one lived twice when they go
    back matches twice.

    With ``zone`` (a ``tzinfo``), the local fields are read in that zone instead.

    ``latest(at)`` is the latest such minute at or before ``at`` (Unix seconds), looked for
    up to 4 * 366 days back, or None. ``tick_time(start)`` is the tick of a run that starts
    at ``start``: ``latest(start + CRON_EARLY)``, or the minute holding ``start`` when the
    expression matches nothing in that time. ``tick()`` is its text for a run starting now.
    """

    def __init__(self, expression: str, *, wall: Callable[[], float] = time.time,
                 zone: tzinfo | None = None) -> None:
        if not isinstance(expression, str):
            raise TypeError(f"'{type(expression).__name__}' object is not an instance of 'str'")
        expression.encode()  # a lone surrogate fails here, as in vexmora
        fields = [f for f in _CRON_SPACE.split(expression) if f]
        parsed = [
            _cron_field(text, low, high) for text, (low, high) in zip(fields, _CRON_BOUNDS)
        ]
        if len(fields) != 5 or any(values is None for values in parsed):
            raise ValueError(
                f"invalid cron expression '{expression}': expected 5 fields like "
                "'0 * * * *' (minute hour day-of-month month day-of-week)"
            )
        minutes, hours, days, months, weekdays = (v or set() for v in parsed)
        if 7 in weekdays:
            weekdays = (weekdays - {7}) | {0}
        self.expression = expression
        self._wall = wall
        self._zone = zone  # None: the process's local zone
        self._minutes = sorted(minutes, reverse=True)
        self._hours = sorted(hours, reverse=True)
        self._days = frozenset(days)
        self._months = frozenset(months)
        self._weekdays = frozenset(weekdays)
        self._day_restricted = fields[2] != "*"
        self._weekday_restricted = fields[4] != "*"

    def _day_matches(self, day: int) -> bool:
        """Whether local day number ``day`` (days since 1970-01-01) passes the day fields."""
        date = datetime.fromordinal(day + _EPOCH_ORDINAL)
        if date.month not in self._months:
            return False
        by_day = date.day in self._days
        by_weekday = (day + 4) % 7 in self._weekdays  # 1970-01-01 was a Thursday (4)
        if self._day_restricted and self._weekday_restricted:
            return by_day or by_weekday
        if self._day_restricted:
            return by_day
        return by_weekday if self._weekday_restricted else True

    def _latest_local(self, first: int, last: int) -> int | None:
        """The latest matching local minute number (minutes since 1970-01-01 00:00 local) in
        [first, last], walking days backwards and only through the allowed hours and minutes."""
        for day in range(last // 1440, first // 1440 - 1, -1):
            if not self._day_matches(day):
                continue
            low = max(first - day * 1440, 0)
            high = min(last - day * 1440, 1439)
            for hour in self._hours:
                if hour * 60 > high:
                    continue
                if hour * 60 + 59 < low:
                    break
                for minute in self._minutes:
                    at = hour * 60 + minute
                    if at <= high:
                        if at < low:
                            break
                        return day * 1440 + at
        return None

    def latest(self, at: float) -> float | None:
        """The latest minute at or before ``at`` that the expression fires at, or None."""
        try:
            last = math.floor(at / 60) * 60
            limit = last - _CRON_SEARCH_DAYS * 86_400
            # Stretches of constant UTC offset, newest first. Within one, instants and local
            # minutes advance together, so its latest match is its latest matching local
            # minute. Offsets change at most once a day in every zone's history since 1970,
            # so comparing the offsets a day apart finds each change.
            while last >= limit:
                offset = _local_offset(last, self._zone)
                first = max(last - 86_400, limit)
                if _local_offset(first, self._zone) != offset:
                    before, after = first // 60, last // 60  # the change lies in between
                    while after - before > 1:
                        middle = (before + after) // 2
                        if _local_offset(middle * 60, self._zone) == offset:
                            after = middle
                        else:
                            before = middle
                    first = after * 60
                base = (first + offset) // 60
                found = self._latest_local(base, (last + offset) // 60)
                if found is not None:
                    return float(first + (found - base) * 60)
                last = first - 60
        except (OverflowError, OSError, ValueError):  # beyond the platform's or datetime's years
            pass
        return None

    def tick_time(self, start: float) -> float:
        """Unix seconds of the tick that a run starting at ``start`` claims."""
        found = self.latest(start + CRON_EARLY)
        return found if found is not None else float(math.floor(start / 60) * 60)

    def tick(self) -> str:
        return _minute_text(self.tick_time(self._wall()), self._zone)


class IntervalTicks:
    """Slots of an interval job's runs in one process.

    ``anchor()`` is called just before the job is registered: vexmora makes run n due at the
    registration instant plus n periods on the monotonic clock. ``tick()``, called when a run
    starts, finds n from the monotonic clock (a run is never early, and a run that starts up
    to one period late is still run n) and returns the slot of the run's scheduled wall-clock
    time, ``floor((wall at registration + n * period) / period)``, as the UTC time the slot
    starts ("2026-12-12T18:05:10Z").
    """

    def __init__(
        self,
        period: int,
        *,
        monotonic: Callable[[], float] = time.monotonic,
        wall: Callable[[], float] = time.time,
    ) -> None:
        if period <= 0:
            raise ValueError("period must be positive")
        self.period = period
        self._monotonic = monotonic
        self._wall = wall
        self._anchor_monotonic = 0.0
        self._anchor_slot = 0

    def anchor(self) -> None:
        self._anchor_monotonic = self._monotonic()
        self._anchor_slot = math.floor(self._wall() / self.period)

    def slot(self) -> int:
        runs = math.floor((self._monotonic() - self._anchor_monotonic) / self.period)
        return self._anchor_slot + max(runs, 0)

    def tick(self) -> str:
        start = self.slot() * self.period
        return datetime.fromtimestamp(start, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# --------------------------------------------------------------------------------------------
# Wrapping and registering.


def job_key(callback: Callable[..., Any], name: str | None = None) -> str:
    """The claim's job key, which the wrapper also takes as its ``__name__`` and so vexmora
    lists as the job's name: ``name`` when given, else the callback's ``__name__`` when it is
    text that vexmora can show (as vexmora reads it), else "job" (a ``functools.partial``,
    most callable objects)."""
    if name is not None:
        return name
    found = getattr(callback, "__name__", None)
    if isinstance(found, str):
        try:
            found.encode()
        except UnicodeEncodeError:
            return "job"
        return found
    return "job"


def wrap(
    claims: Claims,
    callback: F,
    tick: Callable[[], str],
    *,
    name: str | None = None,
    ttl: float = MIN_TTL,
) -> F:
    """``callback`` wrapped so that it runs only when this process wins the claim of ``tick()``.

    The wrapper's ``__name__`` is :func:`job_key`, which vexmora uses as the job's name and
    this module as the claim's job key. A claim already held by this process counts as won
    when the tick's run here failed, so vexmora's retries run it again; a tick that this
    wrapper ran (or is running) is never run a second time.
    """
    return _wrap(claims, callback, lambda: (tick(), True), name=name, ttl=ttl)


def _wrap(
    claims: Claims,
    callback: F,
    tick: Callable[[], tuple[str, bool]],
    *,
    name: str | None,
    ttl: float,
) -> F:
    """``wrap``, with ``tick()`` also saying whether the tick may still be claimed: a tick
    whose claim may have expired is left alone, unless its run here failed (a retry)."""
    job = job_key(callback, name)
    # Ticks this wrapper has run or is running, newest last: a tick comes back only through
    # a retry after a failure (which drops it from here) or a run a whole tick late.
    handled: collections.OrderedDict[str, None] = collections.OrderedDict()
    # Ticks won here whose run failed: their retries may claim them however late.
    failed_here: collections.OrderedDict[str, None] = collections.OrderedDict()
    lock = threading.Lock()

    def begin() -> str | None:
        current, in_time = tick()
        if not in_time:
            with lock:
                if current not in failed_here:
                    return None
        if not claims.claim(job, current, ttl):
            return None
        with lock:
            if current in handled:
                return None
            handled[current] = None
            while len(handled) > 64:
                handled.popitem(last=False)
            failed_here.pop(current, None)
        return current

    def failed(current: str) -> None:
        with lock:
            handled.pop(current, None)
            failed_here[current] = None
            while len(failed_here) > 64:
                failed_here.popitem(last=False)

    wrapper: Callable[..., Any]
    if inspect.iscoroutinefunction(callback):

        async def claimed_run(won: str) -> Any:
            token = _current_tick.set(won)
            try:
                return await callback()
            except BaseException:
                failed(won)
                raise
            finally:
                _current_tick.reset(token)

        def async_wrapper() -> Any:
            # The claim is made by the call, on the caller's thread (a scheduler's worker),
            # not in the coroutine: a coroutine may run on an application's event loop,
            # which a claim's round trip would hold up.
            won = begin()
            if won is None:
                return _nothing()
            return claimed_run(won)

        wrapper = _marked_async(async_wrapper)
    else:

        def sync_wrapper() -> Any:
            won = begin()
            if won is None:
                return None
            token = _current_tick.set(won)
            try:
                return callback()
            except BaseException:
                failed(won)
                raise
            finally:
                _current_tick.reset(token)

        wrapper = sync_wrapper

    # vexmora lists the wrapper's __name__, which must therefore be the claim's key, also for
    # a callback without a name of its own (update_wrapper would leave "sync_wrapper").
    assigned = [a for a in functools.WRAPPER_ASSIGNMENTS if a not in ("__name__", "__qualname__")]
    functools.update_wrapper(wrapper, callback, assigned=assigned)
    wrapper.__name__ = job
    own = name is None and job == getattr(callback, "__name__", None)
    qualname = getattr(callback, "__qualname__", None) if own else None
    wrapper.__qualname__ = qualname if isinstance(qualname, str) else job
    return wrapper  # type: ignore[return-value]


async def _nothing() -> None:
    """The coroutine of a run that lost its claim."""


def _marked_async(function: Callable[..., Any]) -> Callable[..., Any]:
    """`function`, which returns a coroutine, marked so that ``inspect.iscoroutinefunction``
    (before Python 3.12: ``asyncio.iscoroutinefunction``) tells it apart as the async job
    it wraps."""
    mark = getattr(inspect, "markcoroutinefunction", None)
    if mark is not None:
        mark(function)
        return function
    import asyncio.coroutines  # only for async jobs

    function._is_coroutine = asyncio.coroutines._is_coroutine  # type: ignore[attr-defined]
    return function


def _interval_ttl(period: int) -> float:
    return max(MIN_TTL, 2.0 * period + 60.0)


@overload
def every(
    scheduler: Any, claims: Claims, interval: str, callback: None = None, *,
    name: str | None = None, ttl: float | None = None, **options: Any,
) -> Callable[[F], F]: ...
@overload
def every(
    scheduler: Any, claims: Claims, interval: str, callback: Callable[..., Any], *,
    name: str | None = None, ttl: float | None = None, **options: Any,
) -> str: ...
def every(
    scheduler: Any,
    claims: Claims,
    interval: str,
    callback: Callable[..., Any] | None = None,
    *,
    name: str | None = None,
    ttl: float | None = None,
    **options: Any,
) -> str | Callable[[F], F]:
    """``scheduler.every(interval, callback, **options)``, with each slot run once.

    Returns the job id; without ``callback``, a decorator that registers the function and
    returns it unchanged. ``ttl`` (seconds) is how long a claim is kept, by default twice
    the period plus a minute, and at least ten minutes.
    """
    period = interval_seconds(interval)
    keep = _interval_ttl(period) if ttl is None else ttl

    def register(fn: Callable[..., Any]) -> str:
        ticks = IntervalTicks(period)
        wrapped = wrap(claims, fn, ticks.tick, name=name, ttl=keep)
        ticks.anchor()
        job_id: str = scheduler.every(interval, wrapped, **options)
        return job_id

    return _direct_or_decorator(register, callback)


def _direct_or_decorator(
    register: Callable[[Callable[..., Any]], str], callback: Callable[..., Any] | None
) -> str | Callable[[F], F]:
    """Registers `callback` now (its job id), or returns a decorator that registers the
    function it is applied to and hands it back unchanged, as vexmora's own methods do."""
    if callback is None:

        def decorator(fn: F) -> F:
            register(fn)
            return fn

        return decorator
    return register(callback)


@overload
def cron(
    scheduler: Any, claims: Claims, expression: str, callback: None = None, *,
    name: str | None = None, ttl: float | None = None,
    wall: Callable[[], float] = time.time, **options: Any,
) -> Callable[[F], F]: ...
@overload
def cron(
    scheduler: Any, claims: Claims, expression: str, callback: Callable[..., Any], *,
    name: str | None = None, ttl: float | None = None,
    wall: Callable[[], float] = time.time, **options: Any,
) -> str: ...
def cron(
    scheduler: Any,
    claims: Claims,
    expression: str,
    callback: Callable[..., Any] | None = None,
    *,
    name: str | None = None,
    ttl: float | None = None,
    wall: Callable[[], float] = time.time,
    **options: Any,
) -> str | Callable[[F], F]:
    """``scheduler.cron(expression, callback, **options)``, with each matching minute run once.

    A run claims the minute it was scheduled for (:class:`CronTicks`), read from ``wall``
    (tests pass a fake clock). ``ttl`` defaults to ten minutes; a run that starts ``ttl / 2``
    seconds or more after its tick does not claim it and returns at once, unless it retries
    a failed run of that tick. The expression is checked at once, in the decorator form too.
    """
    keep = MIN_TTL if ttl is None else ttl
    ticks = CronTicks(expression, wall=wall)

    def tick() -> tuple[str, bool]:
        start = wall()
        at = ticks.tick_time(start)
        return _minute_text(at), start - at < keep / 2

    def register(fn: Callable[..., Any]) -> str:
        wrapped = _wrap(claims, fn, tick, name=name, ttl=keep)
        job_id: str = scheduler.cron(expression, wrapped, **options)
        return job_id

    return _direct_or_decorator(register, callback)


# --------------------------------------------------------------------------------------------
# Backends.


def _describe(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())


class RedisClaims:
    """Claims in Redis: ``SET <prefix><job>:<tick> <owner> NX PX <ttl>``, one atomic command.

    ``client`` is a ``redis://`` URL or a ``redis.Redis`` client. A client made here has
    connect and read timeouts of ``timeout`` seconds and retries a broken connection once, at
    once; a client passed in is used as it is configured. Keys expire on the server.
    """

    def __init__(
        self,
        client: Union[str, "redis.Redis"],
        *,
        prefix: str = "vexmora:",
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        import redis as redis_module
        from redis.backoff import NoBackoff
        from redis.retry import Retry

        self._errors: tuple[type[BaseException], ...] = (redis_module.RedisError, OSError)
        if isinstance(client, str):
            self._client: redis.Redis = redis_module.Redis.from_url(
                client,
                socket_connect_timeout=timeout,
                socket_timeout=timeout,
                retry=Retry(NoBackoff(), 1, supported_errors=(redis_module.ConnectionError,)),
            )
        else:
            self._client = client
        self.prefix = prefix
        self.timeout = timeout
        kwargs = self._client.connection_pool.connection_kwargs
        if "path" in kwargs:
            self.where = f"redis at {kwargs['path']}"
        else:
            self.where = f"redis at {kwargs.get('host', 'localhost')}:{kwargs.get('port', 6379)}"

    def key(self, job: str, tick: str) -> str:
        return f"{self.prefix}{job}:{tick}"

    def claim(self, job: str, tick: str, ttl: float) -> bool:
        key = self.key(job, tick)
        me = process_owner()
        try:
            if self._client.set(key, me, nx=True, px=max(1, int(ttl * 1000))):
                return True
            holder = self._client.get(key)
        except self._errors as exc:
            raise ClaimUnavailable(
                f"could not reach {self.where} to claim {job!r} tick {tick} ({_describe(exc)})"
            ) from exc
        return holder is not None and _text(holder) == me

    def owner(self, job: str, tick: str) -> str | None:
        """Who holds the claim of ``(job, tick)``, or None (never claimed, or expired)."""
        value = self._client.get(self.key(job, tick))
        return None if value is None else _text(value)

    def close(self) -> None:
        self._client.close()


def _text(value: Any) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


_postgres_claims: weakref.WeakSet[PostgresClaims] = weakref.WeakSet()
# The parent's connections, kept unused in a forked child: closing one there (or letting
# it be collected and closed) would end the parent's session on the shared socket.
_inherited_connections: list[Any] = []


def _forget_parent_state() -> None:
    # Runs in a forked child before any other thread exists there, so no thread of the child
    # can take a lock that a parent thread held at the fork, nor use the parent's session.
    for claims in list(_postgres_claims):
        claims._lock = threading.Lock()
        if claims._conn is not None:
            _inherited_connections.append(claims._conn)
            claims._conn = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent_state)


class PostgresClaims:
    """Claims in a PostgreSQL table with a primary key on ``(job, tick)``.

    A claim is one ``INSERT ... ON CONFLICT DO UPDATE ... WHERE <the old claim expired>``:
    the row comes back only to the process that now holds the tick. Expired rows are deleted
    by a housekeeping step, run by each backend object at most once every
    ``housekeeping_every`` seconds and removing at most ``housekeeping_limit`` rows at a time
    (skipping rows that another session has locked). Housekeeping runs after the claim and
    never changes its outcome: when it fails, it is tried again ``housekeeping_every``
    seconds later, and a connection it left broken is replaced at the next claim. A forked
    child makes its own connection.

    ``conninfo`` is a libpq connection string or URL, or a function returning a new
    autocommit ``psycopg.Connection``. A connection made here gets ``connect_timeout`` (libpq
    waits at least 2 s) and a ``statement_timeout`` of ``timeout`` seconds. The table is
    created on first use unless ``create_table=False``.
    """

    def __init__(
        self,
        conninfo: Union[str, Callable[[], "psycopg.Connection[Any]"]],
        *,
        table: str = "vexmora_claims",
        timeout: float = DEFAULT_TIMEOUT,
        create_table: bool = True,
        housekeeping_every: float = 60.0,
        housekeeping_limit: int = 1000,
    ) -> None:
        import psycopg as psycopg_module
        from psycopg import sql

        self._psycopg = psycopg_module
        self._errors: tuple[type[BaseException], ...] = (psycopg_module.Error, OSError)
        self._table = sql.Identifier(*table.split("."))
        self.table = table
        self.timeout = timeout
        self._create_table = create_table
        self.housekeeping_every = housekeeping_every
        self.housekeeping_limit = housekeeping_limit
        self._next_housekeeping = 0.0
        self._conn: psycopg.Connection[Any] | None = None
        self._lock = threading.Lock()
        _postgres_claims.add(self)
        if isinstance(conninfo, str):
            info = psycopg_module.conninfo.conninfo_to_dict(conninfo)
            self.where = f"postgresql at {info.get('host', 'localhost')}:{info.get('port', 5432)}"
            ms = max(1, int(timeout * 1000))
            extra = {
                "connect_timeout": max(1, math.ceil(timeout)),
                "options": f"{info.get('options', '')} -c statement_timeout={ms}".strip(),
                "autocommit": True,
            }

            def connect() -> psycopg.Connection[Any]:
                return psycopg_module.connect(conninfo, **extra)  # type: ignore[arg-type]

            self._connect = connect
        else:
            self.where = "postgresql"
            self._connect = conninfo

    def _statements(self) -> tuple[Any, Any, Any]:
        from psycopg import sql

        create = sql.SQL(
            "CREATE TABLE IF NOT EXISTS {} ("
            " job text NOT NULL, tick text NOT NULL, owner text NOT NULL,"
            " claimed_at timestamptz NOT NULL DEFAULT now(),"
            " expires_at timestamptz NOT NULL,"
            " PRIMARY KEY (job, tick))"
        ).format(self._table)
        claim = sql.SQL(
            "INSERT INTO {t} AS c (job, tick, owner, expires_at)"
            " VALUES (%s, %s, %s, now() + make_interval(secs => %s))"
            " ON CONFLICT (job, tick) DO UPDATE"
            " SET owner = excluded.owner, claimed_at = now(), expires_at = excluded.expires_at"
            " WHERE c.expires_at < now()"
            " RETURNING owner"
        ).format(t=self._table)
        # SKIP LOCKED: a row another session holds (a claim taking it over) is left for later
        # instead of waiting for it.
        sweep = sql.SQL(
            "DELETE FROM {t} WHERE ctid = ANY(ARRAY("
            " SELECT ctid FROM {t} WHERE expires_at < now() LIMIT %s FOR UPDATE SKIP LOCKED))"
        ).format(t=self._table)
        return create, claim, sweep

    def _connection(self) -> psycopg.Connection[Any]:
        if self._conn is None or self._conn.closed:
            conn = self._connect()
            try:
                conn.autocommit = True
                if self._create_table:
                    create, _, _ = self._statements()
                    # Serialise the creation: concurrent CREATE TABLE IF NOT EXISTS collide.
                    with conn.transaction():
                        conn.execute("SELECT pg_advisory_xact_lock(hashtext(%s))", (self.table,))
                        conn.execute(create)
            except BaseException:
                conn.close()
                raise
            self._conn = conn
        return self._conn

    def _drop(self) -> None:
        if self._conn is not None:
            try:
                self._conn.close()
            except Exception:  # noqa: BLE001 - a broken connection may fail to close
                pass
        self._conn = None

    def claim(self, job: str, tick: str, ttl: float) -> bool:
        me = process_owner()
        with self._lock:
            won = self._claim(job, tick, me, ttl)
            self._housekeeping()
            return won

    def _claim(self, job: str, tick: str, me: str, ttl: float) -> bool:
        for attempt in (0, 1):
            fresh = self._conn is None
            try:
                conn = self._connection()
                _, claim, _ = self._statements()
                row = conn.execute(claim, (job, tick, me, float(ttl))).fetchone()
                if row is not None:
                    return True
                held = conn.execute(self._owner_query(), (job, tick)).fetchone()
                return held is not None and held[0] == me
            except self._errors as exc:
                self._drop()
                # A connection that broke since its last use (server restarted) is
                # replaced once at once; a fresh one that fails is reported.
                if attempt == 0 and not fresh and isinstance(
                    exc, (self._psycopg.OperationalError, self._psycopg.InterfaceError)
                ):
                    continue
                raise ClaimUnavailable(
                    f"could not reach {self.where} to claim {job!r} tick {tick}"
                    f" ({_describe(exc)})"
                ) from exc
        raise AssertionError("unreachable")

    def _housekeeping(self) -> None:
        now = time.monotonic()
        if self._conn is None or now < self._next_housekeeping:
            return
        # Set before the attempt: a failing sweep waits for the next interval too.
        self._next_housekeeping = now + self.housekeeping_every
        _, _, sweep = self._statements()
        try:
            self._conn.execute(sweep, (self.housekeeping_limit,))
        except self._errors:
            # The claim is decided already; expired rows wait for the next sweep.
            if self._conn.closed:
                self._drop()

    def _owner_query(self) -> Any:
        from psycopg import sql

        return sql.SQL("SELECT owner FROM {} WHERE job = %s AND tick = %s").format(self._table)

    def owner(self, job: str, tick: str) -> str | None:
        """Who holds the claim of ``(job, tick)``, or None (never claimed, or swept away)."""
        with self._lock:
            row = self._connection().execute(self._owner_query(), (job, tick)).fetchone()
        return None if row is None else str(row[0])

    def close(self) -> None:
        with self._lock:
            self._drop()
