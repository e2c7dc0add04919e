"""run(), start_background() and shutdown(): the state table, calls from jobs, exit paths."""
import functools
import threading
import time

import pytest

import vexmora
from conftest import job, run_python, wait_until

ALREADY = "scheduler is already running in the background"


def run_in_thread(scheduler):
    t = threading.Thread(target=scheduler.run, daemon=True)
    t.start()
    return t


def test_shutdown_before_start_makes_later_starts_stop_at_once(scheduler):
    calls = []
    scheduler.every("1s", lambda: calls.append(1))
    assert scheduler.shutdown() is None
    assert scheduler.shutdown() is None  # twice: nothing to wait for
    started = time.monotonic()
    assert scheduler.run() is None
    assert time.monotonic() - started < 5
    time.sleep(1.2)
    assert calls == []
    assert scheduler.list_jobs()[0]["run_count"] == 0


def test_background_state_table(scheduler):
    scheduler.start_background()
    with pytest.raises(RuntimeError) as exc:
        scheduler.start_background()
    assert str(exc.value) == ALREADY
    scheduler.shutdown()
    # Shut down, no handle: the new thread ends at once, but its handle is kept.
    scheduler.start_background()
    with pytest.raises(RuntimeError, match=ALREADY):
        scheduler.start_background()
    # run() beside an ended background thread returns promptly.
    started = time.monotonic()
    scheduler.run()
    assert time.monotonic() - started < 5
    scheduler.shutdown()  # collects the ended thread
    scheduler.shutdown()


def test_two_loops_share_one_scheduler(make_scheduler):
    s = make_scheduler(1)
    calls = []
    s.every("1s", lambda: calls.append(threading.current_thread().ident))
    foreground = run_in_thread(s)
    s.start_background()
    wait_until(lambda: len(calls) >= 3, timeout=20)
    s.shutdown()
    foreground.join(20)
    assert not foreground.is_alive()
    assert s.list_jobs()[0]["running"] == 0


def test_shutdown_from_another_thread_ends_run(make_scheduler):
    s = make_scheduler()
    inside = threading.Event()
    release = threading.Event()
    finished = []

    def slow():
        inside.set()
        release.wait(20)
        finished.append(1)

    s.every("1s", slow)
    loop = run_in_thread(s)
    assert inside.wait(20)
    started = time.monotonic()
    s.shutdown()  # no background thread: returns at once, not after the 20 s run
    assert time.monotonic() - started < 10
    assert loop.is_alive()  # run() waits for the run in progress
    release.set()
    loop.join(20)
    assert not loop.is_alive() and finished == [1]


@pytest.mark.parametrize("mode", ["run", "background"])
def test_list_jobs_and_shutdown_from_a_callback(make_scheduler, mode):
    s = make_scheduler()
    seen = []

    def job_fn():
        seen.append(s.list_jobs())
        s.shutdown()
        seen.append("returned")

    job_id = s.every("1s", job_fn)
    if mode == "run":
        loop = run_in_thread(s)
        loop.join(30)
        assert not loop.is_alive()
    else:
        s.start_background()
        wait_until(lambda: "returned" in seen, timeout=20)
        # The background thread ends after the callback; a new start works and ends at once.
        wait_until(lambda: job(s, job_id)["running"] == 0, timeout=20)
        s.start_background()
        s.shutdown()
    snapshot = seen[0]
    assert [e["id"] for e in snapshot] == [job_id]
    assert snapshot[0]["running"] >= 1
    assert seen[1] == "returned"
    assert job(s, job_id)["run_count"] == 1


