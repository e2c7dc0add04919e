"""run() ended by signals, shutdown naming stuck runs, coroutine jobs on the application's
loop, and jobs that run once across schedulers through claims."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest

import vexmora_once
from plus_helpers import PACKAGE_PARENT, assert_ran, run_python, wait_until
from vexmora_plus import Job, JobInfo, JobState, Scheduler, SQLiteStore


def info(job: Job) -> JobInfo:
    found = job.info()
    assert found is not None
    return found


# --- run() and signals -------------------------------------------------------------------------

RUN_UNTIL_SIGNALLED = """
import signal, sys, time
from vexmora_plus import Scheduler

before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
scheduler = Scheduler()

@scheduler.every(0.05, first_run="now")
def beat() -> None:
    if not getattr(beat, "told", False):
        beat.told = True
        print("running", flush=True)

@scheduler.every(0.05, first_run="now")
def slow() -> None:
    time.sleep(0.3)          # in progress when the signal comes: waited for

scheduler.run()
assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before
assert scheduler.running_jobs() == []
print("stopped cleanly", flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_run_cleanly(signum: int) -> None:
    env = dict(os.environ, TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
    child = subprocess.Popen([sys.executable, "-c", RUN_UNTIL_SIGNALLED], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             # A signal that the suite's starter ignores stays ignored in a
                             # child, where run() installs its handler anyway; the default
                             # is what a terminal gives.
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout is not None
        assert child.stdout.readline() == "running\n"
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out == "stopped cleanly\n", (out, err)


def test_shutdown_with_a_timeout_names_the_stuck_run() -> None:
    result = run_python("""
        import logging, os, sys, threading, time
        from datetime import datetime, timezone
        from vexmora_plus import Scheduler

        logging.basicConfig(stream=sys.stdout, level=logging.WARNING,
                            format="%(levelname)s %(message)s %(job_ids)s")
        scheduler = Scheduler(max_workers=2)
        started = threading.Event()
        scheduler.at(datetime.now(timezone.utc), lambda: (started.set(), time.sleep(30)),
                     id="stuck", name="export")
        scheduler.every("1h", print, id="idle")
        scheduler.start()
        assert started.wait(30)
        assert scheduler.shutdown(timeout=0.3) is False
        assert [job.id for job in scheduler.running_jobs()] == ["stuck"]
        sys.stdout.flush()
        os._exit(0)       # the job's worker still sleeps; do not wait for it
    """, env={"TZ": "UTC"})
    assert_ran(result)
    assert result.stdout == (
        "WARNING shutdown: 1 run(s) still going after 0.3s: 'stuck' (export) ['stuck']\n")


EXIT_WITH_RUNS_IN_FLIGHT = """
import os, sys, tempfile, threading, time
from vexmora_plus import Scheduler, SQLiteStore

inside = threading.Event()

def busy() -> None:
    inside.set()
    for _ in range(100):
        time.sleep(0.002)
    raise ValueError("retried")

scheduler = Scheduler(max_workers=4,
                      store=SQLiteStore(os.path.join(tempfile.mkdtemp(), "state.db")))
for n in range(8):
    scheduler.every(0.01, busy, id=f"busy-{n}", first_run="now", max_retries=3,
                    retry_backoff=0.01)
scheduler.start()
inside.wait(20)
time.sleep(0.1)
scheduler.shutdown(wait=False)    # the store closes once the runs end: after the exit
sys.stderr.flush()
sys.stderr = open(os.devnull, "w")   # the runs' failures as the interpreter ends
raise SystemExit(7)
"""


def test_interpreter_exit_with_runs_in_flight() -> None:
    # The interpreter ends the workers and the thread waiting to close the store as it
    # finalizes; they leave without a report (a sanitizer build reports to the process's
    # standard error, which stays).
    result = run_python(EXIT_WITH_RUNS_IN_FLIGHT)
    assert result.returncode == 7, result.stderr
    for trouble in ("runtime error", "terminate called", "Fatal Python error"):
        assert trouble not in result.stderr


@pytest.mark.parametrize("call", [
    lambda s, job, later: s.every(5, print),
    lambda s, job, later: s.cron("@daily", print),
    lambda s, job, later: s.at(datetime.now(timezone.utc), print),
    lambda s, job, later: later(print),              # a decorator made before the shutdown
    lambda s, job, later: job.pause(),
    lambda s, job, later: job.resume(),
    lambda s, job, later: job.run_now(),
    lambda s, job, later: job.reschedule(every=10),
], ids=["every", "cron", "at", "decorator", "pause", "resume", "run_now", "reschedule"])
def test_after_shutdown_nothing_is_registered_or_changed_silently(
        make_scheduler: Callable[..., Scheduler],
        call: Callable[[Scheduler, Job, Callable[[Callable[[], None]], object]], object]) -> None:
    scheduler = make_scheduler()
    job = scheduler.every(5, print, id="kept")
    later = scheduler.every(5)
    assert scheduler.shutdown() is True
    with pytest.raises(RuntimeError, match="^the scheduler is shut down$"):
        call(scheduler, job, later)
    assert scheduler.jobs() == [job] and not info(job).paused


def test_async_code_shuts_down_within_a_bound() -> None:
    # A run that outlasts the bound: shutdown_async() and the end of `async with` return
    # after it, and the loop goes on meanwhile.
    result = run_python("""
        import asyncio, os, threading, time
        from vexmora_plus import Scheduler

        async def main():
            started = threading.Event()
            beats = []

            async def beat():
                while True:
                    beats.append(time.monotonic())
                    await asyncio.sleep(0.01)

            async with Scheduler(shutdown_timeout=0.2) as scheduler:
                scheduler.every(3600, lambda: (started.set(), time.sleep(60)), first_run="now")
                while not started.is_set():
                    await asyncio.sleep(0.01)
                beating = asyncio.ensure_future(beat())
                assert await scheduler.shutdown_async(timeout=0.2) is False
                assert len(beats) >= 2, beats
            beating.cancel()
            assert len(scheduler.running_jobs()) == 1
            print("ok", flush=True)
            os._exit(0)                  # the job's worker still sleeps; do not wait for it

        asyncio.run(main())
    """, timeout=30)
    assert_ran(result)
    assert result.stdout == "ok\n"


def test_failures_reach_stderr_without_logging_configured() -> None:
    # Python's last-resort handler shows WARNING and above when nothing is configured.
    result = run_python("""
        from vexmora_plus import Scheduler

        def broken() -> None:
            raise ValueError("bad input")

        with Scheduler() as scheduler:
            job = scheduler.every("1h", broken, id="import", first_run="now")
            scheduler.start()
            while (job.info().error_count == 0):
                pass
    """, env={"TZ": "UTC"})
    assert_ran(result)
    assert "job 'import' (broken) failed on attempt 1" in result.stderr
    assert "Traceback" in result.stderr and "ValueError: bad input" in result.stderr


# --- Coroutine jobs on the application's loop ---------------------------------------------------

def test_async_jobs_run_on_the_loop_the_scheduler_was_started_from() -> None:
    seen: list[tuple[bool, str]] = []

    async def main() -> None:
        app_loop = asyncio.get_running_loop()
        queue: asyncio.Queue[str] = asyncio.Queue()
        lock = asyncio.Lock()
        await lock.acquire()             # the job waits for it: a future of this loop

        async with Scheduler(timezone="UTC") as scheduler:
            @scheduler.every(0.05, first_run="now", max_instances=1)
            async def produce() -> None:
                async with lock:
                    seen.append((asyncio.get_running_loop() is app_loop,
                                 threading.current_thread().name))
                    await queue.put("made")

            await asyncio.sleep(0.2)
            lock.release()
            assert await asyncio.wait_for(queue.get(), 20) == "made"
            assert await asyncio.wait_for(queue.get(), 20) == "made"
        job_info = scheduler.jobs()[0].info()
        assert job_info is not None and job_info.run_count >= 2

    asyncio.run(main())
    # The coroutine ran on the loop's thread (the main one), started by a worker.
    assert seen[0] == (True, threading.current_thread().name)


def test_async_jobs_fail_clearly_once_the_loop_is_closed(
        make_scheduler: Callable[..., Scheduler]) -> None:
    scheduler = make_scheduler()

    async def tick() -> None:
        await asyncio.sleep(0.01)

    job = scheduler.every(0.05, tick, first_run="now")

    async def main() -> None:
        await scheduler.start_async()
        await asyncio.sleep(0.2)         # and leaves without shutting the scheduler down

    asyncio.run(main())
    # A run in progress as the loop closes is cancelled; the runs after it meet a closed loop.
    wait_until(lambda: "is closed" in (info(job).last_error or ""))
    assert info(job).last_error == ("RuntimeError: the event loop the scheduler was started from "
                                 "is closed")


class LoopGate:
    """Stands in for a store's or a claims server's round trip: passes once the application's
    loop has run meanwhile, or after 10 s, noting then that it held the loop up."""

    def __init__(self) -> None:
        self.entered = threading.Event()
        self.loop_ran = threading.Event()
        self.held_loop_up = False

    def pass_through(self) -> None:
        self.entered.set()
        if not self.loop_ran.wait(10):
            self.held_loop_up = True


@pytest.mark.parametrize("through", ["store", "claims"])
def test_async_jobs_make_their_round_trips_off_the_loop(tmp_path: Path, through: str) -> None:
    gate = LoopGate()

    class GatedStore(SQLiteStore):
        def begin(self, *args: Any, **kwargs: Any) -> bool:
            gate.pass_through()
            return super().begin(*args, **kwargs)

    class GatedClaims:
        def claim(self, job: str, tick: str, ttl: float) -> bool:
            gate.pass_through()
            return True

    ran: list[bool] = []

    async def job() -> None:
        ran.append(True)

    if through == "store":
        scheduler = Scheduler(timezone="UTC", store=GatedStore(tmp_path / "state.db"))
        scheduler.every("1h", job, id="job", first_run="now", at_most_once=True)
    else:
        scheduler = Scheduler(timezone="UTC", claims=GatedClaims())
        scheduler.every("1h", job, id="job", first_run="now")

    async def beat() -> None:
        async with scheduler:
            while not gate.entered.is_set():
                await asyncio.sleep(0.01)
            gate.loop_ran.set()          # the loop ran while the round trip was made
            while not ran:
                await asyncio.sleep(0.01)

    async def main() -> None:
        await asyncio.wait_for(beat(), 30)

    asyncio.run(main())
    assert not gate.held_loop_up
    assert ran == [True]


STOPPED_LOOP = """
import asyncio, time
from vexmora_plus import Scheduler

scheduler = Scheduler(timezone="UTC")
failures = []
scheduler.add_listener(failures.append, "failure")

async def tick() -> None:
    pass

job = scheduler.every(0.05, tick, id="tick", first_run="now")
loop = asyncio.new_event_loop()
loop.run_until_complete(scheduler.start_async())   # the loop stops here, but is not closed
while not failures:
    time.sleep(0.01)
print(failures[0].exception, job.info().error_count > 0)
print(scheduler.shutdown(timeout=20), job.info().running)
scheduler.shutdown()
"""


def test_async_jobs_fail_clearly_once_the_loop_has_stopped() -> None:
    result = run_python(STOPPED_LOOP)
    assert_ran(result)
    assert result.stdout == ("the event loop the scheduler was started from is not running "
                             "True\nTrue 0\n")


# --- Once across processes ----------------------------------------------------------------------

class MemoryClaims:
    """First claim of a (job, tick) wins, whoever makes it: a lock server in a dict."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.held: dict[tuple[str, str], None] = {}

    def claim(self, job: str, tick: str, ttl: float) -> bool:
        with self.lock:
            if (job, tick) in self.held:
                return False
            self.held[(job, tick)] = None
            return True


def test_each_tick_runs_in_one_scheduler() -> None:
    claims = MemoryClaims()
    ran: list[tuple[str, str | None]] = []
    schedulers = [Scheduler(timezone="UTC", claims=claims) for _ in range(2)]
    report_at = datetime.now(timezone.utc) + timedelta(seconds=0.2)   # the same in each
    for name, scheduler in zip("ab", schedulers):
        scheduler.every(0.1, lambda name=name: ran.append((name, vexmora_once.current_tick())),
                        id="sync", first_run="now")
        scheduler.at(report_at, lambda name=name: ran.append((name, "report")), id="report")
        scheduler.every("1h", print, id="local", once=False)     # opted out: no claims
    try:
        for scheduler in schedulers:
            scheduler.start()
        wait_until(lambda: len(ran) >= 8 and all(s.get_job("report") is None
                                                 for s in schedulers))
    finally:
        for scheduler in schedulers:
            scheduler.shutdown(timeout=30)
    ticks = [tick for _, tick in ran]
    assert len(ticks) == len(set(ticks))                  # no tick ran twice
    assert ticks.count("report") == 1
    assert {job for job, _ in claims.held} == {"sync", "report"}


@pytest.mark.parametrize("coroutine", [False, True], ids=["function", "coroutine"])
def test_each_catch_up_call_has_its_claimed_tick(tmp_path: Path, coroutine: bool) -> None:
    path = tmp_path / "state.db"
    SQLiteStore(path).save([JobState("beat", "every 60.0s", last_tick=time.time() - 200)])
    claims = MemoryClaims()
    ticks: list[str | None] = []

    def beat() -> None:
        ticks.append(vexmora_once.current_tick())

    async def async_beat() -> None:
        beat()

    scheduler = Scheduler(timezone="UTC", store=SQLiteStore(path), claims=claims)
    try:
        scheduler.every(60, async_beat if coroutine else beat, id="beat", catch_up="all")
        made_up = [tick for _, tick in claims.held]
        assert len(made_up) == 3                  # 200 s down: three ticks to make up
        scheduler.start()
        wait_until(lambda: len(ticks) == 3)
    finally:
        scheduler.shutdown(timeout=30)
    assert ticks == made_up                       # each its own, oldest first

def test_run_now_of_a_claimed_job_runs_here_without_a_claim() -> None:
    claims = MemoryClaims()
    ran: list[str | None] = []
    scheduler = Scheduler(timezone="UTC", claims=claims)

    async def coroutine_job() -> None:
        ran.append("async")

    try:
        job = scheduler.every("1h", lambda: ran.append(vexmora_once.current_tick()), id="sync")
        async_job = scheduler.cron("0 0 1 1 *", coroutine_job, id="yearly")
        scheduler.start()
        for round in (1, 2):      # the first ticks are far off; each asked-for run runs
            # Once the last round's runs are over: a run asked for while one is in flight
            # is coalesced (max_instances=1), and a job's append comes before its run's end.
            wait_until(lambda: info(job).running == 0 and info(async_job).running == 0)
            assert job.run_now() and async_job.run_now()
            wait_until(lambda: len(ran) == 2 * round)
    finally:
        scheduler.shutdown(timeout=30)
    assert sorted(ran, key=str) == sorted([None, None, "async", "async"], key=str)
    assert claims.held == {}                              # no tick was claimed


FORKED_LOOP = """
import os, time
from vexmora_plus import Scheduler

scheduler = Scheduler(timezone="UTC")
ran = []
scheduler.every(0.2, lambda: ran.append(1), id="beat")
time.sleep(2.1)                 # ten ticks pass here, where no loop runs (gunicorn --preload)
pid = os.fork()
if pid == 0:
    missed = []
    scheduler.add_listener(lambda event: missed.append(event.count), "missed")
    scheduler.start()
    deadline = time.monotonic() + 20
    while len(ran) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    scheduler.shutdown(timeout=10)
    print(len(ran), sum(missed), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork")
def test_ticks_before_a_forked_loop_started_are_not_missed() -> None:
    result = run_python(FORKED_LOOP)
    assert_ran(result)
    runs, missed = map(int, result.stdout.split())
    assert runs >= 3
    # None before the child's loop started; a loaded machine may make it late for one or two
    # after.
    assert missed < 5

def test_once_needs_claims(scheduler: Scheduler) -> None:
    with pytest.raises(ValueError, match="claims"):
        scheduler.every("1h", print, once=True)
    with pytest.raises(TypeError, match="claims"):
        Scheduler(claims=object())  # type: ignore[arg-type]
