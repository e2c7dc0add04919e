"""Jobs that run: one-off runs, pause and resume, bound arguments, failures, zones, shutdown."""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import Callable
from datetime import datetime, timedelta, timezone

import pytest

from plus_helpers import assert_ran, run_python, wait_until
from vexmora_plus import Job, JobInfo, Scheduler


def info(job: Job) -> JobInfo:
    found = job.info()
    assert found is not None
    return found


def info_once(job: Job, condition: Callable[[JobInfo], bool]) -> JobInfo:
    """The job's first snapshot that meets `condition`, polled for."""
    def check() -> JobInfo | None:
        found = info(job)
        return found if condition(found) else None

    found = wait_until(check)
    assert found is not None
    return found


@pytest.mark.parametrize("when", [
    timedelta(seconds=0.3),       # ahead
    timedelta(hours=-1),          # past: at once
])
def test_one_off_job_runs_once_then_is_gone(scheduler: Scheduler, when: timedelta) -> None:
    runs: list[float] = []
    job = scheduler.at(datetime.now(timezone.utc) + when, lambda: runs.append(time.time()),
                       id="once")
    assert scheduler.jobs() == [job]
    scheduler.start()
    wait_until(lambda: scheduler.get_job("once") is None)
    assert job.info() is None and scheduler.jobs() == [] and job.remove() is False
    time.sleep(0.5)
    assert len(runs) == 1
    # Its id is free again.
    assert scheduler.at(datetime.now(timezone.utc) + timedelta(hours=1), print,
                        id="once").id == "once"


def test_pause_across_ticks_then_resume(scheduler: Scheduler) -> None:
    runs: list[float] = []
    job = scheduler.every(0.2, lambda: runs.append(time.monotonic()), first_run="now")
    assert job.pause() is True
    scheduler.start()
    time.sleep(1.0)                                   # several ticks fall due meanwhile
    paused = info(job)
    assert paused.paused and paused.run_count == 0 and runs == []
    assert paused.next_run is None                    # nothing is due while paused

    assert job.resume() is True
    resumed = info_once(job, lambda found: found.run_count >= 2)
    assert not resumed.paused and resumed.last_run is not None
    assert resumed.next_run is not None
    assert len(runs) >= 2


def test_a_one_off_run_in_progress_cannot_be_paused(scheduler: Scheduler) -> None:
    release = threading.Event()
    job = scheduler.at(datetime.now(timezone.utc), lambda: release.wait(30))
    scheduler.start()
    running = info_once(job, lambda found: found.running == 1)
    assert running.next_run is None
    assert job.pause() is False
    release.set()
    wait_until(lambda: job.info() is None)


def test_bound_arguments_async_jobs_and_registration_from_a_job(
        scheduler: Scheduler) -> None:
    seen: list[object] = []

    async def fetch(value: str) -> None:
        await asyncio.sleep(0.01)
        seen.append(value)

    def register_more() -> None:          # runs on a worker thread
        scheduler.at(datetime.now(timezone.utc), seen.append, args=("from a job",),
                     id="nested")

    scheduler.every(0.1, lambda a, b: seen.append((a, b)), args=(1,), kwargs={"b": 2},
                    first_run="now")
    scheduler.every(0.1, fetch, args=("async",), first_run="now")
    scheduler.at(datetime.now(timezone.utc), register_more)
    scheduler.start()
    wait_until(lambda: {(1, 2), "async", "from a job"} <= set(seen))


def test_failures_land_in_last_error(scheduler: Scheduler) -> None:
    def broken() -> None:
        raise ValueError("bad")

    job = scheduler.every(0.1, broken, first_run="now", max_retries=1, retry_backoff=0)
    scheduler.start()
    failed = info_once(job, lambda found: found.error_count >= 1)
    assert failed.last_error == "ValueError: bad" and failed.run_count == 0


def test_naive_datetimes_are_read_in_the_scheduler_zone(
        make_scheduler: Callable[..., Scheduler]) -> None:
    scheduler = make_scheduler(timezone="America/New_York")
    naive = (datetime.now() + timedelta(days=2)).replace(microsecond=0)
    once = info(scheduler.at(naive, print))
    assert once.next_run is not None and once.next_run.tzinfo == scheduler.timezone
    assert once.next_run.replace(tzinfo=None) == naive

    first = info(scheduler.every("3d", print, first_run=naive))
    assert first.next_run is not None
    assert abs((first.next_run - once.next_run).total_seconds()) <= 1


def test_times_keep_fractions_of_a_second(scheduler: Scheduler) -> None:
    when = (datetime.now(timezone.utc) + timedelta(hours=1)).replace(microsecond=250000)
    next_run = info(scheduler.at(when, print)).next_run
    assert next_run is not None and abs(next_run - when) < timedelta(milliseconds=50)


