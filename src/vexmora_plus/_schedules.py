"""Reading what the user wrote into what the engine takes: intervals, cron texts, zones, times.

Everything here is pure Python and raises before anything reaches the engine, so a call that
fails registers nothing. A ``TypeError`` means a value of the wrong kind, a ``ValueError`` a
value of the right kind that makes no sense; both name the parameter.
"""

from __future__ import annotations

import math
import re
import time
from collections.abc import Callable
from datetime import datetime, timedelta, timezone, tzinfo
from typing import Literal, TypeAlias, TypeVar, Union
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

T = TypeVar("T")

Interval: TypeAlias = Union[timedelta, float, str]
"""What ``every()`` accepts: a timedelta, seconds as a number, or text such as ``"5m"``."""

Zone: TypeAlias = Union[tzinfo, str]
"""A time zone: a ``ZoneInfo``, an IANA name such as ``"Europe/Berlin"``, a fixed offset
(``datetime.timezone``), or another ``tzinfo`` that names an IANA zone."""

FirstRun: TypeAlias = Union[Literal["now"], datetime]

# The engine keeps spans as signed 64-bit counts; a longer period cannot be represented.
_MAX_SECONDS = float(2**63)
# The last instant a tick may have: a day before datetime's end, so that it is a datetime
# in every zone.
_LAST_TICK = (datetime.max.replace(tzinfo=timezone.utc) - timedelta(days=1)).timestamp()
# The longest interval: its ticks stay before that instant for a scheduler running before
# 2100 (a bound that costs no clock reading).
_LONGEST = _LAST_TICK - datetime(2100, 1, 1, tzinfo=timezone.utc).timestamp()

_INTERVAL_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}
_INTERVAL_TEXT = re.compile(r"\s*\+?([0-9]+)([smhd])\s*", re.ASCII)


def interval_seconds(interval: object) -> float:
    """Seconds of an ``every()`` interval: a timedelta, a number, or "<count><s|m|h|d>"."""
    if isinstance(interval, timedelta):
        seconds = interval.total_seconds()
    elif isinstance(interval, bool) or not isinstance(interval, (int, float, str)):
        raise TypeError(
            "interval must be a timedelta, a number of seconds or text such as '10s', "
            f"not {type(interval).__name__}")
    elif isinstance(interval, str):
        match = _INTERVAL_TEXT.fullmatch(interval)
        if match is None:
            raise ValueError(
                f"invalid interval {interval!r}: expected a whole count and a unit s, m, h or "
                "d, such as '10s', '5m', '1h' or '2d' (for fractions of a second pass a number "
                "or a timedelta)")
        seconds = float(int(match[1]) * _INTERVAL_UNITS[match[2]])
    else:
        try:
            seconds = float(interval)
        except OverflowError:
            seconds = math.inf
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(f"interval must be a positive, finite span, got {interval!r}")
    if seconds < 1e-9:
        raise ValueError(f"interval {interval!r} is too short: the engine counts in whole "
                         "nanoseconds")
    if seconds > _LONGEST:
        raise ValueError(f"interval {interval!r} is too long: its ticks would come after the "
                         "year 9999, which a datetime cannot show")
    return seconds


# --- Cron -------------------------------------------------------------------------------------
#
# The engine reads numbers only. Names and shorthands are rewritten here into that grammar;
# everything else (ranges, steps, lists, bounds) is left for the engine to judge, so a numeric
# expression gets exactly the message the `vexmora` module gives for it.

SHORTHANDS = {
    "@yearly": "0 0 1 1 *",
    "@annually": "0 0 1 1 *",
    "@monthly": "0 0 1 * *",
    "@weekly": "0 0 * * 0",
    "@daily": "0 0 * * *",
    "@midnight": "0 0 * * *",
    "@hourly": "0 * * * *",
}

_FIELDS = ("minute", "hour", "day-of-month", "month", "day-of-week")
_MONTHS = {name: number for number, name in enumerate(
    ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"],
    start=1)}
