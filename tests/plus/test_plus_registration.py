"""Registering jobs: ids, handles, names, decorators, and what bad input does."""

from __future__ import annotations

import functools
import re
import sys
import threading
import time
from collections.abc import Callable
from datetime import date, datetime, timedelta, timezone
from typing import Any
from zoneinfo import ZoneInfo

import pytest

from vexmora_plus import Job, JobInfo, Scheduler
from vexmora_plus._schedules import SHORTHANDS
from plus_helpers import wait_until

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
FAR = datetime(2099, 1, 1, tzinfo=timezone.utc)


def nothing() -> None:
    pass


def two_args(a: int, b: int) -> None:
    pass


def wrong(value: object) -> Any:
    """`value`, hidden from the type checker: these tests pass what it would refuse."""
    return value


def info(job: Job) -> JobInfo:
    found = job.info()
    assert found is not None
    return found


def test_decorator_returns_the_function_unchanged(scheduler: Scheduler) -> None:
    @scheduler.every("1h", args=(1,))
    def double(x: int) -> int:
        return 2 * x

    @scheduler.cron("@daily", id="nightly")
    async def nightly() -> str:
        return "done"

    @scheduler.at(FAR, args=(21,))
    def triple(x: int) -> int:
        return 3 * x

    if sys.version_info >= (3, 11):
        from typing import assert_type

        assert_type(double(1), int)      # mypy: the decorated functions keep their types
        assert_type(triple(1), int)
    assert double(21) == 42 and triple(2) == 6
    assert double.__name__ == "double" and not isinstance(double, Job)
    assert [job.name for job in scheduler.jobs()] == ["double", "nightly", "triple"]
    assert scheduler.get_job("nightly") is not None


def test_ids_handles_and_listing(scheduler: Scheduler) -> None:
    first = scheduler.every("5m", nothing)
    second = scheduler.cron("0 9 * * MON-FRI", nothing, id="report", tz="Europe/Berlin")
    third = scheduler.at(FAR, nothing, id="once")

    assert UUID.fullmatch(first.id)                   # default id: the engine's
    assert (second.id, third.id) == ("report", "once")
    assert scheduler.jobs() == [first, second, third]  # registration order
    assert scheduler.get_job("report") == second and scheduler.get_job("nope") is None
    assert len({first, second, third, scheduler.get_job(first.id)}) == 3

    report = info(second)
    assert report.id == "report" and report.name == "nothing" and not report.paused
    assert report.schedule == "cron 0 9 * * 1-5 (Europe/Berlin)"
    assert report.next_run is not None and report.next_run.tzinfo == ZoneInfo("Europe/Berlin")
    assert (report.next_run.hour, report.next_run.minute) == (9, 0)
    assert report.next_run.isoweekday() <= 5
    assert (report.last_run, report.run_count, report.error_count, report.running,
            report.coalesced_count, report.timeout_count, report.last_error) == (
        None, 0, 0, 0, 0, 0, None)
    assert info(first).schedule == "every 300s"
    assert info(third).next_run == FAR                # shown in the scheduler's zone, UTC

    assert second.remove() is True
    assert second.remove() is False and second.info() is None and second.pause() is False
    assert scheduler.jobs() == [first, third] and scheduler.get_job("report") is None


@pytest.mark.parametrize("func, options, name", [
    (nothing, {}, "nothing"),
    (print, {}, "print"),
    (lambda: None, {}, "<lambda>"),
    (functools.partial(print, "x"), {}, "print"),
    (nothing, {"name": "nightly report"}, "nightly report"),
    (print, {"args": ("x",), "kwargs": {"end": ""}}, "print"),
    (Scheduler, {"args": (1,)}, "Scheduler"),
])
def test_job_names(scheduler: Scheduler, func: Callable[..., object],
                   options: dict[str, Any], name: str) -> None:
    job = scheduler.every("1h", func, **options)
    assert job.name == name and info(job).name == name


