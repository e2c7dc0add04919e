"""Several processes, one schedule, real Redis and PostgreSQL: each tick runs once in total."""
import os
import signal
import time

import pytest

import vexmora_once as once
from conftest import (Clock, assert_once_each, counter, finish_clocks, start_clocks, tick_time,
                      urls, wait_until)

BACKENDS = ["redis", "postgres"]


def test_four_processes_run_each_interval_and_cron_tick_once(servers, namespace):
    # One window that crosses a minute boundary: interval and cron jobs, both backends.
    now = time.time()
    boundary = (now + 12) // 60 * 60 + 60  # room for slow starts on a loaded machine
    seconds = boundary + 4 - now
    jobs, counters = [], {}
    for backend in BACKENDS:
        counters[backend] = counter(backend, servers, namespace)
        for kind, schedule in (("every", "1s"), ("cron", "* * * * *")):
            jobs.append({"name": f"{kind}_{backend}", kind: schedule, "lock": backend,
                         "count": backend, "namespace": namespace})
    reports = finish_clocks(start_clocks(servers, jobs, count=4, seconds=seconds))

    for backend in BACKENDS:
        ticks = assert_once_each(counters[backend].counts(f"every_{backend}"), 1, backend)
        assert len(ticks) >= 5
        cron_counts = counters[backend].counts(f"cron_{backend}")
        assert cron_counts, f"{backend}: the minute at {boundary} did not run"
        assert_once_each(cron_counts, 60, backend)
        assert boundary in {tick_time(t) for t in cron_counts}
    for report in reports:
        for entry in report["jobs"]:
            assert entry["error_count"] == 0, entry
        # Every process fired every second; the claims let one of them run each tick (the one
        # whose registration phase comes first in the second, while it lives).
        assert all(e["run_count"] >= 4 for e in report["jobs"] if e["name"].startswith("every"))
        assert not report["errors"]
        assert {e["name"] for e in report["jobs"]} == {j["name"] for j in jobs}


def test_a_late_cron_run_claims_the_minute_it_was_scheduled_for(servers, namespace):
    # A daily job at minute M, in processes A and B. B's wall clock reads 62 s ahead, as if B
    # had been stopped from before M until M + 62 s: its run for M starts at "M + 62 s", in
    # a minute at which the job does not fire. The run must claim M, not that minute.
    now = time.time()
    boundary = (now + 25) // 60 * 60 + 60  # room for slow starts on a loaded machine
    local = time.localtime(boundary)
    daily = f"{local.tm_min} {local.tm_hour} * * *"
    counters, jobs = {}, []
    for backend in BACKENDS:
        counters[backend] = counter(backend, servers, namespace)
        jobs.append({"name": f"daily_{backend}", "cron": daily, "lock": backend,
                     "count": backend, "namespace": namespace})
    # Claims that live 100 s: a run 62 s late is past half of that and leaves the tick alone.
    jobs.append({"name": "daily_short", "cron": daily, "lock": "postgres", "count": "postgres",
                 "namespace": namespace, "ttl": 100})
    seconds = boundary + 8 - now
    a = Clock({"servers": urls(servers), "jobs": jobs, "seconds": seconds})
    b = Clock({"servers": urls(servers), "jobs": jobs, "seconds": seconds, "wall_offset": 62.0})
    for clock in (a, b):
        clock.wait_ready()
    assert time.time() < boundary - 1, "the clock processes started too late for the minute"
    reports = finish_clocks([a, b])

    tick = once.cron_tick(boundary)
    for backend in BACKENDS:
        assert counters[backend].counts(f"daily_{backend}") == {tick: 1}, backend
    assert counters["postgres"].counts("daily_short") == {tick: 1}
    assert counters["postgres"].runners("daily_short") == {tick: a.pid}
    for report in reports:
        assert not report["errors"]
        for entry in report["jobs"]:
            assert (entry["run_count"], entry["error_count"]) == (1, 0), entry


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_killed_process_leaves_the_others_to_run_each_tick_once(servers, namespace, backend):
    runs = counter(backend, servers, namespace)
    jobs = [{"name": "tick", "every": "1s", "lock": backend, "count": backend,
             "namespace": namespace}]
    clocks = start_clocks(servers, jobs, count=3, seconds=12, stagger=0.3)
    victim = clocks[0]
    wait_until(lambda: len(runs.runners("tick")) >= 3, timeout=30, what="three runs")
    os.kill(victim.pid, signal.SIGKILL)
    killed_at = time.time()
    finish_clocks(clocks, killed=[victim])

    counts = runs.counts("tick")
    claims = once.RedisClaims(servers.redis.url, prefix=f"{namespace}:claim:") if backend == "redis" \
        else once.PostgresClaims(servers.postgres.dsn, table=f"{namespace}_claims")
    # A tick the victim claimed and died in is not run elsewhere: that is the one gap allowed.
    times = sorted(tick_time(t) for t in counts)
    for a, b in zip(times, times[1:]):
        if b - a == 2:
            missing = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(a + 1))
            assert (claims.owner("tick", missing) or "").split(":")[1] == str(victim.pid)
            counts[missing] = 1
    assert_once_each(counts, 1, backend)
    after = [t for t in times if t > killed_at + 1]
    assert len(after) >= 3, f"too few ticks after the kill: {after}"
    runners = runs.runners("tick")
    assert victim.pid not in {pid for t, pid in runners.items() if tick_time(t) > killed_at + 1}


@pytest.mark.parametrize("backend", BACKENDS)
def test_lock_server_down_then_back(servers, namespace, backend):
    server = servers.redis if backend == "redis" else servers.postgres
    other = "postgres" if backend == "redis" else "redis"
    runs = counter(other, servers, namespace)  # counted on the server that stays up
    jobs = [{"name": "tick", "every": "1s", "lock": backend, "count": other,
             "namespace": namespace}]
    clocks = start_clocks(servers, jobs, count=3, seconds=17)
    wait_until(lambda: len(runs.counts("tick")) >= 2, timeout=30, what="two runs")
    server.stop()
    stopped_at = time.time()
    time.sleep(4)
    restarted_at = time.time()
    server.start()
    try:
        reports = finish_clocks(clocks)
    finally:
        if server.process is None:
            server.start()
    counts = runs.counts("tick")
    assert not {t: n for t, n in counts.items() if n != 1}
    times = [tick_time(t) for t in counts]
    assert not [t for t in times if stopped_at + 0.5 < t < restarted_at - 2.5], \
        "a tick ran while the lock server was down"
    assert len([t for t in times if t > restarted_at + 1]) >= 3, "runs did not resume"
    where = "redis" if backend == "redis" else "postgresql"
    prefix = f"ClaimUnavailable: could not reach {where} at 127.0.0.1:{server.port} to claim 'tick' tick "
    for report in reports:
        entry = report["jobs"][0]
        assert entry["error_count"] >= 1
        assert entry["last_error"] is None  # cleared by the runs after the restart
        assert report["errors"] and all(e.startswith(prefix) for e in report["errors"]), report["errors"]
