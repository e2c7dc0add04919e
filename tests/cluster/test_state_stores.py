"""Job state in PostgreSQL and Redis: the stores' contract, restarts, processes sharing a
store, and a store server that goes away and comes back."""

from __future__ import annotations

import json
import logging
import math
import os
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
import redis
from conftest import ROOT, wait_until

sys.path.insert(0, str(ROOT / "tests" / "plus"))

from plus_helpers import assert_each_tick_once, grid_tick  # noqa: E402
from store_contract import (check_a_forked_child_writes,  # noqa: E402
                            check_a_late_registration_keeps_a_recorded_start,
                            check_store_contract)

import vexmora_plus  # noqa: E402
from vexmora_plus import Event, JobState, Scheduler, StoreUnavailable  # noqa: E402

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


def children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


@contextmanager
def frozen(server: Any) -> Iterator[None]:
    """The server's processes stopped (SIGSTOP): their kernel still accepts connections and
    acknowledges what is sent, and nothing answers; they go on (SIGCONT) at the end."""
    stopped: list[int] = []
    try:
        todo = [server.process.pid]  # the postmaster first: it forks no backend while stopped
        while todo:
            pid = todo.pop()
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
            todo += [child for child in children(pid) if child not in stopped]
        yield
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)


def ended(call: Callable[[], object], within: float) -> BaseException | None:
    """What `call()` raised (None when it returned); fails the test when it has not ended
    within `within` seconds (its thread then ends once the server goes on)."""
    outcome: list[BaseException | None] = []

    def run() -> None:
        try:
            call()
            outcome.append(None)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(within)
    if not outcome:
        pytest.fail(f"{call} did not end within {within}s on a stopped server")
    return outcome[0]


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


@pytest.mark.parametrize("kind", KINDS)
def test_each_call_ends_within_its_bounds_on_a_stopped_server(servers: Any, namespace: str,
                                                              kind: str) -> None:
    config = store_config(kind, servers, namespace)  # timeout 1 s
    store = make_store(config)
    store.save([JobState("j", "every 1.0s", last_tick=10.0)])  # connected
    scheduler = Scheduler(store=make_store(config))
    held = scheduler.every(60, print, id="held")
    calls: dict[str, Callable[[], object]] = {
        "save": lambda: store.save([JobState("j", "every 1.0s", last_tick=20.0)]),
        "begin": lambda: store.begin("j", "every 1.0s", 30.0),
        "load_all": store.load_all,
        "delete": lambda: store.delete("j"),
    }
    server = servers.postgres if kind == "postgres" else servers.redis
    try:
        with frozen(server):
            # A pause is written at once; when that fails, the writer tries again later.
            assert ended(held.pause, within=20) is None
            for name, call in calls.items():
                error = ended(call, within=20)
                assert isinstance(error, StoreUnavailable), (name, error)
        # (What was sent before the stop may still be done once the server goes on.)
        after = JobState("after", "every 1.0s", last_tick=40.0)
        store.save([after])  # connects anew
        assert store.load_all()["after"] == after
    finally:
        assert scheduler.shutdown(timeout=30)
    assert make_store(config).load_all()["held"].paused
    store.close()


def test_a_key_of_another_kind_under_the_prefix_is_skipped_and_named(
        servers: Any, namespace: str, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger="vexmora")
    config = store_config("redis", servers, namespace)
    clash = f"{config['prefix']}job:clash"
    redis.Redis.from_url(servers.redis.url).set(clash, "another writer's")
    store = make_store(config)
    rows = [JobState(job_id, "every 1.0s", last_tick=10.0) for job_id in ("a", "clash", "b")]
    store.save(rows)
    assert sorted(store.load_all()) == ["a", "b"]

    statuses: list[Event] = []
    scheduler = Scheduler(store=make_store(config))
    scheduler.add_listener(statuses.append, events="store")
    scheduler.every(0.05, print, id="clash")
    scheduler.every(0.05, print, id="fine")
    scheduler.start()
    try:
        wait_until(lambda: (make_store(config).load_all().get("fine") or JobState("", "")
                            ).last_tick, timeout=30, what="the state of 'fine' written")
    finally:
        assert scheduler.shutdown(timeout=30)
    assert statuses == []  # the store was never down
    assert redis.Redis.from_url(servers.redis.url).get(clash) == b"another writer's"
    told = [r for r in caplog.records if getattr(r, "key", None) == clash]
    assert told and clash in told[0].getMessage()
