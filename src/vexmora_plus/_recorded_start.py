"""The recorded start: what runs around a stored job's function on the worker.

A Tracker's wrappers find the tick a run belongs to (a retry keeps its run's tick), record
it as started in the store before the call for an ``at_most_once`` job (`record_start()`),
run the armed catch-up ticks of a ``run_now()`` call one by one, and tell the keeper when a
run ended. This is the only part of the state keeping that runs on every run: it is apart
from the writer and the rows so that its cost can be read at a glance.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable
from typing import TYPE_CHECKING

import vexmora_once

from ._catch_up import Timing
from ._store import Store, StoreError

if TYPE_CHECKING:
    from ._state import StateKeeper


class Tracker:
    """One job's state as this process sees it, and the wrappers around its function."""

    def __init__(self, keeper: StateKeeper, job_id: str, name: str, timing: Timing,
                 one_off: bool, at_most_once: bool) -> None:
        self.keeper = keeper
        self.job_id = job_id
        self.name = name
        self.timing = timing
        self.one_off = one_off
        self.at_most_once = at_most_once
        self.next_run: Callable[[], float | None] = lambda: None  # the engine's next due time
        self._lock = threading.Lock()
        # Catch-up ticks recorded as started and not yet run (oldest first); those of a
        # failed catch-up attempt wait here for its retry. With claims, each tick's claimed
        # text, which current_tick() gives its call.
        self._armed: list[float] = []
        self._claimed: dict[float, str] = {}
        self.max_retries = 0  # the job's, for the engine's retries of a failed attempt
        # Per thread: `left`, the retries the run of the attempt in progress has left, and
        # `pending`, the (tick, retries left after it) of the retry to come. The engine makes
        # a run's retries on the worker that made its first attempt, one after the other,
        # after back-offs that may reach into a later tick's period: each retry belongs to the
        # tick its run started with, and runs without a new record.
        self._attempts = threading.local()

    # --- the wrappers ----------------------------------------------------------------------

    def regular(self, callback: Callable[[], object]) -> Callable[[], object]:
        """What the engine calls for the job's ticks. `callback` returns once the job's
        call has ended (an ``async def`` job's coroutine included), so that the tick is
        recorded on the worker before it, never on an event loop."""

        def run() -> object:
            tick = self._begin()
            if tick is None:
                return None
            try:
                return callback()
            except BaseException:
                self._fail(tick)
                raise
            finally:
                self.ended(tick)
        return run

    def extra(self, callback: Callable[[], object],
              plain: Callable[[], object]) -> Callable[[], object]:
        """What the engine calls for ``run_now()``'s runs: the catch-up ticks when some are
        armed (each a call of `callback`, oldest first), else `plain`."""

        def catch_up() -> object:
            tick = self._next_armed()
            if tick is None:
                return plain()
            while True:
                # Raising leaves the tick armed, for the run's retry.
                token = vexmora_once._set_tick(self._claimed_text(tick))
                try:
                    result = callback()
                finally:
                    vexmora_once._current_tick.reset(token)
                self.ended(tick)
                tick = self._pop_armed(tick)
                if tick is None:
                    return result
        return catch_up

    def _begin(self) -> float | None:
        attempts = self._attempts
        retry: tuple[float, int] | None = getattr(attempts, "pending", None)
        if retry is not None:
            attempts.pending = None
            attempts.left = retry[1]
            return retry[0]
        attempts.left = self.max_retries
        tick = self.timing.tick_at(time.time())
        if not self.at_most_once:
            return tick
        return tick if self.keeper.begin(self, tick) else None

    def _fail(self, tick: float) -> None:
        attempts = self._attempts
        left: int = getattr(attempts, "left", 0)
        if left > 0:
            attempts.pending = (tick, left - 1)

    def _next_armed(self) -> float | None:
        with self._lock:
            return self._armed[0] if self._armed else None

    def _claimed_text(self, tick: float) -> str | None:
        with self._lock:
            return self._claimed.get(tick)

    def _pop_armed(self, tick: float) -> float | None:
        """Drops `tick`, just run; the next armed tick, if any."""
        with self._lock:
            if self._armed and self._armed[0] == tick:
                del self._armed[0]
                self._claimed.pop(tick, None)
            return self._armed[0] if self._armed else None

    def arm(self, ticks: tuple[float, ...], claimed: dict[float, str] | None = None) -> None:
        with self._lock:
            self._armed = list(ticks)
            self._claimed = dict(claimed or {})

    def ended(self, tick: float) -> None:
        self.keeper.ended(self, tick)


def record_start(store: Store, logger: logging.Logger, tracker: Tracker, tick: float) -> bool:
    """Records `tick` of the tracker's job as started in `store`; True when this process
    is to run it (no start of it, or within the timing's window, was recorded before)."""
    try:
        won = store.begin(tracker.job_id, tracker.timing.text, tick, tracker.timing.window)
    except StoreError as error:
        logger.error("job %r (%s): its tick %s was not run: the start could not be "
                     "recorded in %s (%s)", tracker.job_id, tracker.name, tick,
                     store.where, error, extra={"job_id": tracker.job_id, "job_name": tracker.name})
        return False
    if not won:
        logger.debug("job %r: tick %s was started before (here or in another "
                     "process); not run again", tracker.job_id, tick,
                     extra={"job_id": tracker.job_id, "job_name": tracker.name})
    return won


__all__ = ["Tracker", "record_start"]
