"""Listeners and their events, failures in the log, worker names, run_now and reschedule."""

from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import textwrap
import functools
import threading
import time
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest

from plus_helpers import PACKAGE_PARENT, wait_until
from vexmora_plus import (Event, Job, JobCoalesced, JobFailed, JobInfo, JobRemoved,
                          JobSucceeded, JobTimedOut, Scheduler)
from vexmora_plus._events import Dispatcher


def info(job: Job) -> JobInfo:
    found = job.info()
    assert found is not None
    return found


class Recorder:
    """A listener that keeps every event it is given."""

    def __init__(self) -> None:
        self.events: list[Event] = []
        self.threads: set[str] = set()

    def __call__(self, event: Event) -> None:
        self.threads.add(threading.current_thread().name)
        self.events.append(event)

    def of(self, kind: str) -> list[Event]:
        return [event for event in list(self.events) if event.kind == kind]


def test_attempts_are_told_with_their_outcome(scheduler: Scheduler) -> None:
    everything, failures = Recorder(), Recorder()
    scheduler.add_listener(everything)
    scheduler.add_listener(failures, events="failure")
    calls: list[int] = []

    def flaky() -> None:
        calls.append(1)
        if len(calls) == 1:
            raise ValueError("first attempt")

    scheduler.every("1h", flaky, id="flaky", name="flaky job", first_run="now",
                    max_retries=1, retry_backoff=0)
    scheduler.start()
    wait_until(lambda: everything.of("success"))

    failed, succeeded = everything.events[:2]
    assert isinstance(failed, JobFailed) and isinstance(succeeded, JobSucceeded)
    assert (failed.job_id, failed.job_name, failed.attempt, failed.will_retry) == (
        "flaky", "flaky job", 1, True)
    assert isinstance(failed.exception, ValueError) and str(failed.exception) == "first attempt"
    assert failed.exception.__traceback__ is not None
    assert succeeded.attempt == 2 and succeeded.duration >= timedelta(0)
    # Both attempts belong to the run of the first tick, due at registration.
    assert failed.scheduled is not None and succeeded.scheduled == failed.scheduled
    assert timedelta(0) <= failed.time - failed.scheduled < timedelta(minutes=1)
    assert succeeded.time.tzinfo == scheduler.timezone      # the job's zone (UTC)
    assert abs(succeeded.time - datetime.now(timezone.utc)) < timedelta(minutes=1)
    assert failures.events == [failed]
    assert everything.threads <= {f"vexmora-worker-{n}" for n in range(4)}


def test_a_listener_that_raises_is_logged_and_changes_nothing(
        scheduler: Scheduler, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.ERROR, logger="vexmora")
    after = Recorder()

    def broken(event: Event) -> None:
        raise RuntimeError("listener bug")

    scheduler.add_listener(broken)
    scheduler.add_listener(after)            # still called after the one that raised
    job = scheduler.every(0.05, lambda: None, id="beat", first_run="now")
    scheduler.start()
    wait_until(lambda: info(job).run_count >= 3 and len(after.of("success")) >= 3)
    record = next(r for r in caplog.records if "listener" in r.getMessage())
    assert record.exc_info is not None and isinstance(record.exc_info[1], RuntimeError)
    assert (getattr(record, "job_id"), getattr(record, "job_name")) == ("beat", "<lambda>")

    assert scheduler.remove_listener(broken) is True
    assert scheduler.remove_listener(broken) is False


def test_failures_go_to_the_log_not_to_excepthook(
        scheduler: Scheduler, caplog: pytest.LogCaptureFixture,
        capfd: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch) -> None:
    hooked: list[object] = []
    monkeypatch.setattr(sys, "excepthook", lambda *args: hooked.append(args))
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args))
    caplog.set_level(logging.WARNING, logger="vexmora")

    def broken() -> None:
        raise ValueError("bad input")

    job = scheduler.every("1h", broken, id="import", name="nightly import", first_run="now",
                          max_retries=1, retry_backoff=0)
    scheduler.start()
    wait_until(lambda: info(job).error_count == 1)
    records = [r for r in caplog.records if getattr(r, "job_id", None) == "import"]
    assert [r.levelno for r in records] == [logging.WARNING, logging.ERROR]  # retried, final
    final = records[-1]
    assert getattr(final, "job_name") == "nightly import"
    assert "'import'" in final.getMessage() and "nightly import" in final.getMessage()
    assert final.exc_info is not None and isinstance(final.exc_info[1], ValueError)
    assert hooked == [] and "bad input" not in capfd.readouterr().err
    assert info(job).last_error == "ValueError: bad input"


