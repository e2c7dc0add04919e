"""Tick identity: the text that names the tick a run claims, for interval and cron jobs.

Apart from the claims and the wrapper because it is pure arithmetic on clocks: an interval
run's wall-clock slot, and the cron minute a run was scheduled for, found with vexmora's
grammar by walking stretches of constant UTC offset backwards (a local time skipped when
clocks go forward never matches, one lived twice matches twice). ``current_tick()`` lives
here too: the tick the running job claimed, set by the wrapper.
"""

from __future__ import annotations

import contextvars
import math
import re
import time
from datetime import datetime, timezone, tzinfo
from typing import Callable

CRON_EARLY = 5.0
"""A cron run that starts up to this many seconds before a matching minute (by the wall
clock) claims that minute: vexmora times runs on the monotonic clock, so a wall clock
stepped back after the run was scheduled reads a little short of the minute."""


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
