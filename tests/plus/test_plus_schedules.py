"""How intervals, cron texts and zones are read, before anything reaches the engine."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone, tzinfo
from zoneinfo import ZoneInfo

import pytest

from vexmora_plus import Scheduler
from vexmora_plus._schedules import SHORTHANDS, cron_numeric, interval_seconds, zone, zone_name


@pytest.mark.parametrize("interval, seconds", [
    ("10s", 10), ("5m", 300), ("1h", 3600), ("2d", 172800), ("05m", 300), ("+5m", 300),
    (" 10s ", 10), ("86400s", 86400),
    (1, 1), (30, 30), (0.5, 0.5), (1e-9, 1e-9),
    (timedelta(milliseconds=250), 0.25), (timedelta(days=1, hours=1), 90000),
])
def test_interval_forms(interval: object, seconds: float) -> None:
    assert interval_seconds(interval) == seconds


@pytest.mark.parametrize("interval, error", [
    ("0s", ValueError), ("10", ValueError), ("10 s", ValueError), ("1.5h", ValueError),
    ("0.5s", ValueError), ("1h30m", ValueError), ("-5s", ValueError), ("10S", ValueError),
    ("10ms", ValueError), ("1w", ValueError), ("", ValueError), ("١٠s", ValueError),
    (0, ValueError), (-1, ValueError), (1e-12, ValueError), (float("nan"), ValueError),
    (float("inf"), ValueError), (2.0**63, ValueError), (10**400, ValueError),
    (timedelta(0), ValueError), (timedelta(seconds=-1), ValueError),
    (1e12, ValueError), (timedelta.max, ValueError),    # ticks past the year 9999
    (True, TypeError), (None, TypeError), (b"10s", TypeError), ([10], TypeError),
])
def test_bad_intervals_name_the_parameter(interval: object, error: type[Exception]) -> None:
    with pytest.raises(error, match="interval"):
        interval_seconds(interval)


@pytest.mark.parametrize("expression, numeric", [
    ("0 9 * * MON-FRI", "0 9 * * 1-5"),
    ("0 9 * * mon-Fri", "0 9 * * 1-5"),
    ("0 0 1 JAN *", "0 0 1 1 *"),
    ("0 0 * jan,Jul,DEC *", "0 0 * 1,7,12 *"),
    ("0 0 * MAR-NOV/2 *", "0 0 * 3-11/2 *"),
    ("0 0 * * SUN", "0 0 * * 0"),
    ("0 0 * * SUN-SAT", "0 0 * * 0-6"),
    ("0 0 * * FRI-SUN", "0 0 * * 5-7"),         # SUN ending a range is 7: Friday to Sunday
    ("0 0 * * SAT,SUN", "0 0 * * 6,0"),
    ("0 0 13 FEB FRI", "0 0 13 2 5"),
    ("  30   2 * * 1-5 ", "  30   2 * * 1-5 "),  # numeric text goes to the engine untouched
    ("*/15 * * * *", "*/15 * * * *"),
    ("0 9 * *", "0 9 * *"),                     # wrong field counts are the engine's to judge
    *[(shorthand, fields) for shorthand, fields in SHORTHANDS.items()],
    ("@DAILY", "0 0 * * *"),
    (" @Hourly ", "0 * * * *"),
])
def test_cron_names_and_shorthands(expression: str, numeric: str) -> None:
    assert cron_numeric(expression) == numeric


def test_shorthands_mean_what_cron_means() -> None:
    assert SHORTHANDS == {
        "@yearly": "0 0 1 1 *", "@annually": "0 0 1 1 *", "@monthly": "0 0 1 * *",
        "@weekly": "0 0 * * 0", "@daily": "0 0 * * *", "@midnight": "0 0 * * *",
        "@hourly": "0 * * * *",
    }


@pytest.mark.parametrize("expression, message", [
    ("0 9 * * FOO", r"day-of-week field 'FOO': unknown name 'FOO' \(expected SUN-SAT\)"),
    ("0 0 * MON *", r"month field 'MON': unknown name 'MON' \(expected JAN-DEC\)"),
    ("0 0 * * JAN", r"day-of-week field 'JAN': unknown name"),
    ("0 0 * * MONDAY", r"unknown name 'MONDAY'"),
    ("MON 9 * * *", r"minute field 'MON': names are allowed only in the month"),
    ("0 0 L * *", r"day-of-month field 'L': names are allowed only"),
    ("@reboot", r"unknown shorthand '@reboot'"),
    ("@every 5m", r"unknown shorthand"),
])
def test_names_out_of_place_are_refused(expression: str, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        cron_numeric(expression)


@pytest.mark.parametrize("given, key", [
    ("America/New_York", "America/New_York"),
    (ZoneInfo("Australia/Lord_Howe"), "Australia/Lord_Howe"),
    ("UTC", "UTC"),
])
def test_scheduler_zone(given: ZoneInfo | str, key: str) -> None:
    scheduler = Scheduler(timezone=given)
    try:
        assert isinstance(scheduler.timezone, ZoneInfo) and scheduler.timezone.key == key
    finally:
        scheduler.shutdown()


class NamedZone(tzinfo):
    """A tzinfo of another library that names its IANA zone (as pytz's do, in `zone`)."""

    zone = "Asia/Kolkata"

    def utcoffset(self, dt: datetime | None) -> timedelta:
        return timedelta(hours=5, minutes=30)

    def dst(self, dt: datetime | None) -> timedelta:
        return timedelta(0)

    def tzname(self, dt: datetime | None) -> str:
        return "IST"


@pytest.mark.parametrize("given, name", [
    (timezone.utc, "UTC"),
    (timezone(timedelta(0), "Z"), "UTC"),
    (timezone(timedelta(hours=5, minutes=30)), "Fixed/UTC+05:30:00"),
    (timezone(timedelta(hours=-8)), "Fixed/UTC-08:00:00"),
    (timezone(-timedelta(hours=3, minutes=30, seconds=15)), "Fixed/UTC-03:30:15"),
    (NamedZone(), "Asia/Kolkata"),
    ("Europe/Berlin", "Europe/Berlin"),
])
def test_fixed_offsets_and_named_zones(given: tzinfo | str, name: str) -> None:
    assert zone_name(zone(given, "tz")) == name


@pytest.mark.parametrize("given, message", [
    (timezone(timedelta(microseconds=1)), "whole seconds"),
    (type("Nameless", (tzinfo,), {})(), "names no IANA zone"),
])
def test_zones_the_engine_cannot_take(given: tzinfo, message: str) -> None:
    with pytest.raises(ValueError, match=f"^tz: .*{message}"):
        zone(given, "tz")
