"""Registration's machinery: what turns a job's function and options into the engine's call.

The Scheduler's ``every()``, ``cron()`` and ``at()`` say what is scheduled; the Registrar
checks the options that do not depend on the function (before a decorator is handed out),
then wraps the function for the engine: the coroutine runner innermost, the store's
recorded start and catch-up (a Tracker), the claim outermost. With a store it also plans
the job from its stored state and arms the catch-up run. It is apart from the Scheduler so
that the public class reads as the API, and the order of the wrappers reads in one place.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import logging
import sys
from collections.abc import Callable, Coroutine
from dataclasses import dataclass
from datetime import tzinfo
from typing import Any, TypeVar

import vexmora_once

from . import _options
from ._catch_up import CatchUp, Plan, Timing, checked_catch_up, grace_seconds, plan
from ._claims import Claims, TickSource, claimed
from ._jobs import Job, JobTable
from ._recorded_start import Tracker
from ._state import StateKeeper
from ._store import JobState

# How often a thread that waits for something (run() for a signal or a shutdown, a worker for
# a coroutine on the application's loop) looks up from its wait.
SLICE = 0.1

# The names time.get_clock_info() keys its result by, which every new event loop reads: kept
# alive here, so that before Python 3.12 (when an interned string leaves the interpreter's
# table as it dies) a coroutine job's run does not add them to that table and delete them
# again, which rebuilds the table every ten thousand runs or so (the engine keeps them alive
# for the coroutines it runs itself for the same reason).
_CLOCK_INFO_NAMES = tuple(sys.intern(name) for name in (
    "implementation", "monotonic", "adjustable", "resolution"))

F = TypeVar("F", bound=Callable[..., object])


@dataclass(frozen=True, slots=True)
class _Kept:
    """A job's options for its stored state."""

    job_id: str  # "" without an id (only without a store)
    catch_up: CatchUp
    grace: float | None
    at_most_once: bool


# A registration, once the schedule and options are known: called with the job's function.
_Register = Callable[[Callable[..., object]], Job]
# A job's function and its claim ticks -> what the engine calls, the job's name, and its
# options as the engine takes them (keywords).
_Bind = Callable[[Callable[..., object], "TickSource | None", "Tracker | None"],
                 tuple[Callable[[], object], str, "_options.Options", dict[str, Any]]]