def test_interval_is_shown_as_the_engine_reads_it(scheduler: Scheduler) -> None:
    intervals: list[timedelta | float | str] = ["2d", 0.5, timedelta(minutes=1, seconds=0.5)]
    shown = [info(scheduler.every(interval, nothing)).schedule for interval in intervals]
    assert shown == ["every 172800s", "every 500ms", "every 60.5s"]


@pytest.mark.parametrize("expression", [
    "0 9 * * MON-FRI", "0 0 * * FRI-SUN", "0 0 * jan,Jul,DEC *", *SHORTHANDS,
])
def test_translated_cron_is_accepted_by_the_engine(scheduler: Scheduler,
                                                   expression: str) -> None:
    from vexmora_plus._schedules import cron_numeric

    assert info(scheduler.cron(expression, nothing)).schedule == (
        f"cron {cron_numeric(expression)} (UTC)")


def test_duplicate_ids(scheduler: Scheduler) -> None:
    old = scheduler.every("5m", nothing, id="sync")
    with pytest.raises(ValueError, match="id: a job with id 'sync' already exists"):
        scheduler.every("10m", nothing, id="sync")
    assert scheduler.jobs() == [old] and info(old).schedule == "every 300s"

    # A replacement the engine refuses leaves the old job in place.
    with pytest.raises(ValueError, match="invalid cron expression"):
        scheduler.cron("0 24 * * *", nothing, id="sync", replace=True)
    assert scheduler.jobs() == [old]

    other = scheduler.every("1h", nothing)
    new = scheduler.cron("@hourly", nothing, id="sync", replace=True)
    assert new != old and old.info() is None
    assert scheduler.jobs() == [other, new]           # the replacement is the newest
    assert info(new).schedule == "cron 0 * * * * (UTC)"
    # The old handle acts on its own registration only, never on the one now under its id.
    assert old.remove() is False and old.pause() is False
    assert scheduler.get_job("sync") == new and not info(new).paused