def test_timeouts_and_skipped_ticks(scheduler: Scheduler,
                                    caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="vexmora")
    events = Recorder()
    scheduler.add_listener(events, events=["timeout", "coalesced"])
    release = threading.Event()
    scheduler.every(0.05, lambda: release.wait(30), id="slow", first_run="now", timeout=0.1)
    scheduler.start()
    wait_until(lambda: events.of("timeout") and events.of("coalesced"))
    release.set()
    assert all(isinstance(e, (JobTimedOut, JobCoalesced)) and e.job_id == "slow"
               for e in events.events)
    assert any(r.levelno == logging.WARNING and getattr(r, "job_id", None) == "slow"
               and "timed out" in r.getMessage() for r in caplog.records)


def test_ticks_passed_while_the_process_was_stopped_are_told_as_missed() -> None:
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, threading
            from vexmora_plus import Scheduler
            told = []
            seen = threading.Event()
            s = Scheduler(timezone="UTC")
            s.add_listener(lambda e: (told.append(e), seen.set()), events="missed")
            job = s.every(0.1, lambda: None, id="beat", first_run="now")
            s.start()
            print("ready", flush=True)
            sys.stdin.readline()          # the parent stopped and continued this process
            assert seen.wait(30), "no missed event"
            info = job.info()
            print(told[0].job_id, told[0].count, info.missed_count, told[0].scheduled < told[0].time,
                  flush=True)
            s.shutdown()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": PACKAGE_PARENT})
    try:
        assert child.stdout is not None and child.stdin is not None
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        os.kill(child.pid, signal.SIGSTOP)
        time.sleep(1.0)                   # ten ticks pass while no thread of it runs
        os.kill(child.pid, signal.SIGCONT)
        child.stdin.write("go\n")
        child.stdin.flush()
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    job_id, count, total, ordered = out.split()
    assert job_id == "beat" and int(count) >= 5 and int(total) >= int(count)
    assert ordered == "True"


@pytest.mark.parametrize("reason", ["removed", "replaced", "finished"])
def test_removed_events(scheduler: Scheduler, reason: str) -> None:
    events = Recorder()
    scheduler.add_listener(events, events="removed")
    if reason == "finished":
        scheduler.at(datetime.now(timezone.utc), lambda: None, id="job", name="old")
        scheduler.start()
        wait_until(lambda: events.events)
    elif reason == "replaced":
        scheduler.every("1h", print, id="job", name="old")
        scheduler.every("2h", print, id="job", name="new", replace=True)
    else:
        job = scheduler.every("1h", print, id="job", name="old")
        assert job.remove() is True and job.remove() is False
    [event] = events.events
    assert isinstance(event, JobRemoved)
    assert (event.job_id, event.job_name, event.reason) == ("job", "old", reason)


def test_an_extra_run_of_a_one_off_job_does_not_finish_it(scheduler: Scheduler) -> None:
    events = Recorder()
    scheduler.add_listener(events, events=["success", "removed"])
    job = scheduler.at(datetime.now(timezone.utc) + timedelta(hours=1), lambda: None, id="once")
    scheduler.start()
    assert job.run_now() is True
    wait_until(lambda: events.of("success"))
    assert info(job).next_run is not None and events.of("removed") == []   # still to run
    assert job.reschedule(at=datetime.now(timezone.utc))                  # its own run: now
    wait_until(lambda: events.of("removed"))
    wait_until(lambda: job.info() is None)
    assert [event.kind for event in events.events] == ["success", "success", "removed"]
    [finished] = events.of("removed")
    assert isinstance(finished, JobRemoved) and finished.reason == "finished"


async def async_listener(event: Event) -> None:
    pass


class AsyncCall:
    async def __call__(self, event: Event) -> None:
        pass


@pytest.mark.parametrize("listener, events, error", [
    (async_listener, None, TypeError),         # nothing would await it
    (functools.partial(async_listener), "failure", TypeError),
    (AsyncCall(), None, TypeError),
    (print, "started", ValueError),
    (print, ["success", "nope"], ValueError),
    (print, [], ValueError),
    (print, 3, TypeError),
    ("print", None, TypeError),
])
def test_add_listener_checks_its_arguments(scheduler: Scheduler, listener: Any, events: Any,
                                           error: type[Exception]) -> None:
    with pytest.raises(error):
        scheduler.add_listener(listener, events=events)