def test_last_run_keeps_fractions_of_a_second(scheduler: Scheduler) -> None:
    ended: list[float] = []
    job = scheduler.every(3600, lambda: ended.append(time.time()), first_run="now")
    scheduler.start()
    last_run = info_once(job, lambda found: found.run_count == 1).last_run
    # Recorded as the run ends, after the body's last reading; not cut to the whole second.
    assert last_run is not None and ended[0] - 1e-6 <= last_run.timestamp() <= time.time()


@pytest.mark.parametrize("zone", [timezone(timedelta(hours=5, minutes=30)), timezone.utc,
                                  timezone(timedelta(hours=-8))])
def test_cron_in_fixed_offsets(make_scheduler: Callable[..., Scheduler],
                               zone: timezone) -> None:
    for scheduler, tz in [(make_scheduler(timezone=zone), None), (make_scheduler(), zone)]:
        next_run = info(scheduler.cron("30 9 * * *", print, tz=tz)).next_run
        assert next_run is not None and next_run.tzinfo is zone
        assert (next_run.hour, next_run.minute, next_run.second) == (9, 30, 0)
        assert timedelta(0) < next_run - datetime.now(timezone.utc) <= timedelta(days=1)


def test_shutdown_with_a_timeout_leaves_a_stuck_job() -> None:
    result = run_python("""
        import os, threading, time
        from datetime import datetime, timezone
        from vexmora_plus import Scheduler

        scheduler = Scheduler(max_workers=1)
        started = threading.Event()
        job = scheduler.at(datetime.now(timezone.utc),
                           lambda: (started.set(), time.sleep(30)))
        scheduler.start()
        assert started.wait(30)
        begun = time.monotonic()
        ended = scheduler.shutdown(timeout=0.5)
        took = time.monotonic() - begun
        assert ended is False, ended
        assert took < 2.5, took
        print("ok", flush=True)
        os._exit(0)       # the job's worker is still asleep; do not wait for it
    """, env={"TZ": "UTC"})
    assert_ran(result)
    assert result.stdout == "ok\n"


def test_shutdown_from_a_job_ends_run() -> None:
    result = run_python("""
        from vexmora_plus import Scheduler

        scheduler = Scheduler()
        beats = []

        @scheduler.every(0.1, first_run="now")
        def heartbeat() -> None:
            beats.append(1)
            if len(beats) == 3:
                assert scheduler.shutdown() is False   # cannot wait for itself

        scheduler.run()
        assert len(beats) == 3, beats
    """, env={"TZ": "UTC"})
    assert_ran(result)


def test_cron_in_zones_of_their_own() -> None:
    # The process runs in UTC; every expectation is stated in the job's own zone, and the
    # next run is searched by the engine from the real clock.
    result = run_python("""
        import time
        from datetime import datetime, timedelta, timezone
        from zoneinfo import ZoneInfo
        from vexmora_plus import Scheduler

        def check(next_run, zone, hour, minute):
            local = next_run.astimezone(ZoneInfo(zone))
            assert (local.hour, local.minute, local.second) == (hour, minute, 0), local
            ahead = next_run - datetime.now(timezone.utc)
            assert timedelta(0) < ahead <= timedelta(days=1, hours=1), ahead

        scheduler = Scheduler()                 # local zone: TZ=UTC
        jobs = {
            "new york": scheduler.cron("0 9 * * *", print, tz="America/New_York"),
            "lord howe": scheduler.cron("30 2 * * *", print, tz=ZoneInfo("Australia/Lord_Howe")),
        }
        for job, zone, hour, minute in [(jobs["new york"], "America/New_York", 9, 0),
                                        (jobs["lord howe"], "Australia/Lord_Howe", 2, 30)]:
            info = job.info()
            assert info.schedule.endswith(f"({zone})"), info.schedule
            assert info.next_run.tzinfo == ZoneInfo(zone)
            check(info.next_run, zone, hour, minute)

        # The scheduler's zone is the default of its cron jobs.
        kathmandu = Scheduler(timezone="Asia/Kathmandu")
        info = kathmandu.cron("0 * * * *", print).info()
        check(info.next_run, "Asia/Kathmandu", info.next_run.hour, 0)
        assert info.next_run.astimezone(timezone.utc).minute == 15

        # Without a zone anywhere, cron runs and naive datetimes are in the process's zone.
        local = scheduler.cron("@daily", print).info()
        assert local.schedule == "cron 0 0 * * *", local.schedule
        assert local.next_run.utcoffset() == timedelta(0)
        assert local.next_run.astimezone(timezone.utc).hour == 0
        naive = datetime(2099, 1, 1, 12, 0)
        once = scheduler.at(naive, print).info()
        assert once.next_run == naive.replace(tzinfo=timezone.utc), once.next_run
        print("ok")
    """, env={"TZ": "UTC"})
    assert_ran(result)


