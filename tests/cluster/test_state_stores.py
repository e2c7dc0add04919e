"""Job state in PostgreSQL and Redis: the stores' contract, restarts, processes sharing a
store, and a store server that goes away and comes back."""

from __future__ import annotations

import json
import math
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest
from conftest import ROOT, wait_until

sys.path.insert(0, str(ROOT / "tests" / "plus"))

from plus_helpers import assert_each_tick_once, grid_tick  # noqa: E402
from store_contract import (check_a_forked_child_writes,  # noqa: E402
                            check_a_late_registration_keeps_a_recorded_start,
                            check_store_contract)

import vexmora_plus  # noqa: E402
from vexmora_plus import JobState, Scheduler, StoreUnavailable  # noqa: E402

CHILD = ROOT / "tests" / "plus" / "state_child.py"
KINDS = ["postgres", "redis"]


def store_config(kind: str, servers: Any, namespace: str) -> dict[str, Any]:
    if kind == "postgres":
        return {"kind": "postgres", "dsn": servers.postgres.dsn, "table": namespace,
                "timeout": 1.0}
    return {"kind": "redis", "url": servers.redis.url, "prefix": f"{namespace}:",
            "timeout": 1.0}


def make_store(config: dict[str, Any]) -> vexmora_plus.Store:
    if config["kind"] == "postgres":
        return vexmora_plus.PostgresStore(config["dsn"], table=config["table"],
                                          timeout=config["timeout"])
    return vexmora_plus.RedisStore(config["url"], prefix=config["prefix"],
                                   timeout=config["timeout"])


def child(config: dict[str, Any]) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, str(CHILD), json.dumps(config)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(process: subprocess.Popen[str], timeout: float = 90) -> dict[str, Any]:
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, err[-3000:]
    result: dict[str, Any] = json.loads(out.strip().splitlines()[-1])
    return result


def runs(log: Path, job: str) -> list[tuple[float, int]]:
    """(start time, process id) of each run of `job`, by start time."""
    if not log.exists():
        return []
    return sorted((float(at), int(pid)) for name, at, pid in (
        line.split() for line in log.read_text().splitlines()) if name == job)


def starts(log: Path, job: str) -> list[float]:
    return [at for at, _ in runs(log, job)]


def ticks_of(times: list[float], period: float, phase: float) -> list[int]:
    return [math.floor((t - phase) / period + 1e-3) for t in times]


@pytest.mark.parametrize("kind", KINDS)
def test_store_contract(servers: Any, namespace: str, kind: str) -> None:
    check_store_contract(make_store(store_config(kind, servers, namespace)))


@pytest.mark.parametrize("kind", KINDS)
def test_a_late_registration_keeps_a_recorded_start(servers: Any, namespace: str,
                                                    kind: str) -> None:
    config = store_config(kind, servers, namespace)
    check_a_late_registration_keeps_a_recorded_start(lambda: make_store(config))


@pytest.mark.parametrize("kind", KINDS)
def test_a_scheduler_made_before_fork_writes_from_the_child(servers: Any, namespace: str,
                                                            kind: str) -> None:
    check_a_forked_child_writes(store_config(kind, servers, namespace))


@pytest.mark.parametrize("kind", KINDS)
def test_a_grid_continues_and_a_missed_tick_is_made_up(servers: Any, namespace: str,
                                                      tmp_path: Path, kind: str) -> None:
    log = tmp_path / "runs.log"
    config = {"store": store_config(kind, servers, namespace), "log": str(log), "seconds": 1.5,
              "jobs": [{"id": "grid", "every": 0.4}, {"id": "held", "every": 0.2,
                                                      "pause": True}]}
    finished(child(config))
    state = make_store(config["store"]).load_all()["grid"]
    assert state.last_tick is not None and state.next_tick is not None
    time.sleep(1.0)  # two or three ticks fall due while no process runs the job
    config["jobs"][1].pop("pause")
    restarted = child(config)
    report = finished(restarted)
    assert report["jobs"]["held"]["paused"] and starts(log, "held") == []
    times = starts(log, "grid")
    assert_each_tick_once(times, 0.4, grid_tick(times[0], 0.4, state.last_tick % 0.4))
    after = make_store(config["store"]).load_all()["grid"]
    assert after.last_tick is not None
    # Still on the first process's grid.
    offset = (after.last_tick - state.last_tick) / 0.4
    assert abs(offset - round(offset)) < 1e-4


