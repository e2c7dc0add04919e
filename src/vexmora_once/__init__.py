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

- cron: the local minute the run fires for, as text with its UTC offset
  ("2026-12-12T18:05+01:00"), read from the wall clock when the run starts. A run that starts
  up to 59 seconds late still belongs to its minute.
- interval of P seconds: the wall-clock slot ``floor(t / P)``, where t is the wall-clock time
  the run was *scheduled* for (registration time plus whole periods on the monotonic clock),
  not the time it happened to start. Consecutive runs of one process therefore land in
  consecutive slots whatever their start-up jitter, and a run that starts up to one period
  late still claims its own slot.

A claim that cannot be made (server down, timeout, refused) raises :class:`ClaimUnavailable`
from the job, so the scheduler records it in ``last_error`` and ``error_count`` and the job
goes on at its next tick. The server expires claims by itself (Redis) or the backend deletes
expired ones in a bounded housekeeping step (PostgreSQL).

The client libraries are optional: ``pip install vexmora[redis]`` or ``vexmora[postgres]``.
"""

from __future__ import annotations

import collections
import contextvars
import functools
import inspect
import math
import os
import socket
import threading
import time
import uuid
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Callable, Protocol, TypeVar, Union, overload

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
    "cron_tick",
    "interval_seconds",
    "current_tick",
    "process_owner",
]

F = TypeVar("F", bound=Callable[..., Any])

DEFAULT_TIMEOUT = 1.0
"""Seconds a claim may wait to connect or for an answer before it fails."""

MIN_TTL = 600.0
"""No claim expires sooner than this many seconds: room for clock skew and late runs."""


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


def cron_tick(wall: float) -> str:
    """The local minute that wall-clock time ``wall`` (Unix seconds) lies in, with its offset.

    Every zone in use today has whole-minute offsets, so the start of a local minute is a
    whole UTC minute; the offset in the text tells apart the two passes through an hour
    that is repeated when clocks go back.
    """
    start = math.floor(wall / 60) * 60
    return datetime.fromtimestamp(start, timezone.utc).astimezone().isoformat(timespec="minutes")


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


def wrap(
    claims: Claims,
    callback: F,
    tick: Callable[[], str],
    *,
    name: str | None = None,
    ttl: float = MIN_TTL,
) -> F:
    """``callback`` wrapped so that it runs only when this process wins the claim of ``tick()``.

    The wrapper keeps the callback's ``__name__`` (or takes ``name``), which vexmora uses as
    the job's name and this module as the claim's job key. A claim already held by this
    process counts as won when the tick's run here failed, so vexmora's retries run it
    again; a tick that this wrapper ran (or is running) is never run a second time.
    """
    job = name if name is not None else getattr(callback, "__name__", "job")
    # Ticks this wrapper has run or is running, newest last: a tick comes back only through
    # a retry after a failure (which drops it from here) or a run a whole tick late.
    handled: collections.OrderedDict[str, None] = collections.OrderedDict()
    lock = threading.Lock()

    def begin() -> str | None:
        current = tick()
        if not claims.claim(job, current, ttl):
            return None
        with lock:
            if current in handled:
                return None
            handled[current] = None
            while len(handled) > 64:
                handled.popitem(last=False)
        return current

    def failed(current: str) -> None:
        with lock:
            handled.pop(current, None)

    wrapper: Callable[..., Any]
    if inspect.iscoroutinefunction(callback):

        async def async_wrapper() -> Any:
            won = begin()
            if won is None:
                return None
            token = _current_tick.set(won)
            try:
                return await callback()
            except BaseException:
                failed(won)
                raise
            finally:
                _current_tick.reset(token)

        wrapper = async_wrapper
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

    functools.update_wrapper(wrapper, callback)
    if name is not None:
        wrapper.__name__ = name
        wrapper.__qualname__ = name
    return wrapper  # type: ignore[return-value]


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
    """``scheduler.cron(expression, callback, **options)``, with each local minute run once.

    ``wall`` is the clock the tick is read from (tests pass a fake one). ``ttl`` defaults to
    ten minutes.
    """
    keep = MIN_TTL if ttl is None else ttl

    def register(fn: Callable[..., Any]) -> str:
        wrapped = wrap(claims, fn, lambda: cron_tick(wall()), name=name, ttl=keep)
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


class PostgresClaims:
    """Claims in a PostgreSQL table with a primary key on ``(job, tick)``.

    A claim is one ``INSERT ... ON CONFLICT DO UPDATE ... WHERE <the old claim expired>``:
    the row comes back only to the process that now holds the tick. Expired rows are deleted
    by a housekeeping step, run by each backend object at most once every
    ``housekeeping_every`` seconds and removing at most ``housekeeping_limit`` rows at a time.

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
        self._pid = os.getpid()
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
        sweep = sql.SQL(
            "DELETE FROM {t} WHERE ctid = ANY(ARRAY("
            " SELECT ctid FROM {t} WHERE expires_at < now() LIMIT %s))"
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

    def _after_fork(self) -> None:
        # A forked child must not use its parent's connection (nor a lock held at the fork).
        if self._pid != os.getpid():
            self._pid = os.getpid()
            self._lock = threading.Lock()
            self._conn = None

    def claim(self, job: str, tick: str, ttl: float) -> bool:
        me = process_owner()
        self._after_fork()
        with self._lock:
            for attempt in (0, 1):
                fresh = self._conn is None
                try:
                    conn = self._connection()
                    _, claim, sweep = self._statements()
                    row = conn.execute(claim, (job, tick, me, float(ttl))).fetchone()
                    if row is None:
                        held = conn.execute(
                            self._owner_query(), (job, tick)
                        ).fetchone()
                        won = held is not None and held[0] == me
                    else:
                        won = True
                    now = time.monotonic()
                    if now >= self._next_housekeeping:
                        self._next_housekeeping = now + self.housekeeping_every
                        conn.execute(sweep, (self.housekeeping_limit,))
                    return won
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

    def _owner_query(self) -> Any:
        from psycopg import sql

        return sql.SQL("SELECT owner FROM {} WHERE job = %s AND tick = %s").format(self._table)

    def owner(self, job: str, tick: str) -> str | None:
        """Who holds the claim of ``(job, tick)``, or None (never claimed, or swept away)."""
        self._after_fork()
        with self._lock:
            row = self._connection().execute(self._owner_query(), (job, tick)).fetchone()
        return None if row is None else str(row[0])

    def close(self) -> None:
        with self._lock:
            self._drop()