class Registrar:
    """One scheduler's registration: its claims, its store's keeper, and its job table."""

    def __init__(self, table: JobTable, logger: logging.Logger, claims: Claims | None,
                 keeper: StateKeeper | None, store_given: bool) -> None:
        self._table = table
        self._logger = logger
        self._claims = claims
        self._keeper = keeper
        self._store_given = store_given  # given, though maybe unavailable (keeper None)
        # The application's event loop, from start_async(): coroutine jobs run on it.
        self.loop: asyncio.AbstractEventLoop | None = None

    def checked(self, args: object, kwargs: object, job_id: object, name: object,
                max_retries: object, retry_backoff: object, timeout: object,
                max_instances: object, once: object, catch_up: object, grace: object,
                at_most_once: object) -> tuple[_Bind, _Kept]:
        """Checks the options now; the returned function checks and binds the job's function.

        Everything that does not depend on the function is checked before a decorator is
        handed out, so a mistake shows where the decorator is written.
        """
        bound_args, bound_kwargs = _options.bound_call(args, kwargs)
        options = _options.options(job_id=job_id, name=name, max_retries=max_retries,
                                   retry_backoff=retry_backoff, timeout=timeout,
                                   max_instances=max_instances)
        if once is not None and not isinstance(once, bool):
            raise TypeError(f"once must be a bool or None, not {type(once).__name__}")
        if once and self._claims is None:
            raise ValueError("once=True needs a Scheduler made with claims=...")
        kept = self._kept(options, catch_up, grace, at_most_once)

        def bind(function: Callable[..., object], ticks: TickSource | None,
                 tracker: Tracker | None,
                 ) -> tuple[Callable[[], object], str, _options.Options, dict[str, Any]]:
            callback = _options.callback(function, bound_args, bound_kwargs)
            job_name = options.name if options.name is not None else _options.function_name(
                function)
            _options.check_call(function, bound_args, bound_kwargs,
                                options.job_id if options.job_id is not None else job_name)
            if is_async(callback):
                # Innermost, so that the wrappers below (the store's record, the claim) do
                # their round trips on the worker before the coroutine goes to a loop.
                callback = self._run_coroutine(callback)
            # An extra run (run_now) is asked for in this process and has no tick to claim:
            # it calls the function itself. With a store, it also runs the catch-up ticks.
            extra_run: Callable[[], object] | None = None
            if tracker is not None:
                tracker.name = job_name
                tracker.max_retries = options.max_retries
                extra_run = tracker.extra(callback, callback)
                callback = tracker.regular(callback)
            if ticks is not None:
                assert self._claims is not None
                key = options.job_id if options.job_id is not None else job_name
                if extra_run is None:
                    extra_run = callback
                callback = claimed(self._claims, callback, key, ticks)
            engine_options: dict[str, Any] = {
                "name": job_name, "max_retries": options.max_retries,
                "retry_backoff": options.retry_backoff, "timeout": options.timeout,
                "max_instances": options.max_instances, "extra_run_callback": extra_run}
            return callback, job_name, options, engine_options

        return bind, kept

    def _kept(self, options: _options.Options, catch_up: object, grace: object,
              at_most_once: object) -> _Kept:
        """The options of a job whose state is stored, checked."""
        if not isinstance(at_most_once, bool):
            raise TypeError(f"at_most_once must be a bool, not {type(at_most_once).__name__}")
        policy = checked_catch_up("once" if catch_up is None else catch_up)
        seconds = grace_seconds(grace)
        if self._keeper is None and not self._store_given:
            for given, parameter in ((catch_up is not None, "catch_up"),
                                     (grace is not None, "grace"),
                                     (at_most_once, "at_most_once")):
                if given:
                    raise ValueError(f"{parameter}= needs a Scheduler made with store=...")
        elif self._keeper is not None and options.job_id is None:
            raise ValueError("id: a Scheduler with a store needs an id= for every job: its "
                             "state is stored under it, and found again at the next start")
        return _Kept(options.job_id or "", policy, seconds, at_most_once)

    def plan(self, kept: _Kept, timing: Timing, now: float,
             first_in: float | None) -> tuple[JobState | None, Plan] | None:
        """The stored state of the job about to be registered, and what to do with it."""
        if self._keeper is None:
            return None
        stored = self._keeper.stored(kept.job_id)
        return stored, plan(stored, timing, now, first_in, kept.catch_up, kept.grace)

    def tracker(self, kept: _Kept, timing: Timing, one_off: bool) -> Tracker | None:
        if self._keeper is None:
            return None
        return Tracker(self._keeper, kept.job_id, "?", timing, one_off, kept.at_most_once)

    def registered(self, kept: _Kept, replace: bool, name: str, shown_in: tzinfo | None,
                   add: Callable[[], str], ticks: TickSource | None, tracker: Tracker | None,
                   stored: tuple[JobState | None, Plan] | None, *,
                   one_off: bool) -> Job:
        """Registers the job, then (with a store) applies its plan and records its state."""
        if tracker is None or stored is None or self._keeper is None:
            return self._table.register(kept.job_id or None, replace, name, shown_in, add,
                                        one_off=one_off, ticks=ticks)
        state, made = stored
        if made.done:
            job = self._table.gone(kept.job_id, name, shown_in)
        else:
            job = self._table.register(kept.job_id, replace, name, shown_in, add,
                                       one_off=one_off, ticks=ticks)
            tracker.next_run = self._table.next_run_at(job)
            if made.paused:
                job.pause()
        changed = state.schedule if state is not None and made.fresh else None
        self._keeper.registered(tracker, made, changed)
        if made.dropped and made.first_dropped is not None:
            self._table.dispatcher.missed_while_down(kept.job_id, name, shown_in,
                                                     made.first_dropped, made.dropped,
                                                     kept.catch_up)
        if made.catch_up and not made.done:
            self._catch_up(job, tracker, made.catch_up, kept.catch_up, ticks)
        return job

    def _catch_up(self, job: Job, tracker: Tracker, ticks: tuple[float, ...],
                  policy: CatchUp, claim_ticks: TickSource | None) -> None:
        """Arms the job's catch-up ticks (recorded as started first, so that no other
        process and no later start runs them) and asks for the run that makes them up; it
        runs once the scheduler is started.

        With claims, each tick is claimed first, under the text its own run would have
        claimed it with: a tick that another process ran within the last second (whose state
        may not be written yet) is held, and not made up again."""
        assert self._keeper is not None
        claimed: dict[float, str] | None = None
        if claim_ticks is not None and self._claims is not None:
            won = []
            claimed = {}
            for tick in ticks:
                text = claim_ticks.text_of(tick)
                try:
                    if self._claims.claim(tracker.job_id, text, claim_ticks.ttl):
                        won.append(tick)
                        claimed[tick] = text  # the tick its call makes up: current_tick()
                except vexmora_once.ClaimUnavailable as error:
                    self._logger.warning("job %r (%s): missed ticks not made up: %s",
                                         tracker.job_id, tracker.name, error,
                                         extra={"job_id": tracker.job_id,
                                                "job_name": tracker.name})
                    return
            ticks = tuple(won)
        if not ticks or not self._keeper.arm_catch_up(tracker, ticks, claimed):
            return
        self._logger.info("job %r (%s): %d missed tick%s to be made up (catch_up=%r)",
                          tracker.job_id, tracker.name, len(ticks),
                          "" if len(ticks) == 1 else "s", policy,
                          extra={"job_id": tracker.job_id, "job_name": tracker.name})
        job.run_now()

    def ticks(self, once: bool | None) -> TickSource | None:
        """Claim ticks for a job that runs once across processes, else None."""
        wanted = self._claims is not None if once is None else once
        return TickSource() if wanted else None

    def _run_coroutine(self, callback: Callable[[], object]) -> Callable[[], object]:
        """An ``async def`` job as a plain call that returns once its coroutine has ended: on
        the application's loop when the scheduler was started from one, else in a fresh loop
        on the worker (as the engine runs a coroutine)."""

        def run_coroutine() -> object:
            coroutine = callback()
            if not inspect.iscoroutine(coroutine):
                return coroutine
            loop = self.loop
            if loop is None:
                return asyncio.run(coroutine)
            return wait_on_loop(loop, coroutine)

        return run_coroutine