def test_jobs_run_on_named_workers(scheduler: Scheduler) -> None:
    names: list[str] = []
    scheduler.at(datetime.now(timezone.utc), lambda: names.append(
        threading.current_thread().name))
    scheduler.start()
    wait_until(lambda: names)
    assert names[0].startswith("vexmora-worker-")


def test_run_now(scheduler: Scheduler) -> None:
    runs: list[float] = []
    job = scheduler.every("1h", lambda: runs.append(time.time()), id="report")
    due = info(job).next_run
    assert due is not None
    scheduler.start()
    assert job.run_now() is True
    wait_until(lambda: info(job).run_count == 1)
    after = info(job).next_run                            # the schedule goes on
    assert after is not None and abs(after - due) < timedelta(seconds=1) and len(runs) == 1

    assert job.pause() and job.run_now() is False
    assert job.remove() and job.run_now() is False


def test_reschedule_keeps_id_and_counters(scheduler: Scheduler) -> None:
    runs: list[str] = []
    job = scheduler.every(0.05, lambda: runs.append("run"), id="sync", first_run="now")
    scheduler.start()
    counted = wait_until(lambda: (n := info(job).run_count) >= 2 and n)

    assert job.reschedule(cron="0 9 * * MON", tz="America/New_York") is True
    now = info(job)
    assert now.schedule == "cron 0 9 * * 1 (America/New_York)" and now.run_count >= counted
    assert now.next_run is not None and now.next_run.tzinfo is not None
    assert str(now.next_run.tzinfo) == "America/New_York"
    assert scheduler.get_job("sync") == job

    before = len(runs)
    assert job.reschedule(every=timedelta(milliseconds=50)) is True
    wait_until(lambda: len(runs) > before)
    assert info(job).schedule == "every 50ms"

    assert job.reschedule(at=datetime.now(timezone.utc)) is True   # now a one-off job
    wait_until(lambda: job.info() is None)
    assert job.reschedule(every=1) is False                         # gone


@pytest.mark.parametrize("kwargs, error", [
    ({}, TypeError),
    ({"every": 1, "cron": "@daily"}, TypeError),
    ({"every": 1, "tz": "UTC"}, TypeError),
    ({"every": 0}, ValueError),
    ({"cron": "0 9 * * FOO"}, ValueError),
    ({"cron": "@daily", "tz": "Mars/Base"}, ValueError),
    ({"at": "tomorrow"}, TypeError),
])
def test_reschedule_refuses_nonsense_and_changes_nothing(
        scheduler: Scheduler, kwargs: dict[str, Any], error: type[Exception]) -> None:
    job = scheduler.every("5m", print)
    with pytest.raises(error):
        job.reschedule(**kwargs)
    assert info(job).schedule == "every 300s"