def test_dropped_scheduler_keeps_its_background_loop():
    out = run_python(
        """
        import gc, time, vexmora
        calls = []
        s = vexmora.Scheduler()
        s.every("1s", lambda: calls.append(1))
        s.start_background()
        del s
        gc.collect()
        deadline = time.monotonic() + 20
        while len(calls) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        print(len(calls) >= 2)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


EXIT_SCRIPTS = {
    "idle": """
        import vexmora
        s = vexmora.Scheduler()
        s.every("1h", print)
        s.start_background()
        raise SystemExit(7)
    """,
    "callback-running": """
        import threading, time, vexmora
        inside = threading.Event()
        def slow():
            inside.set()
            time.sleep(30)
        s = vexmora.Scheduler()
        s.every("1s", slow)
        s.every("1s", lambda: None)
        s.start_background()
        inside.wait(20)
        raise SystemExit(7)
    """,
    "busy-jobs": """
        import time, vexmora
        s = vexmora.Scheduler(2)
        for _ in range(200):
            s.every("1s", lambda: sum(range(1000)))
        s.start_background()
        time.sleep(1.5)
        raise SystemExit(7)
    """,
    "run-on-daemon-thread": """
        import threading, time, vexmora
        s = vexmora.Scheduler()
        s.every("1s", lambda: time.sleep(0.5))
        threading.Thread(target=s.run, daemon=True).start()
        time.sleep(1.3)
        raise SystemExit(7)
    """,
}


@pytest.mark.parametrize("name", sorted(EXIT_SCRIPTS))
def test_interpreter_exit_with_a_running_loop(name):
    for _ in range(3):
        started = time.monotonic()
        out = run_python(EXIT_SCRIPTS[name], timeout=60)
        assert out.returncode == 7, out.stderr
        assert "terminate called" not in out.stderr
        assert "Fatal Python error" not in out.stderr
        assert time.monotonic() - started < 30


@functools.cache
def address_space_limit_ignored():
    """Whether RLIMIT_AS is accepted but not applied here: a child lowers it, maps 1 GiB.

    qemu user-mode emulation (the arm64 wheel's tests on an x86_64 machine,
    scripts/test-arm64.sh) does that, so the two tests that rely on the limit would start
    threads until the emulator itself fails. Anything but a mapping that succeeded under the
    limit counts as enforced: the tests then run as everywhere else.
    """
    out = run_python(
        """
        import mmap, os, resource
        with open('/proc/self/statm') as f:
            size = int(f.read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
        try:
            mmap.mmap(-1, 1 << 30)
        except OSError:
            print("enforced")
        else:
            print("ignored")
        """,
        timeout=120,
    )
    return out.returncode == 0 and out.stdout.strip() == "ignored"


def skip_if_address_space_limit_ignored():
    if address_space_limit_ignored():
        pytest.skip("RLIMIT_AS is not enforced here (qemu user-mode emulation ignores it)")


def test_pool_start_failure_raises_internal_failure():
    skip_if_address_space_limit_ignored()
    out = run_python(
        """
        import resource, vexmora
        s = vexmora.Scheduler(100000)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        import os
        with open('/proc/self/statm') as f:
            size = int(f.read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
        try:
            s.run()
        except BaseException as e:
            print(type(e).__module__, type(e).__qualname__, issubclass(type(e), Exception))
            print(type(e).__mro__[1].__name__, repr(type(e).__doc__[:40]))
            print(e.args[0])
        """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "vexmora InternalFailure False"
    assert lines[1].startswith('BaseException "Raised when')
    assert lines[2].startswith("failed to spawn scheduler worker thread: ")
    assert "(os error " in lines[2]


def test_background_pool_failure_is_reported_on_stderr():
    skip_if_address_space_limit_ignored()
    out = run_python(
        """
        import os, resource, time, vexmora
        s = vexmora.Scheduler(100000)
        with open('/proc/self/statm') as f:
            size = int(f.read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
        try:
            s.start_background()
        except RuntimeError as e:
            print("spawn:", e)
        else:
            time.sleep(2)
            try:
                s.start_background()
            except RuntimeError as e:
                print("again:", e)
            s.shutdown()
            print("shut down")
        """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    if out.stdout.startswith("spawn:"):
        assert "failed to start background thread: " in out.stdout
    else:
        assert f"again: {ALREADY}" in out.stdout and "shut down" in out.stdout
        assert "failed to spawn scheduler worker thread: " in out.stderr


def test_stress_registration_and_removal_while_two_loops_run(make_scheduler):
    s = make_scheduler(3)
    counts = {}
    lock = threading.Lock()

    def make_job(key):
        def run():
            with lock:
                counts[key] = counts.get(key, 0) + 1
        return run

    stop = threading.Event()
    errors = []

    def churn(worker):
        n = 0
        try:
            while not stop.is_set():
                ids = [s.every("1s", make_job((worker, n, i)), max_instances=2,
                               timeout=5 if i % 2 else None) for i in range(20)]
                ids.append(s.cron("* * * * *", make_job((worker, n, "cron"))))
                s.list_jobs()
                for job_id in ids[::2]:
                    s.remove_job(job_id)
                n += 1
                time.sleep(0.2)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    foreground = run_in_thread(s)
    s.start_background()
    threads = [threading.Thread(target=churn, args=(w,)) for w in range(3)]
    for t in threads:
        t.start()
    time.sleep(10)
    stop.set()
    for t in threads:
        t.join(30)
    s.shutdown()
    foreground.join(30)
    assert not foreground.is_alive()
    assert errors == []
    entries = s.list_jobs()
    assert all(e["running"] == 0 for e in entries)
    assert sum(e["run_count"] for e in entries) <= sum(counts.values())
    assert sum(counts.values()) > 100
    for e in entries:
        assert e["error_count"] == e["timeout_count"] == 0


def test_two_loops_handle_each_tick_once(make_scheduler):
    # Both loops wake for the same ticks; a tick handled by both would run twice at once and
    # push the job past its next tick (or count bogus coalesced ticks).
    s = make_scheduler(4)
    calls = {}

    def recorder(i):
        calls[i] = []
        return lambda: calls[i].append(time.monotonic())

    start = time.monotonic()
    ids = [s.every("1s", recorder(i), max_instances=3) for i in range(150)]
    foreground = run_in_thread(s)
    s.start_background()
    time.sleep(4.5)
    s.shutdown()
    foreground.join(20)
    assert not foreground.is_alive()
    # Run k of a job falls in second k after registration, so two runs moments apart in
    # the same second are one tick run twice.
    doubled = {i: times for i, times in calls.items()
               if any(b - a < 0.25 and int(a - start) == int(b - start)
                      for a, b in zip(times, times[1:]))}
    assert doubled == {}
    assert all(len(times) >= 2 for times in calls.values())
    entries = s.list_jobs()
    assert sorted(e["id"] for e in entries) == sorted(ids)
    assert [e["coalesced_count"] for e in entries if e["coalesced_count"]] == []


@pytest.mark.parametrize("second_caller", ["thread", "job"])
def test_every_shutdown_waits_for_the_background_loop(make_scheduler, second_caller):
    # Whoever takes the thread handle first (another shutdown, or a job, which must not wait
    # for its own loop), every other shutdown() still returns only once the loop is over.
    s = make_scheduler()
    inside = threading.Event()
    done = []

    def slow():
        inside.set()
        if second_caller == "job":
            s.shutdown()  # from a worker of this loop: returns at once
        time.sleep(1.5)
        done.append(time.monotonic())

    s.every("1s", slow)
    s.start_background()
    assert inside.wait(20)
    returned = []

    def stopper():
        s.shutdown()
        returned.append((time.monotonic(), len(done)))

    callers = 2 if second_caller == "thread" else 1
    stoppers = [threading.Thread(target=stopper) for _ in range(callers)]
    for t in stoppers:
        t.start()
    for t in stoppers:
        t.join(30)
    assert len(returned) == len(stoppers)
    assert all(finished == 1 for _, finished in returned), returned
    assert s.list_jobs()[0]["running"] == 0
