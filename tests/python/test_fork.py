"""Forked children (os.fork, multiprocessing's fork context) of a process whose loop is busy."""
import pytest

from conftest import run_python

# The parent runs tens of thousands of jobs a second, a slow job that is in flight at most
# forks, and threads that register, list and remove all the time, so that forks land while
# other threads hold the scheduler's locks. Every child has an alarm: a hang kills it.
FORK_UNDER_LOAD = """
import itertools, multiprocessing, os, signal, sys, threading, time, warnings
import vexmora

warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process (3.12+)
METHOD, FORKS, OWN_LOOP_EVERY = {method!r}, {forks}, 10

s = vexmora.Scheduler(max_workers=4)
ticks = itertools.count()
def tick():
    next(ticks)
tick_ids = set(s.every("1s", tick) for _ in range(20_000))
slow_id = s.every("1s", lambda: time.sleep(0.4))
s.start_background()

stop = threading.Event()
def churn():
    while not stop.is_set():
        j = s.every("1s", lambda: None)
        s.list_jobs()
        s.remove_job(j)
churners = [threading.Thread(target=churn) for _ in range(2)]
for t in churners:
    t.start()

def child(i):
    signal.alarm(30)
    entries = {{e["id"]: e for e in s.list_jobs()}}
    # The parent's runs in flight do not exist here: every slot is free.
    assert all(e["running"] == 0 for e in entries.values()), "a slot is still taken"
    j = s.every("1s", lambda: None)
    s.remove_job(j)
    if i % OWN_LOOP_EVERY == 0:
        # The parent's loop is not this process's: a loop of its own starts and runs jobs,
        # the slow one included (it would be stuck at max_instances if its slot were taken).
        for job_id in tick_ids:
            s.remove_job(job_id)
        mine = []
        s.every("1s", lambda: mine.append(1))
        slow_before = entries[slow_id]["run_count"]
        s.start_background()
        def slow_runs():
            return [e for e in s.list_jobs() if e["id"] == slow_id][0]["run_count"]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (mine and slow_runs() > slow_before):
            time.sleep(0.05)
        slow_after = slow_runs()
        s.shutdown()
        assert mine, "the child's own loop ran nothing"
        assert slow_after > slow_before, "the slow job never ran in the child"
    else:
        s.shutdown()  # no loop of this process to wait for: returns at once
    return 0

def fork_once(i):
    if METHOD == "os.fork":
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = child(i)
            except BaseException as e:
                print(f"child {{i}}: {{e!r}}", file=sys.stderr)
            os._exit(code)
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"
    p = multiprocessing.get_context("fork").Process(target=lambda: sys.exit(child(i)))
    p.start()
    p.join(40)
    if p.is_alive():
        p.kill()
        p.join()
        return "hung"
    return p.exitcode

time.sleep(1.5)
results = []
for i in range(FORKS):
    results.append(fork_once(i))
    time.sleep(0.02 * (i % 5))  # land at different points of the parent's passes
stop.set()
for t in churners:
    t.join()
time.sleep(1.2)
s.shutdown()
entries = s.list_jobs()
print("results", sorted(set(map(str, results))))
print("bad", [(i, r) for i, r in enumerate(results) if r != 0])
ran = sum(e["run_count"] for e in entries if e["id"] in tick_ids)
print("counted", ran == next(ticks), ran > 20_000)
print("errors", sum(e["error_count"] for e in entries), sum(e["running"] for e in entries))
"""


@pytest.mark.parametrize("method", ["os.fork", "multiprocessing"])
def test_fork_under_load(method):
    out = run_python(FORK_UNDER_LOAD.format(method=method, forks=50), timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert "bad []" in lines, (out.stdout, out.stderr[-3000:])
    assert "counted True True" in lines, out.stdout
    assert "errors 0 0" in lines, out.stdout