@pytest.mark.parametrize("kind", KINDS)
def test_processes_sharing_a_store_and_claims(servers: Any, namespace: str, tmp_path: Path,
                                             kind: str) -> None:
    log = tmp_path / "runs.log"
    job = f"{namespace}-tick"
    config = {"store": store_config(kind, servers, namespace), "log": str(log), "seconds": 3,
              "claims": {"redis": servers.redis.url},
              "jobs": [{"id": job, "every": 1, "catch_up": "all"}]}
    # Ticks were missed: all of them are made up, by one process of three.
    make_store(config["store"]).save([JobState(job, "every 1.0s", last_tick=math.floor(
        time.time()) - 4.0)])
    processes = [child(config) for _ in range(3)]
    armed = [finished(process)["armed"] for process in processes]
    assert sorted(armed)[:2] == [0, 0] and max(armed) >= 4, armed
    made_up = max(armed)
    # The winner's first runs are the catch-up; every other run is one tick, run once.
    winner = processes[armed.index(made_up)].pid
    mine = [at for at, pid in runs(log, job) if pid == winner]
    assert len(mine) >= made_up
    regular = sorted(mine[made_up:] + [at for at, pid in runs(log, job) if pid != winner])
    ticks = ticks_of(regular, 1.0, 0.0)
    assert len(set(ticks)) == len(ticks), f"a tick ran in more than one process: {regular}"
    assert len(ticks) >= 2


@pytest.mark.parametrize("kind", KINDS)
def test_a_store_server_stopped_and_started(servers: Any, namespace: str, tmp_path: Path,
                                           kind: str) -> None:
    log = tmp_path / "runs.log"
    config = {"store": store_config(kind, servers, namespace), "log": str(log), "seconds": 7,
              "jobs": [{"id": "steady", "every": 0.2}]}
    process = child(config)
    assert process.stdout is not None and process.stdout.readline().strip() == "ready"
    server = servers.postgres if kind == "postgres" else servers.redis
    wait_until(lambda: len(starts(log, "steady")) >= 3, timeout=30, what="first runs")
    server.stop()
    stopped_at = time.time()
    try:
        time.sleep(2.5)
    finally:
        server.start()
    restarted_at = time.time()
    report = finished(process)
    times = starts(log, "steady")
    assert sum(stopped_at < t < restarted_at for t in times) >= 5, "runs stopped with the store"
    store_events = [e for e in report["events"] if e[0] == "store"]
    assert store_events[0][1] is False and store_events[-1][1] is True, report["events"]
    state = make_store(config["store"]).load_all()["steady"]  # written again after the outage
    assert state.last_tick is not None and state.last_tick > restarted_at


@pytest.mark.parametrize("kind", KINDS)
def test_a_store_server_down_at_start(kind: str, tmp_path: Path) -> None:
    # Nothing listens on port 1.
    if kind == "postgres":
        store: vexmora_plus.Store = vexmora_plus.PostgresStore(
            "postgresql://postgres@127.0.0.1:1/postgres", timeout=1.0)
    else:
        store = vexmora_plus.RedisStore("redis://127.0.0.1:1/0", timeout=1.0)
    started = time.monotonic()
    with pytest.raises(StoreUnavailable, match="127.0.0.1:1"):
        Scheduler(store=store)
    assert time.monotonic() - started < 15
    scheduler = Scheduler(store=store, store_required=False)
    ran: list[int] = []
    scheduler.every(0.05, lambda: ran.append(1))
    scheduler.start()
    wait_until(lambda: ran, timeout=10, what="a run without the store")
    scheduler.shutdown()


def test_an_at_most_once_job_shared_by_processes_without_claims(servers: Any, namespace: str,
                                                               tmp_path: Path) -> None:
    log = tmp_path / "runs.log"
    config = {"store": store_config("postgres", servers, namespace), "log": str(log),
              "seconds": 3, "jobs": [{"id": "guarded", "every": 0.25, "at_most_once": True}]}
    processes = [child(config) for _ in range(3)]
    for process in processes:
        finished(process)
    # Each process registered the job afresh, on a grid of its own; still, one run a period.
    times = starts(log, "guarded")
    assert len(times) >= 6
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) > 0.2, f"two runs within one period: {times}"



@pytest.mark.parametrize("kind", KINDS)
def test_kill_in_the_middle_of_writes(servers: Any, namespace: str, tmp_path: Path,
                                      kind: str) -> None:
    log = tmp_path / "runs.log"
    jobs: list[dict[str, Any]] = [{"id": f"j{n}", "every": 0.05} for n in range(300)]
    jobs.append({"id": "guard", "every": 0.2, "at_most_once": True})
    config = {"store": store_config(kind, servers, namespace), "log": str(log), "seconds": 0,
              "jobs": jobs}
    for delay in (1.3, 1.05, 2.2):  # the writer flushes once a second: mid-write, some
        process = child(config)
        assert process.stdout is not None and process.stdout.readline().strip() == "ready"
        time.sleep(delay)
        process.kill()
        process.communicate(timeout=30)
        states = make_store(config["store"]).load_all()  # every row parses
        assert len(states) == 301
        assert all(state.next_tick is not None for state in states.values())
    guard = starts(log, "guard")
    handled = make_store(config["store"]).load_all()["guard"].handled
    assert handled is not None and guard
    assert_each_tick_once(guard, 0.2, grid_tick(guard[0], 0.2, handled % 0.2))
