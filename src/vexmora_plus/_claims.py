"""Jobs that run each tick in one process of many, through vexmora_once's claims.

Every process names a run by its tick, the same text in each of them, and only the process
whose claim of ``(job key, tick)`` succeeds calls the job. The tick texts here follow the
schedules of vexmora_plus (sub-second intervals, a chosen first run, cron in any zone) and
can change with ``Job.reschedule()``, so the tick of a job is read through a ``TickSource``
that the reschedule points elsewhere.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from datetime import datetime, timezone, tzinfo

import vexmora_once

Claims = vexmora_once.Claims


def _utc_text(seconds: float) -> str:
    return datetime.fromtimestamp(seconds, timezone.utc).isoformat()


class TickSource:
    """The tick of a run starting now, for the job's current schedule."""

    __slots__ = ("_tick", "_text_of", "ttl")

    def __init__(self) -> None:
        self._tick: Callable[[], tuple[str, bool]] = lambda: (
            _utc_text(math.floor(time.time())), True)
        self._text_of: Callable[[float], str] = lambda at: _utc_text(math.floor(at))
        self.ttl = vexmora_once.MIN_TTL

    def __call__(self) -> tuple[str, bool]:
        """The tick's text, and whether it may still be claimed."""
        return self._tick()

    def text_of(self, at: float) -> str:
        """The text of the tick due at `at` (Unix seconds), as its run here would claim it:
        a tick made up after a restart is claimed under the same text as its run."""
        return self._text_of(at)

    def every(self, period: float, first_in: float | None) -> None:
        """Run n is due at registration + first_in + n × period on the monotonic clock; its
        tick is the slot ``floor(scheduled wall time / period)``, so processes registered at
        different moments agree on it, and a run up to one period late keeps its own."""
        offset = period if first_in is None else first_in
        mono_first = time.monotonic() + offset
        wall_first = time.time() + offset

        def tick() -> tuple[str, bool]:
            runs = max(0, math.floor((time.monotonic() - mono_first) / period))
            return _utc_text(math.floor((wall_first + runs * period) / period) * period), True

        def text_of(at: float) -> str:
            runs = round((at - wall_first) / period)
            return _utc_text(math.floor((wall_first + runs * period) / period) * period)

        self._tick = tick
        self._text_of = text_of
        self.ttl = max(vexmora_once.MIN_TTL, 2.0 * period + 60.0)

    def cron(self, expression: str, zone: tzinfo | None) -> None:
        """The minute the run was scheduled for: the latest minute at or before its start at
        which `expression` fires in `zone` (None: the local zone), however late the run
        starts, as vexmora_once finds it for vexmora's cron jobs. A run that starts half the
        claim's lifetime or more after that minute leaves it alone (another process's claim
        may have expired), as vexmora_once's own cron jobs do."""
        ticks = vexmora_once.CronTicks(expression, zone=zone)

        def tick() -> tuple[str, bool]:
            start = time.time()
            at = ticks.tick_time(start)
            return vexmora_once._minute_text(at, zone), start - at < self.ttl / 2

        self._tick = tick
        self._text_of = lambda at: vexmora_once._minute_text(at, zone)
        self.ttl = vexmora_once.MIN_TTL

    def at(self, at: float) -> None:
        self._tick = lambda: (_utc_text(at), True)
        self._text_of = lambda _: _utc_text(at)
        self.ttl = vexmora_once.MIN_TTL


def claimed(claims: Claims, callback: Callable[[], object], key: str,
            ticks: TickSource) -> Callable[[], object]:
    """`callback`, run only when this process wins the claim of the current tick."""
    # The late-aware form of vexmora_once.wrap (same distribution): a tick that may no longer
    # be claimed safely is left alone.
    return vexmora_once._wrap(claims, callback, ticks, name=key,
                              ttl=max(ticks.ttl, vexmora_once.MIN_TTL))