def register_or_decorate(func: Callable[..., object] | None,
                          register: _Register) -> Job | Callable[[F], F]:
    if func is not None:
        return register(func)

    def decorate(function: F) -> F:
        register(function)
        return function

    return decorate


def is_async(function: Callable[..., object]) -> bool:
    """Whether calling `function` makes a coroutine: an ``async def`` function, or one marked
    as such (``vexmora_once``'s wrappers of them, ``inspect.markcoroutinefunction``)."""
    if sys.version_info >= (3, 12):
        return inspect.iscoroutinefunction(function)
    # Before 3.12, asyncio's own mark is the one there is (its test includes inspect's).
    return asyncio.iscoroutinefunction(function)


def wait_on_loop(loop: asyncio.AbstractEventLoop,
                  coroutine: Coroutine[Any, Any, object]) -> object:
    """Runs `coroutine` on `loop` from a worker and waits for its outcome, without a time
    limit of its own, but failing once the loop is closed or stopped rather than waiting
    forever: a loop that does not run never runs the coroutine."""
    closed = "the event loop the scheduler was started from is closed"
    stopped = "the event loop the scheduler was started from is not running"
    if loop.is_closed() or not loop.is_running():
        coroutine.close()
        raise RuntimeError(closed if loop.is_closed() else stopped)
    try:
        future = asyncio.run_coroutine_threadsafe(coroutine, loop)
    except RuntimeError:  # closed meanwhile
        coroutine.close()
        raise RuntimeError(closed) from None
    while not concurrent.futures.wait([future], timeout=SLICE).done:
        if (loop.is_closed() or not loop.is_running()) and future.cancel():
            raise RuntimeError(closed if loop.is_closed() else stopped)
    try:
        return future.result()
    except concurrent.futures.CancelledError:
        # Typically the loop closing: asyncio.run() cancels the tasks it leaves behind.
        raise RuntimeError("the job's coroutine was cancelled on the event loop the scheduler "
                           "was started from") from None


__all__ = ["F", "SLICE", "Registrar", "is_async", "register_or_decorate", "wait_on_loop"]
