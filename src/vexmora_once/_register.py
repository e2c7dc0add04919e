"""Handing a job to a vexmora scheduler: ``every`` and ``cron``, wrapped for one run per tick.

Apart from the wrapper because this is the only place that knows a scheduler's methods and
which tick identity and claim lifetime each kind of job gets.
"""

from __future__ import annotations

import time
from typing import Any, Callable, overload

from ._claims import MIN_TTL, Claims
from ._ticks import CronTicks, IntervalTicks, _minute_text, interval_seconds
from ._wrap import F, _wrap, wrap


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