def test_registrations_from_many_threads(scheduler: Scheduler) -> None:
    outcomes: list[str] = []
    start = threading.Barrier(16)

    def register(n: int) -> None:
        start.wait()
        scheduler.every("1h", nothing, id=f"own-{n}")
        try:
            scheduler.every("1h", nothing, id="shared")
            outcomes.append("added")
        except ValueError:
            outcomes.append("refused")

    threads = [threading.Thread(target=register, args=(n,)) for n in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert sorted(outcomes) == ["added"] + ["refused"] * 15
    assert sorted(job.id for job in scheduler.jobs()) == sorted(
        ["shared", *(f"own-{n}" for n in range(16))])


def test_context_manager_shuts_down() -> None:
    with Scheduler(timezone="UTC") as scheduler:
        scheduler.every("1h", nothing)
        scheduler.start()
        with pytest.raises(RuntimeError):
            scheduler.start()
    with pytest.raises(RuntimeError, match="shut down"):
        scheduler.start()
    with pytest.raises(RuntimeError, match="shut down"):
        scheduler.run()
    assert scheduler.shutdown() is True               # again: harmless


def test_scheduler_local_zone_by_default() -> None:
    scheduler = Scheduler()
    assert scheduler.timezone is None
    scheduler.shutdown()


BAD_CALLS: list[tuple[str, Callable[[Scheduler], object], type[Exception], str]] = [
    ("zero interval", lambda s: s.every(0, nothing), ValueError, "interval"),
    ("interval text", lambda s: s.every("5 minutes", nothing), ValueError, "interval"),
    ("interval type", lambda s: s.every(wrong(None), nothing), TypeError, "interval"),
    ("first_run text", lambda s: s.every("5m", nothing, first_run=wrong("soon")),
     ValueError, "first_run"),
    ("first_run type", lambda s: s.every("5m", nothing, first_run=wrong(5)),
     TypeError, "first_run"),
    ("cron fields", lambda s: s.cron("0 9 * *", nothing), ValueError,
     r"^invalid cron expression '0 9 \* \*': expected 5 fields"),
    ("cron range", lambda s: s.cron("0 24 * * MON", nothing), ValueError,
     r"hour field '24'.*\(read from '0 24 \* \* MON'\)"),
    ("cron name", lambda s: s.cron("0 9 * * FOO", nothing), ValueError, "day-of-week"),
    ("cron shorthand", lambda s: s.cron("@reboot", nothing), ValueError, "@reboot"),
    ("cron type", lambda s: s.cron(wrong(5), nothing), TypeError, "expression"),
    ("unknown tz", lambda s: s.cron("@daily", nothing, tz="Mars/Base"), ValueError,
     "tz: unknown time zone 'Mars/Base'"),
    ("malformed tz", lambda s: s.cron("@daily", nothing, tz="../etc"), ValueError, "tz"),
    ("tz type", lambda s: s.cron("@daily", nothing, tz=wrong(1)), TypeError, "tz"),
    ("interval past 9999", lambda s: s.every(timedelta.max, nothing), ValueError,
     "year 9999"),
    ("args misfit", lambda s: s.every(5, two_args, args=(1,)), TypeError,
     r"^job 'two_args': two_args\(a, b\) cannot be called so: missing a required argument: "
     r"'b'; .* here 1 positional argument$"),
    ("kwargs misfit", lambda s: s.cron("@daily", two_args, args=(1, 2), kwargs={"c": 3},
                                       id="sum"), TypeError,
     r"^job 'sum': .*unexpected keyword argument 'c'.*here 2 positional arguments, keywords c$"),
    ("arguments missing", lambda s: s.at(FAR, two_args), TypeError, "here no arguments"),
    ("when text", lambda s: s.at(wrong("2030-01-01"), nothing), TypeError, "when"),
    ("when date", lambda s: s.at(wrong(date(2030, 1, 1)), nothing),
     TypeError, "when"),
    ("func", lambda s: s.every("5m", wrong("nothing")), TypeError, "func"),
    ("args", lambda s: s.every("5m", print, args=wrong([1])), TypeError, "args"),
    ("kwargs", lambda s: s.every("5m", print, kwargs=wrong([("end", "")])),
     TypeError, "kwargs"),
    ("empty id", lambda s: s.every("5m", nothing, id=""), ValueError, "id"),
    ("id type", lambda s: s.every("5m", nothing, id=wrong(5)), TypeError, "id"),
    ("name type", lambda s: s.every("5m", nothing, name=wrong(5)), TypeError, "name"),
    ("max_retries", lambda s: s.every("5m", nothing, max_retries=-1), ValueError,
     "max_retries"),
    ("max_retries type", lambda s: s.every("5m", nothing, max_retries=wrong(1.5)),
     TypeError, "max_retries"),
    ("retry_backoff", lambda s: s.every("5m", nothing, retry_backoff=-0.5), ValueError,
     "retry_backoff"),
    ("retry_backoff nan", lambda s: s.every("5m", nothing, retry_backoff=float("nan")),
     ValueError, "retry_backoff"),
    ("retry_backoff inf", lambda s: s.every("5m", nothing, retry_backoff=float("inf")),
     ValueError, "retry_backoff"),
    ("timeout zero", lambda s: s.at(FAR, nothing, timeout=0), ValueError, "timeout"),
    ("timeout huge", lambda s: s.at(FAR, nothing, timeout=1e300), ValueError, "timeout"),
    ("timeout type", lambda s: s.at(FAR, nothing, timeout=wrong("5s")),
     TypeError, "timeout"),
    ("max_instances", lambda s: s.cron("@daily", nothing, max_instances=0), ValueError,
     "max_instances"),
    ("max_instances huge", lambda s: s.cron("@daily", nothing, max_instances=2**32),
     ValueError, "max_instances"),
    ("decorator form", lambda s: s.every("0s"), ValueError, "interval"),
]


@pytest.mark.parametrize("call, error, message", [case[1:] for case in BAD_CALLS],
                         ids=[case[0] for case in BAD_CALLS])
def test_bad_input_registers_nothing(scheduler: Scheduler, call: Callable[[Scheduler], object],
                                     error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call(scheduler)
    assert scheduler.jobs() == []


@pytest.mark.parametrize("arguments, error, message", [
    ({"timezone": "Mars/Base"}, ValueError, "timezone: unknown time zone 'Mars/Base'"),
    ({"timezone": ""}, ValueError, "timezone"),
    ({"timezone": 1}, TypeError, "timezone"),
    ({"max_workers": 0}, ValueError, "max_workers"),
    ({"max_workers": 2.0}, TypeError, "max_workers"),
    ({"logger": "vexmora"}, TypeError, "logger"),
])
def test_bad_scheduler_arguments(arguments: dict[str, Any], error: type[Exception],
                                 message: str) -> None:
    with pytest.raises(error, match=message):
        Scheduler(**arguments)


@pytest.mark.parametrize("wait, timeout, error", [
    (True, -1, ValueError), (True, float("nan"), ValueError), (True, "1", TypeError),
])
def test_bad_shutdown_timeout(scheduler: Scheduler, wait: bool, timeout: object,
                              error: type[Exception]) -> None:
    with pytest.raises(error, match="timeout"):
        scheduler.shutdown(wait, wrong(timeout))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"start": "tomorrow"}, TypeError, "start must be a datetime"),
    ({"end": 5}, TypeError, "end must be a datetime"),
    ({"start": datetime(2030, 1, 2, tzinfo=timezone.utc),
      "end": datetime(2030, 1, 1, tzinfo=timezone.utc)}, ValueError, "end must not be before"),
    ({"jitter": -1}, ValueError, "jitter must be a non-negative"),
    ({"jitter": timedelta(seconds=-1)}, ValueError, "jitter must be a non-negative"),
    ({"jitter": "1s"}, TypeError, "jitter must be a timedelta"),
])
def test_bounds_and_jitter_are_checked(scheduler: Scheduler, kwargs: dict[str, Any],
                                       error: type[Exception], text: str) -> None:
    registers: list[Callable[[], Job]] = [
        lambda: scheduler.every(60, print, **kwargs),
        lambda: scheduler.cron("0 9 * * *", print, **kwargs),
    ]
    for register in registers:
        with pytest.raises(error, match=text):
            register()
    assert scheduler.jobs() == []