class Formatted(logging.Handler):
    """Formats each record with the guide's format; keeps the lines and the failures."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.setFormatter(logging.Formatter("%(levelname)s [%(job_id)s] %(message)s"))
        self.lines: list[str] = []
        self.errors: list[Exception] = []

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.lines.append(self.format(record))
        except Exception as error:  # noqa: BLE001 - what the test looks for
            self.errors.append(error)


def test_every_record_carries_job_id_and_job_name(
        scheduler: Scheduler, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="vexmora")
    handler = Formatted()
    logging.getLogger("vexmora").addHandler(handler)
    release = threading.Event()
    try:
        def broken() -> None:
            raise ValueError("bad")

        ok = scheduler.every("1h", lambda: None, id="ok")
        for act in (ok.pause, ok.resume, ok.run_now, functools.partial(ok.reschedule, every=7200)):
            assert act()
        scheduler.every("1h", broken, id="broken", first_run="now")              # ERROR
        # Two workers blocked at most: the others tell the events.
        scheduler.every("1h", lambda: release.wait(30), id="slow", first_run="now",
                        timeout=0.05)                                             # WARNING
        scheduler.every(0.05, lambda: release.wait(30), id="busy")                # INFO
        scheduler.start()
        wait_until(lambda: {logging.INFO, logging.WARNING, logging.ERROR}
                   <= {r.levelno for r in caplog.records})
        ok.remove()
    finally:
        release.set()
        scheduler.shutdown(timeout=30)
        logging.getLogger("vexmora").removeHandler(handler)
    assert handler.errors == []
    assert {r.levelno for r in caplog.records} >= {logging.DEBUG, logging.INFO,
                                                   logging.WARNING, logging.ERROR}
    assert all(hasattr(r, "job_id") and hasattr(r, "job_name") for r in caplog.records)
    about_ok = [r for r in caplog.records if "job 'ok'" in r.getMessage()]
    assert len(about_ok) == 6 and all(getattr(r, "job_id") == "ok" for r in about_ok)
    assert "DEBUG [ok] added job 'ok' (<lambda>)" in handler.lines
    assert "DEBUG [None] scheduler started" in handler.lines


def test_job_listeners_get_no_store_events() -> None:
    told: list[tuple[str, Event]] = []
    dispatcher = Dispatcher(logging.getLogger("vexmora"), lambda engine_id: None)
    dispatcher.add(lambda event: told.append(("jobs", event)), None)       # every job event
    dispatcher.add(lambda event: told.append(("store", event)), "store")
    dispatcher.store_status(False, OSError("disk full"), 3, "jobs.db")
    assert [(who, event.kind) for who, event in told] == [("store", "store")]


def test_skipped_ticks_say_whether_the_runs_were_running_or_queued(
        make_scheduler: Any, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="vexmora")
    scheduler: Scheduler = make_scheduler(2)
    events = Recorder()
    scheduler.add_listener(events, events="coalesced")
    release = threading.Event()
    started: list[str] = []

    def block(name: str) -> None:
        started.append(name)
        release.wait(30)

    try:
        busy = scheduler.every("1h", block, args=("busy",), id="busy", first_run="now")
        scheduler.every("1h", block, args=("other",), id="other", first_run="now")
        scheduler.start()
        wait_until(lambda: len(started) == 2)          # both workers are taken
        busy.run_now()                                 # its run executes: "running"
        quick = scheduler.every(0.05, lambda: None, id="quick", first_run="now")  # queued
        wait_until(lambda: info(busy).coalesced_count and info(quick).coalesced_count)
    finally:
        release.set()  # the events are told by a worker
    wait_until(lambda: {(e.job_id, e.reason) for e in list(events.events)
                        if isinstance(e, JobCoalesced)} >= {("busy", "running"), ("quick", "queued")})
    assert any(getattr(r, "job_id") == "quick" and "waits for a free worker" in r.getMessage()
               for r in caplog.records)


@pytest.fixture
def overdue(scheduler: Scheduler) -> Iterator[tuple[Job, Recorder, threading.Event]]:
    """A job whose run timed out and still executes until the event is set."""
    events = Recorder()
    scheduler.add_listener(events)
    release = threading.Event()
    job = scheduler.every("1h", lambda: release.wait(30), id="slow", first_run="now",
                          timeout=0.05)
    scheduler.start()
    wait_until(lambda: events.of("timeout"))
    yield job, events, release
    release.set()


def test_a_timed_out_run_has_one_outcome(
        overdue: tuple[Job, Recorder, threading.Event],
        caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="vexmora")
    job, events, release = overdue
    release.set()
    wait_until(lambda: info(job).overdue == 0)
    late = [r for r in caplog.records if "timed out ended" in r.getMessage()]
    assert [(r.levelno, getattr(r, "job_id")) for r in late] == [(logging.DEBUG, "slow")]
    assert [e.kind for e in events.events] == ["timeout"]
    assert (info(job).run_count, info(job).error_count) == (0, 1)


def test_a_timed_out_run_that_executes_is_shown_and_named(
        scheduler: Scheduler, overdue: tuple[Job, Recorder, threading.Event],
        caplog: pytest.LogCaptureFixture) -> None:
    job, _, _ = overdue
    assert (info(job).running, info(job).overdue) == (0, 1)
    assert scheduler.running_jobs() == [job]
    caplog.set_level(logging.WARNING, logger="vexmora")
    assert scheduler.shutdown(timeout=0.1) is False
    [warning] = [r.getMessage() for r in caplog.records if "still going" in r.getMessage()]
    assert warning.endswith("1 run(s) still going after 0.1s: 'slow' (<lambda>; 1 timed out)")
