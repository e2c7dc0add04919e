"""The wrapper: a job's callback that runs only in the process that wins its tick's claim.

One wrapper serves sync and async callbacks; for an async one the claim is made by the call
on the caller's thread, never inside the coroutine. Apart from the registering functions
because vexmora_plus wraps its own jobs with it, without vexmora's ``every``/``cron``.
"""

from __future__ import annotations

import collections
import functools
import inspect
import threading
from typing import Any, Callable, TypeVar

from ._claims import MIN_TTL, Claims
from ._ticks import _current_tick

F = TypeVar("F", bound=Callable[..., Any])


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