def test_start_end_and_jitter_shape_the_runs(scheduler: Scheduler) -> None:
    now = datetime.now(timezone.utc)
    later = scheduler.cron("* * * * *", print, start=now + timedelta(hours=2))
    info = later.info()
    assert info is not None and info.next_run is not None
    assert info.next_run >= now + timedelta(hours=2)
    runs: list[float] = []
    ending = scheduler.every(0.05, lambda: runs.append(time.monotonic()), first_run="now",
                             end=now + timedelta(seconds=0.4), jitter=timedelta(seconds=0.01))
    scheduler.start()
    wait_until(lambda: ending.info() is None, timeout=20)   # ended after its last tick
    assert 1 <= len(runs) <= 10
    assert scheduler.every(60, print, end=now - timedelta(seconds=1)).info() is None


def test_a_function_signature_is_read_once(scheduler: Scheduler,
                                           monkeypatch: pytest.MonkeyPatch) -> None:
    import inspect
    reads: list[object] = []
    real = inspect.signature

    def counted(func: Callable[..., object]) -> inspect.Signature:
        reads.append(func)
        return real(func)

    monkeypatch.setattr(inspect, "signature", counted)

    def add(a: int, b: int = 0) -> None:
        pass

    for n in range(3):
        scheduler.every(60, add, args=(n,))
        scheduler.every(60, nothing)
        scheduler.every(60, add, args=(n, n))
    assert reads.count(add) == 1
    with pytest.raises(TypeError, match="job 'add'"):
        scheduler.every(60, add)                # a new shape is checked
