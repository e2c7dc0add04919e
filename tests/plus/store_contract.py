"""What every state store must do, checked the same way for each (SQLite here, PostgreSQL
and Redis in the cluster tests)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from plus_helpers import PACKAGE_PARENT, wait_until

from vexmora_plus import JobState, Scheduler, Store


def check_store_contract(store: Store) -> None:
    grid = "every 10.0s"
    assert store.load_all() == {}
    first = JobState("a", grid, last_tick=100.0, last_outcome=100.5, next_tick=110.0)
    store.save([first, JobState("b", "cron * * * * * UTC", next_tick=60.0, paused=True)])
    assert store.load_all() == {"a": first, "b": JobState("b", "cron * * * * * UTC",
                                                          next_tick=60.0, paused=True)}

    # A late writer (another process, an older update) never moves the tick back; the fields
    # that belong to a tick follow only a tick that is not behind.
    store.save([JobState("a", grid, last_tick=90.0, last_outcome=90.5, next_tick=100.0)])
    assert store.load_all()["a"] == first
    newer = JobState("a", grid, last_tick=110.0, last_outcome=110.2, next_tick=120.0)
    store.save([newer])
    assert store.load_all()["a"] == newer
    # A write made for another schedule is dropped; replace=True writes the row as given.
    store.save([JobState("a", "every 5.0s", last_tick=200.0)])
    assert store.load_all()["a"] == newer
    fresh = JobState("a", "every 5.0s", next_tick=205.0)
    store.save([fresh], replace=True)
    assert store.load_all()["a"] == fresh
    # done never goes back to false; paused follows the writer.
    store.save([JobState("b", "cron * * * * * UTC", done=True)])
    store.save([JobState("b", "cron * * * * * UTC", done=False, paused=False)])
    b = store.load_all()["b"]
    assert b.done and not b.paused and b.next_tick == 60.0

    # begin(): one recorded start per tick, never a tick at or before the handled one.
    assert store.begin("a", "every 5.0s", 205.0)
    # replace=True on a row of the same schedule (another process registered the job afresh
    # first) merges: a recorded start is never erased.
    store.save([JobState("a", "every 5.0s", next_tick=205.0)], replace=True)
    assert store.load_all()["a"] == JobState("a", "every 5.0s", next_tick=205.0,
                                             started_tick=205.0)
    assert not store.begin("a", "every 5.0s", 205.0)
    assert not store.begin("a", "every 5.0s", 200.0)
    assert not store.begin("a", "every 10.0s", 300.0)  # not the stored schedule
    assert not store.begin("missing", "every 5.0s", 300.0)
    store.save([JobState("a", "every 5.0s", last_tick=210.0)])
    assert not store.begin("a", "every 5.0s", 210.0)
    assert store.begin("a", "every 5.0s", 215.0)
    a = store.load_all()["a"]
    assert (a.last_tick, a.started_tick, a.handled) == (210.0, 215.0, 215.0)
    # With a window, no other start within it (grids of processes that are not aligned).
    assert not store.begin("a", "every 5.0s", 219.0, window=4.5)
    assert store.begin("a", "every 5.0s", 220.0, window=4.5)
    assert store.load_all()["a"].started_tick == 220.0
    # A merge does not move a recorded start back either.
    store.save([JobState("a", "every 5.0s", last_tick=210.0, started_tick=205.0)])
    assert store.load_all()["a"].started_tick == 220.0

    # Exact floats round-trip (the grid is kept to the nanosecond).
    exact = JobState("c", "every 0.1s", last_tick=1797193900.9833055, next_tick=0.1 + 0.2)
    store.save([exact])
    assert store.load_all()["c"] == exact

    store.delete("a")
    store.delete("never-there")
    assert sorted(store.load_all()) == ["b", "c"]
    store.close()


def check_a_late_registration_keeps_a_recorded_start(make_store: Callable[[], Store]) -> None:
    """Two processes that both found nothing stored register an at_most_once job, one after
    the other's first run: the second's registration must not erase the recorded start, so
    that its own run of the same tick is refused."""
    first, second = (Scheduler(timezone="UTC", store=make_store()) for _ in range(2))
    runs: list[str] = []
    try:
        first.every(60, lambda: runs.append("first"), id="j", at_most_once=True,
                    first_run="now")
        first.start()
        wait_until(lambda: runs)
        job = second.every(60, lambda: runs.append("second"), id="j", at_most_once=True,
                           first_run="now")
        second.start()
        # The wrapper returns without a call when the start is refused: a run all the same.
        wait_until(lambda: (info := job.info()) is not None and info.run_count >= 1)
        assert runs == ["first"]
    finally:
        first.shutdown(timeout=30)
        second.shutdown(timeout=30)


def check_a_forked_child_writes(store_config: dict[str, Any]) -> None:
    """A scheduler made before os.fork() and started in the child (forked while the parent's
    writer was in the middle of a write) writes its jobs' states from the child, through a
    writer and a connection of its own, and its shutdown ends in time."""
    process = subprocess.run(
        [sys.executable, str(Path(__file__).with_name("fork_child.py")),
         json.dumps({"store": store_config, "seconds": 1.5})],
        capture_output=True, text=True, timeout=120,
        # The environment as it is (a sanitizer build preloads its runtime through it).
        env={**os.environ, "PYTHONPATH": PACKAGE_PARENT})
    assert process.returncode == 0, process.stderr[-3000:]
    result = json.loads(process.stdout.strip().splitlines()[-1])
    assert result["child"] == 0, process.stderr[-3000:]
    forked_at = result["forked_at"]
    states = result["states"]
    # Only the child ran the jobs.
    for job_id in ("plain", "guarded", "late"):
        last_tick, _ = states[job_id]
        assert last_tick is not None and last_tick > forked_at, (job_id, result)
    assert states["guarded"][1] is not None and states["guarded"][1] > forked_at, result