def test_the_local_zone_is_the_processes() -> None:
    result = run_python("""
        from datetime import datetime, timedelta, timezone
        from vexmora_plus import Scheduler

        scheduler = Scheduler()
        info = scheduler.cron("0 * * * *", print).info()
        assert info.next_run.utcoffset() == timedelta(hours=5, minutes=45), info.next_run
        assert (info.next_run.minute, info.next_run.astimezone(timezone.utc).minute) == (0, 15)
        naive = datetime(2099, 1, 1, 12, 0)
        once = scheduler.at(naive, print).info()
        assert once.next_run.astimezone(timezone.utc) == datetime(
            2099, 1, 1, 6, 15, tzinfo=timezone.utc), once.next_run
    """, env={"TZ": "Asia/Kathmandu"})
    assert_ran(result)


def test_a_once_cron_job_claims_its_scheduled_minute_in_its_zone() -> None:
    from zoneinfo import ZoneInfo

    from vexmora_plus._claims import TickSource

    ticks = TickSource()
    ticks.cron("* * * * *", ZoneInfo("Asia/Tokyo"))
    text, in_time = ticks()
    assert text.endswith("+09:00") and in_time
    # Fires once an hour, at a minute half an hour from now: it last fired about 30 minutes
    # ago, too late for a run now to claim it safely.
    minute = (datetime.now(timezone.utc).minute + 30) % 60
    ticks.cron(f"{minute} * * * *", ZoneInfo("Asia/Tokyo"))
    assert ticks()[1] is False


# --- A job's optional state on every path: run_now, pause/resume, reschedule, bounds --------

def test_resume_after_run_now_keeps_one_run_a_tick(scheduler: Scheduler) -> None:
    runs: list[float] = []
    job = scheduler.every(1, lambda: runs.append(time.monotonic()))
    scheduler.start()
    time.sleep(0.5)                                  # run_now between two ticks
    assert job.run_now() and job.pause() and job.resume()
    found = info_once(job, lambda found: found.run_count >= 3)
    # The extra run asked for before the pause is dropped, and the schedule's own ticks run
    # once each: no twin run, nothing coalesced or counted as missed.
    assert found.missed_count == 0 and found.coalesced_count == 0
    assert all(b - a > 0.5 for a, b in zip(runs, runs[1:])), runs


def test_ticks_passed_while_paused_are_not_counted_with_jitter(scheduler: Scheduler) -> None:
    job = scheduler.every(0.2, lambda: None, jitter=timedelta(seconds=0.05))
    scheduler.start()
    info_once(job, lambda found: found.run_count >= 1)
    assert job.pause()
    time.sleep(1.0)
    assert job.resume()
    found = info_once(job, lambda found: found.run_count >= 4)
    assert found.missed_count == 0


def test_a_paused_one_off_job_whose_time_passed_runs_on_resume(scheduler: Scheduler) -> None:
    runs: list[float] = []
    job = scheduler.at(datetime.now(timezone.utc) + timedelta(seconds=0.3),
                       lambda: runs.append(time.time()))
    assert job.pause()
    scheduler.start()
    time.sleep(0.6)
    assert runs == [] and job.resume()
    wait_until(lambda: job.info() is None)
    assert len(runs) == 1


@pytest.mark.parametrize("path", ["resume", "reschedule"])
def test_end_holds_on_every_path(scheduler: Scheduler, path: str) -> None:
    runs: list[float] = []
    end = datetime.now(timezone.utc) + timedelta(seconds=1.5)
    job = scheduler.every(1, lambda: runs.append(time.time()), end=end)
    if path == "resume":
        assert job.pause()
        scheduler.start()
        time.sleep(1.7)                              # its end passes while it is paused
        assert job.resume()
    else:
        scheduler.start()
        assert job.reschedule(every=5)               # no tick of this before its end
    # The job ends without a run past its end, and goes.
    wait_until(lambda: job.info() is None, timeout=3)
    time.sleep(0.3)
    assert runs == []


def test_reschedule_keeps_the_start(scheduler: Scheduler) -> None:
    runs: list[float] = []
    start = datetime.now(timezone.utc) + timedelta(seconds=2)
    job = scheduler.every(10, lambda: runs.append(time.time()), start=start)
    scheduler.start()
    assert job.reschedule(every=0.2)
    time.sleep(1.0)
    assert runs == []                                # nothing before its start
    info_once(job, lambda found: found.run_count >= 1)
    assert min(runs) >= start.timestamp() - 0.25
