"""Runs: calls, retries and back-off, failure texts, tracebacks, timeouts, coalescing, threads."""
import asyncio
import os
import threading
import time

import pytest

from conftest import job, run_python, wait_until


def test_interval_job_runs_repeatedly(scheduler):
    calls = []
    job_id = scheduler.every("1s", lambda: calls.append(time.monotonic()))
    registered = time.monotonic()
    first_next = int(job(scheduler, job_id)["next_run_at"])
    scheduler.start_background()
    wait_until(lambda: job(scheduler, job_id)["run_count"] >= 3, timeout=20)
    entry = job(scheduler, job_id)
    assert len(calls) >= 3
    assert calls[0] - registered >= 0.99  # the first run comes one interval after registering
    assert entry["error_count"] == 0 and entry["last_error"] is None
    assert entry["running"] in (0, 1)
    assert int(entry["next_run_at"]) >= first_next + 2
    assert abs(int(entry["last_run_at"]) - time.time()) < 5


def test_retries_until_the_limit(scheduler):
    calls = []

    def failing():
        calls.append(time.monotonic())
        raise ValueError(f"boom {len(calls)}")

    job_id = scheduler.every("1s", failing, max_retries=2, retry_backoff=0.2)
    scheduler.start_background()
    wait_until(lambda: job(scheduler, job_id)["error_count"] >= 1, timeout=20)
    scheduler.shutdown()
    entry = job(scheduler, job_id)
    assert entry["error_count"] == 1 and entry["run_count"] == 0
    assert len(calls) == 3
    assert entry["last_error"] == "ValueError: boom 3"
    # Waits are jittered within [d/2, d): d = 0.2 s, then 0.4 s.
    assert calls[1] - calls[0] >= 0.1
    assert calls[2] - calls[1] >= 0.2


def test_success_after_failures_clears_the_error(scheduler):
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) % 3 != 0:
            raise RuntimeError("not yet")

    job_id = scheduler.every("1s", flaky, max_retries=5, retry_backoff=0)
    scheduler.start_background()
    wait_until(lambda: job(scheduler, job_id)["run_count"] >= 1, timeout=20)
    entry = job(scheduler, job_id)
    assert entry["error_count"] == 0 and entry["last_error"] is None


def test_shutdown_ends_a_backoff_wait_at_once(scheduler):
    calls = []

    def failing():
        calls.append(1)
        raise ValueError("first")

    # The first retry would wait 50-100 s.
    job_id = scheduler.every("1s", failing, max_retries=3, retry_backoff=100)
    scheduler.start_background()
    wait_until(lambda: calls, timeout=20)
    time.sleep(0.2)
    started = time.monotonic()
    scheduler.shutdown()
    assert time.monotonic() - started < 10
    entry = job(scheduler, job_id)
    assert len(calls) == 1
    assert entry["error_count"] == 1 and entry["last_error"] == "ValueError: first"
    assert entry["running"] == 0