_WEEKDAYS = {name: number for number, name in enumerate(
    ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"])}
_NAMES_BY_FIELD = {3: (_MONTHS, "JAN-DEC"), 4: (_WEEKDAYS, "SUN-SAT")}
_WORD = re.compile(r"[A-Za-z]+", re.ASCII)


def engine_cron(expression: str, numeric: str, call: Callable[[str], T]) -> T:
    """`call(numeric)`, an engine call that reads the expression; a ValueError it raises
    names the expression as written when names or a shorthand were translated."""
    try:
        return call(numeric)
    except ValueError as error:
        if numeric == expression:
            raise
        raise ValueError(f"{error} (read from {expression!r})") from error


def cron_numeric(expression: str) -> str:
    """The expression in the engine's numeric grammar.

    Shorthands (``@daily``) become their five fields; month names (JAN-DEC) and weekday
    names (SUN-SAT), in any case, become numbers in their own fields. SUN is 0, except as
    the upper end of a range, where it is 7, so that ``FRI-SUN`` means Friday to Sunday.
    Text without names or shorthands is returned unchanged.
    """
    if not isinstance(expression, str):
        raise TypeError(f"expression must be str, not {type(expression).__name__}")
    stripped = expression.strip()
    if stripped.startswith("@"):
        try:
            return SHORTHANDS[stripped.lower()]
        except KeyError:
            known = ", ".join(SHORTHANDS)
            raise ValueError(
                f"invalid cron expression {expression!r}: unknown shorthand {stripped!r} "
                f"(known: {known})") from None
    fields = stripped.split()
    if len(fields) != len(_FIELDS) or not any(_WORD.search(field) for field in fields):
        return expression
    return " ".join(_field_numeric(expression, index, field)
                    for index, field in enumerate(fields))


def _field_numeric(expression: str, index: int, field: str) -> str:
    names, span = _NAMES_BY_FIELD.get(index, ({}, ""))

    def number(word: re.Match[str]) -> str:
        name = word[0].upper()
        if name not in names:
            where = f"invalid cron expression {expression!r}: {_FIELDS[index]} field {field!r}"
            if not names:
                raise ValueError(f"{where}: names are allowed only in the month (JAN-DEC) "
                                 "and day-of-week (SUN-SAT) fields")
            raise ValueError(f"{where}: unknown name {word[0]!r} (expected {span})")
        if name == "SUN" and field[word.start() - 1:word.start()] == "-":
            return "7"
        return str(names[name])

    return _WORD.sub(number, field)


# --- Zones and moments ------------------------------------------------------------------------

def zone(value: object, parameter: str) -> tzinfo:
    """The zone of a ``Zone``: a ZoneInfo (from a name, or a tzinfo that names an IANA zone)
    or a ``datetime.timezone``; errors name `parameter`."""
    if isinstance(value, timezone):
        if value.utcoffset(None) % timedelta(seconds=1):
            raise ValueError(f"{parameter}: the engine takes offsets in whole seconds, not "
                             f"{value!r}")
        return value
    if isinstance(value, ZoneInfo):
        if value.key is None:
            # The engine finds a zone by its name; a zone read from a file has none.
            raise ValueError(f"{parameter}: this ZoneInfo has no key (it was read from a file); "
                             "pass a zone name such as 'Europe/Berlin'")
        return value
    if isinstance(value, tzinfo):
        # pytz's zones name theirs in `zone`, zoneinfo-like ones in `key`.
        name = getattr(value, "key", None) or getattr(value, "zone", None)
        if not isinstance(name, str):
            raise ValueError(f"{parameter}: a {type(value).__name__} that names no IANA zone; "
                             "pass a ZoneInfo, an IANA zone name such as 'Europe/Berlin', or "
                             "a datetime.timezone")
        value = name
    elif not isinstance(value, str):
        raise TypeError(f"{parameter} must be a ZoneInfo, an IANA zone name such as "
                        f"'Europe/Berlin' or a datetime.timezone, not {type(value).__name__}")
    try:
        return ZoneInfo(value)
    except (ZoneInfoNotFoundError, ValueError, OSError) as error:
        raise ValueError(f"{parameter}: unknown time zone {value!r}") from error


def zone_name(value: tzinfo | None) -> str | None:
    """The engine's name of a zone from ``zone()`` (None: the local zone): a ZoneInfo's key,
    "UTC", or a fixed offset in the form the engine's zone library builds in
    ("Fixed/UTC+05:30:00"), which needs no zone database."""
    if value is None:
        return None
    if isinstance(value, ZoneInfo):
        return value.key
    offset = value.utcoffset(None)
    assert offset is not None  # a datetime.timezone always has one
    if not offset:
        return "UTC"
    seconds = int(offset.total_seconds())
    sign = "-" if seconds < 0 else "+"
    minutes, second = divmod(abs(seconds), 60)
    return f"Fixed/UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}:{second:02d}"


def timestamp(moment: datetime, default_zone: tzinfo | None) -> float:
    """Unix seconds of `moment`; a naive one is read in `default_zone` (None: local time)."""
    if moment.tzinfo is None and default_zone is not None:
        moment = moment.replace(tzinfo=default_zone)
    return moment.timestamp()


def seconds_until(moment: datetime, default_zone: tzinfo | None) -> float:
    """Seconds from now until `moment`, 0 when it has passed."""
    return max(0.0, timestamp(moment, default_zone) - time.time())


def first_in(first_run: object, default_zone: tzinfo | None) -> float | None:
    """The engine's ``first_in`` for ``every(first_run=...)``."""
    if first_run is None:
        return None
    if isinstance(first_run, datetime):
        return seconds_until(first_run, default_zone)
    if isinstance(first_run, str):
        if first_run == "now":
            return 0.0
        raise ValueError(f"first_run must be 'now', a datetime or None, not {first_run!r}")
    raise TypeError(f"first_run must be 'now', a datetime or None, not "
                    f"{type(first_run).__name__}")


def bounds(start: object, end: object, jitter: object,
           default_zone: tzinfo | None) -> tuple[float | None, float | None, float]:
    """The engine's ``start``, ``end`` (Unix seconds or None) and ``jitter`` (seconds)."""
    if start is None and end is None and jitter is None:  # most jobs: spare the checks
        return None, None, 0.0
    times: list[float | None] = []
    for value, parameter in ((start, "start"), (end, "end")):
        if value is None:
            times.append(None)
        elif isinstance(value, datetime):
            times.append(timestamp(value, default_zone))
        else:
            raise TypeError(f"{parameter} must be a datetime or None, not "
                            f"{type(value).__name__}")
    not_before, not_after = times
    if not_before is not None and not_after is not None and not_after < not_before:
        raise ValueError("end must not be before start")
    spread = 0.0 if jitter is None else span_seconds(jitter, "jitter")
    if not (0 <= spread < 2.0**63) or spread != spread:
        raise ValueError(f"jitter must be a non-negative span, not {jitter!r}")
    return not_before, not_after, spread


def span_seconds(value: object, parameter: str) -> float:
    """Seconds of a span given as a timedelta or a number of seconds."""
    if isinstance(value, timedelta):
        return value.total_seconds()
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    raise TypeError(f"{parameter} must be a timedelta, a number of seconds or None, not "
                    f"{type(value).__name__}")


def moment(seconds: float | None, shown_in: tzinfo | None) -> datetime | None:
    """An aware datetime for Unix `seconds` in `shown_in` (None: the local zone)."""
    if seconds is None:
        return None
    if shown_in is not None:
        return datetime.fromtimestamp(seconds, shown_in)  # one conversion, via tzinfo.fromutc
    return datetime.fromtimestamp(seconds, timezone.utc).astimezone()