class Outer:
    class Inner(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


class NoQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError("hidden")
        return super().__getattribute__(name)


class Odd(Exception, metaclass=NoQualname):
    pass


def raiser(exc):
    def callback():
        raise exc

    return callback


def needs_argument(x):
    pass


async def async_failure():
    await asyncio.sleep(0)
    raise RuntimeError("inside the coroutine")


FAILURES = [
    (raiser(ValueError("bad")), "ValueError: bad"),
    (raiser(ValueError), "ValueError: "),
    (raiser(Outer.Inner("x")), "Outer.Inner: x"),
    (raiser(BadStr()), "BadStr: <exception str() failed>"),
    (raiser(ValueError("a\udc80b")), "ValueError: a\ufffd\ufffd\ufffdb"),
    (raiser(KeyboardInterrupt("ki")), "KeyboardInterrupt: ki"),
    (raiser(SystemExit(3)), "SystemExit: 3"),
    (raiser(GeneratorExit()), "GeneratorExit: "),
    (needs_argument, "TypeError: needs_argument() missing 1 required positional argument: 'x'"),
    (3, "TypeError: 'int' object is not callable"),
    (async_failure, "RuntimeError: inside the coroutine"),
]


def test_failure_texts(scheduler):
    ids = {scheduler.every("1s", callback): text for callback, text in FAILURES}
    odd = scheduler.every("1s", raiser(Odd("odd")))
    scheduler.start_background()
    wait_until(
        lambda: all(e["error_count"] >= 1 for e in scheduler.list_jobs()), timeout=20)
    scheduler.shutdown()
    for job_id, text in ids.items():
        assert job(scheduler, job_id)["last_error"] == text
    # Without a usable __qualname__ the run still fails cleanly and the worker stays in
    # service (every other job above was run too).
    assert job(scheduler, odd)["last_error"].endswith(": odd")
    assert job(scheduler, odd)["running"] == 0


def test_tracebacks_go_to_stderr():
    out = run_python(
        """
        import time, vexmora
        def broken():
            raise ValueError("boom")
        def exiting():
            raise SystemExit(5)
        s = vexmora.Scheduler()
        a = s.every("1s", broken, max_retries=1, retry_backoff=0)
        b = s.every("1s", exiting)
        s.start_background()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not all(
                j["error_count"] for j in s.list_jobs()):
            time.sleep(0.05)
        s.shutdown()
        import sys
        print(sorted(j["last_error"] for j in s.list_jobs()))
        print("still alive")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "still alive" in out.stdout
    assert "['SystemExit: 5', 'ValueError: boom']" in out.stdout
    assert out.stderr.count("Traceback (most recent call last)") >= 3
    assert out.stderr.count("ValueError: boom") >= 2
    assert "in broken" in out.stderr and "in exiting" in out.stderr
    assert "SystemExit: 5" in out.stderr


def test_sys_last_is_not_set():
    out = run_python(
        """
        import sys, time, vexmora
        s = vexmora.Scheduler()
        s.every("1s", lambda: 1 / 0)
        s.start_background()
        while not s.list_jobs()[0]["error_count"]:
            time.sleep(0.05)
        s.shutdown()
        print(hasattr(sys, "last_value"), hasattr(sys, "last_exc"))
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False False"


def test_coroutine_callbacks_run_to_completion():
    out = run_python(
        """
        import asyncio, time, vexmora
        done = []
        async def tick():
            await asyncio.sleep(0.01)
            done.append(1)
        s = vexmora.Scheduler()
        job_id = s.every("1s", tick)
        s.start_background()
        while s.list_jobs()[0]["run_count"] < 2:
            time.sleep(0.05)
        s.shutdown()
        print(len(done) >= 2, s.list_jobs()[0]["error_count"])
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True 0"
    assert "never awaited" not in out.stderr


def test_timeout_frees_the_slot(scheduler):
    release = threading.Event()
    calls = []

    def slow():
        calls.append(1)
        release.wait(20)

    job_id = scheduler.every("1s", slow, timeout=0.5)
    scheduler.start_background()
    wait_until(lambda: job(scheduler, job_id)["timeout_count"] >= 1, timeout=20)
    entry = job(scheduler, job_id)
    assert entry["error_count"] >= 1
    assert entry["last_error"] == (
        "execution exceeded its timeout of 500ms; the scheduler stopped waiting on it "
        "(the callback may still be running)")
    # The slot is free again: the next tick is dispatched while the first call still runs.
    wait_until(lambda: len(calls) >= 2, timeout=20)
    wait_until(lambda: job(scheduler, job_id)["timeout_count"] >= 2, timeout=20)
    release.set()
    # The timed-out calls return now; their outcomes are discarded. (A tick dispatched just
    # now may be running for a moment.)
    wait_until(lambda: job(scheduler, job_id)["running"] == 0, timeout=20)
    entry = job(scheduler, job_id)
    assert entry["run_count"] == 0 or entry["last_run_at"] is not None
    scheduler.shutdown()
    entry = job(scheduler, job_id)
    assert entry["running"] == 0
    assert entry["run_count"] + entry["timeout_count"] == len(calls)


@pytest.mark.parametrize(
    "timeout, shown", [(2, "2s"), (2.5, "2.5s"), (0.25, "250ms"), (0.0015, "1.5ms"),
                       (0.0001, "100µs"), (1e-7, "100ns")])
def test_timeout_text_display(scheduler, timeout, shown):
    release = threading.Event()
    job_id = scheduler.every("1s", lambda: release.wait(30), timeout=timeout)
    scheduler.start_background()
    wait_until(lambda: job(scheduler, job_id)["timeout_count"] >= 1, timeout=20)
    assert f"timeout of {shown};" in job(scheduler, job_id)["last_error"]
    release.set()


def test_coalescing_at_max_instances(scheduler):
    release = threading.Event()
    started = []

    def slow():
        started.append(1)
        release.wait(30)

    one = scheduler.every("1s", slow)
    two = scheduler.every("1s", slow, max_instances=2)
    scheduler.start_background()
    wait_until(lambda: job(scheduler, one)["coalesced_count"] >= 2, timeout=20)
    wait_until(lambda: job(scheduler, two)["running"] == 2, timeout=20)
    assert job(scheduler, one)["running"] == 1
    wait_until(lambda: job(scheduler, two)["coalesced_count"] >= 1, timeout=20)
    release.set()
    scheduler.shutdown()
    for job_id in (one, two):
        entry = job(scheduler, job_id)
        assert entry["running"] == 0
        assert entry["run_count"] >= 1 and entry["error_count"] == 0
    assert len(started) == job(scheduler, one)["run_count"] + job(scheduler, two)["run_count"]


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


def test_thread_names(make_scheduler):
    s = make_scheduler(3)
    s.start_background()
    # The OS keeps 15 bytes of a name: "vexmora-worker-0" shows as "vexmora-worker-".
    wait_until(lambda: sorted(n for n in thread_names() if n.startswith("vexmora"))
               == ["vexmora", "vexmora-worker-", "vexmora-worker-", "vexmora-worker-"])
    s.shutdown()
    wait_until(lambda: not any(n.startswith("vexmora") for n in thread_names()))


def test_run_releases_the_gil(make_scheduler):
    s = make_scheduler(1)
    ran = []
    s.every("1s", lambda: ran.append(threading.current_thread().name))
    loop = threading.Thread(target=s.run)
    loop.start()
    counter = 0
    deadline = time.monotonic() + 20
    while not ran and time.monotonic() < deadline:
        counter += 1  # pure Python work on this thread while run() blocks another
    s.shutdown()
    loop.join(20)
    assert not loop.is_alive()
    assert ran and counter > 1000


def test_removed_job_finishes_its_run_and_stays_gone(scheduler):
    inside = threading.Event()
    release = threading.Event()

    def slow():
        inside.set()
        release.wait(20)

    job_id = scheduler.every("1s", slow)
    scheduler.start_background()
    assert inside.wait(20)
    scheduler.remove_job(job_id)
    release.set()
    time.sleep(0.3)
    assert scheduler.list_jobs() == []


def test_request_queued_at_shutdown_gets_its_first_call_but_no_retry(make_scheduler):
    s = make_scheduler(1)  # one worker: the second job waits in the queue behind the first
    inside = threading.Event()
    release = threading.Event()
    calls = []

    def blocker():
        inside.set()
        release.wait(20)

    def failing():
        calls.append(1)
        raise ValueError("queued")

    s.every("1s", blocker)
    failing_id = s.every("1s", failing, max_retries=3, retry_backoff=0)
    loop = threading.Thread(target=s.run)
    loop.start()
    assert inside.wait(20)
    # Registered second, so due later: dispatched behind the blocker, and queued.
    wait_until(lambda: job(s, failing_id)["running"] == 1)
    assert calls == []
    s.shutdown()
    release.set()
    loop.join(20)
    assert not loop.is_alive()
    entry = job(s, failing_id)
    assert calls == [1]
    assert entry["error_count"] == 1 and entry["last_error"] == "ValueError: queued"


def test_registration_wakes_a_sleeping_loop(scheduler):
    # A loop with nothing due sleeps for up to two seconds; a job registered meanwhile that
    # is due sooner wakes it, so the first run is not held back until the loop's own wake-up.
    scheduler.start_background()
    time.sleep(0.1)
    calls = []
    registered = time.monotonic()
    scheduler.every("1s", lambda: calls.append(time.monotonic()))
    wait_until(lambda: calls, timeout=20)
    # Far below the loop's own minute-long sleep, with room for a loaded machine.
    assert 0.99 <= calls[0] - registered < 10


def test_run_that_times_out_in_the_queue_is_never_called(make_scheduler):
    # One worker, held by a blocker: the timed job's runs wait in the queue past their deadline.
    s = make_scheduler(1)
    release = threading.Event()
    blocked = threading.Event()
    calls = []

    def blocker():
        if not release.is_set():
            blocked.set()
            release.wait(30)

    s.every("1s", blocker)
    timed = s.every("1s", lambda: calls.append(time.monotonic()), timeout=0.5, max_instances=5)
    s.start_background()
    assert blocked.wait(20)
    wait_until(lambda: job(s, timed)["timeout_count"] >= 4, timeout=30)
    released_at = time.monotonic()
    release.set()
    time.sleep(1.5)
    s.shutdown()
    # Four or more stale runs wait in the queue; at most one queued run is still within its
    # deadline (ticks are a second apart), and one more may come if the loop lags.
    assert len([t for t in calls if t < released_at + 0.5]) <= 2
    entry = job(s, timed)
    assert entry["run_count"] == len(calls)  # every call counted once, nothing else ran
    assert entry["error_count"] == entry["timeout_count"]
    assert entry["running"] == 0


def test_excepthook_raising_system_exit_does_not_end_the_process():
    out = run_python(
        """
        import sys, time, vexmora
        def hook(kind, value, tb):
            sys.__excepthook__(kind, value, tb)
            raise SystemExit(3)
        sys.excepthook = hook
        s = vexmora.Scheduler()
        s.every("1s", lambda: 1 / 0)
        s.start_background()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not s.list_jobs()[0]["error_count"]:
            time.sleep(0.05)
        time.sleep(0.3)
        s.shutdown()
        print(s.list_jobs()[0]["last_error"])
        print("still alive")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ZeroDivisionError: division by zero", "still alive"]
    assert "ZeroDivisionError: division by zero" in out.stderr
    assert "Error in sys.excepthook" in out.stderr and "SystemExit: 3" in out.stderr


def test_failure_reports_of_concurrent_runs_do_not_interleave():
    out = run_python(
        """
        import time, vexmora
        def failing(i):
            def fail():
                raise ValueError(f"boom {i}")
            return fail
        s = vexmora.Scheduler(max_workers=8)
        for i in range(40):
            s.every("1s", failing(i))
        s.start_background()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and sum(j["error_count"] for j in s.list_jobs()) < 80:
            time.sleep(0.05)
        s.shutdown()
        """
    )
    assert out.returncode == 0, out.stderr
    reports = out.stderr.split("Traceback (most recent call last):\n")
    assert reports[0] == ""
    assert len(reports) > 80
    for report in reports[1:]:
        lines = report.splitlines()
        assert lines[-1].startswith("ValueError: boom "), report
        assert sum(line.startswith("ValueError") for line in lines) == 1, report


RECURSION = """
    import sys, threading, time, vexmora
    sys.setrecursionlimit(1_000_000)
    {setup}
    def recurse(n):
        return 0 if n == 0 else sum(map(recurse, [n - 1])) + 1
    def attempt(out):
        try:
            out.append(recurse({depth}))
        except RecursionError:
            out.append("RecursionError")
    in_thread = []
    t = threading.Thread(target=attempt, args=(in_thread,))
    t.start()
    t.join()
    in_job = []
    s = vexmora.Scheduler(max_workers=1)
    s.every("1s", lambda: attempt(in_job))
    s.start_background()
    deadline = time.monotonic() + 60
    while not in_job and time.monotonic() < deadline:
        time.sleep(0.05)
    s.shutdown()
    print(in_thread, in_job)
"""


@pytest.mark.parametrize("depth,setup", [
    (3_000, ""),
    (6_000, ""),
    (40_000, "threading.stack_size(256 << 20)"),
])
def test_deep_recursion_in_a_job_behaves_as_in_a_thread(depth, setup):
    out = run_python(RECURSION.format(depth=depth, setup=setup), timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    in_thread, in_job = out.stdout.split("] [")
    assert in_thread + "]" == "[" + in_job.strip(), out.stdout


def test_excepthook_may_shut_down_a_scheduler_whose_worker_waits_to_report():
    # A fail-fast hook: the first failure stops every scheduler. While it waits for the
    # second scheduler, that scheduler's worker has failed too and waits to print its report.
    out = run_python(
        """
        import sys, threading, time, vexmora
        first, second = vexmora.Scheduler(max_workers=1), vexmora.Scheduler(max_workers=1)
        second_failed = threading.Event()
        stopping = []

        def hook(kind, exc, tb):
            sys.__excepthook__(kind, exc, tb)
            if stopping:
                return
            stopping.append(1)
            second_failed.wait(20)
            time.sleep(0.3)  # the second worker is now waiting for its turn to report
            for s in (first, second):
                s.shutdown()

        sys.excepthook = hook

        def fail_first():
            raise ValueError("first")

        def fail_second():
            time.sleep(0.2)
            second_failed.set()
            raise ValueError("second")

        first.every("1s", fail_first)
        second.every("1s", fail_second)
        first.start_background()
        second.start_background()
        deadline = time.monotonic() + 20
        while not stopping and time.monotonic() < deadline:
            time.sleep(0.01)
        first.shutdown()
        second.shutdown()
        print(sorted(j["last_error"] for s in (first, second) for j in s.list_jobs()))
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['ValueError: first', 'ValueError: second']"
    assert out.stderr.count("Traceback (most recent call last):") >= 2
