"""Job state across restarts, with the SQLite store: what a registration continues from, the
catch-up policies, the store's guarantees, and processes killed in the middle of things."""

from __future__ import annotations

import functools
import json
import math
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pytest
from plus_helpers import (PACKAGE_PARENT, assert_each_tick_once, assert_ran, grid_tick,
                          run_python, wait_until)
from store_contract import (check_a_forked_child_writes,
                            check_a_late_registration_keeps_a_recorded_start,
                            check_store_contract)

from vexmora_plus import (Event, JobState, Scheduler, SQLiteStore, StoreError,
                          StoreUnavailable)
from vexmora_plus._catch_up import CronTiming, GridTiming, OnceTiming, Plan, Timing, plan

CHILD = Path(__file__).with_name("state_child.py")


# --- plans: what a registration does with a stored state ---------------------------------

GRID = GridTiming(10.0, 0.0)
CRON = CronTiming("* * * * *", timezone.utc, "UTC")


def grid(**fields: Any) -> JobState:
    return JobState("j", GRID.text, **fields)


def cron(**fields: Any) -> JobState:
    return JobState("j", CRON.text, **fields)


PLANS: list[tuple[str, JobState | None, Timing, float, str, float | None,
                  tuple[float | None, tuple[float, ...], int, bool]]] = [
    # name, stored, timing, now, policy, grace -> (first_in, catch-up ticks, dropped, fresh)
    ("nothing stored", None, GRID, 1005, "once", None, (3.0, (), 0, True)),
    ("another schedule", JobState("j", "every 5.0s", last_tick=1000), GRID, 1005, "once",
     None, (3.0, (), 0, True)),
    ("grid continues", grid(last_tick=1000), GRID, 1005, "once", None, (5.0, (), 0, False)),
    ("never ran: planned tick kept", grid(next_tick=1010), GRID, 1005, "once", None,
     (5.0, (), 0, False)),
    ("once", grid(last_tick=1000), GRID, 1035, "once", None, (5.0, (1030,), 0, False)),
    ("skip", grid(last_tick=1000), GRID, 1035, "skip", None, (5.0, (), 3, False)),
    ("all", grid(last_tick=1000), GRID, 1035, "all", None, (5.0, (1010, 1020, 1030), 0, False)),
    ("once, grace", grid(last_tick=1000), GRID, 1035, "once", 15, (5.0, (1030,), 1, False)),
    ("all, grace", grid(last_tick=1000), GRID, 1035, "all", 15, (5.0, (1020, 1030), 1, False)),
    ("once, all beyond grace", grid(last_tick=1000), GRID, 1035, "once", 1, (5.0, (), 3, False)),
    ("never ran, missed its planned tick", grid(next_tick=1010), GRID, 1015, "once", None,
     (5.0, (1010,), 0, False)),
    ("a recorded start counts as handled", grid(last_tick=1000, started_tick=1030), GRID, 1035,
     "once", None, (5.0, (), 0, False)),
    ("all is bounded", grid(last_tick=0), GRID, 10_005, "all", None,
     (5.0, tuple(float(t) for t in range(9010, 10_001, 10)), 900, False)),
    ("cron once", cron(last_tick=60_000), CRON, 60_210, "once", None, (3.0, (60_180,), 0, False)),
    ("cron skip", cron(last_tick=60_000), CRON, 60_210, "skip", None, (3.0, (), 3, False)),
    ("cron all", cron(last_tick=60_000), CRON, 60_210, "all", None,
     (3.0, (60_060, 60_120, 60_180), 0, False)),
    ("cron never ran", cron(next_tick=60_060), CRON, 60_130, "all", None,
     (3.0, (60_060, 60_120), 0, False)),
    # More missed ticks than catch_up="all" runs: those within the grace period are counted
    # from all 180, not from the newest 100.
    ("cron once, 180 within grace", cron(last_tick=60_000), CRON, 70_830, "once", 86_400,
     (3.0, (70_800,), 0, False)),
    ("cron once, 150 of 180 within grace", cron(last_tick=60_000), CRON, 70_830, "once",
     150 * 60 + 10, (3.0, (70_800,), 30, False)),
]


@pytest.mark.parametrize("stored, timing, now, policy, grace, expected",
                         [case[1:] for case in PLANS], ids=[case[0] for case in PLANS])
def test_plan(stored: JobState | None, timing: Timing, now: float, policy: Any,
              grace: float | None, expected: tuple[Any, ...]) -> None:
    made = plan(stored, timing, now, 3.0, policy, grace)
    assert (made.first_in, made.catch_up, made.dropped, made.fresh) == expected
    assert not made.paused and not made.done


@pytest.mark.parametrize("stored, now, grace, done, dropped", [
    (JobState("j", "at 1000.0", done=True), 900, None, True, 0),
    (JobState("j", "at 1000.0"), 1500, None, False, 0),  # passed while down: runs at once
    (JobState("j", "at 1000.0"), 1500, 600, False, 0),
    (JobState("j", "at 1000.0"), 1500, 60, True, 1),  # beyond its grace: missed
    (JobState("j", "at 1000.0", started_tick=1000), 1500, None, True, 0),
])
def test_plan_of_a_one_off_job(stored: JobState, now: float, grace: float | None, done: bool,
                               dropped: int) -> None:
    made = plan(stored, OnceTiming(1000.0), now, None, "once", grace)
    assert (made.done, made.dropped) == (done, dropped)


def test_plan_keeps_a_paused_job_paused_without_catch_up() -> None:
    made = plan(grid(last_tick=1000, paused=True), GRID, 1035, None, "all", None)
    assert made == Plan(5.0, True, False, (), 0, None, None, False)


# --- the SQLite store ---------------------------------------------------------------------

def test_sqlite_store_contract(tmp_path: Path) -> None:
    check_store_contract(SQLiteStore(tmp_path / "state.db"))


def test_a_late_registration_keeps_a_recorded_start(tmp_path: Path) -> None:
    check_a_late_registration_keeps_a_recorded_start(lambda: SQLiteStore(tmp_path / "s.db"))


def test_a_scheduler_made_before_fork_writes_from_the_child(tmp_path: Path) -> None:
    check_a_forked_child_writes({"kind": "sqlite", "path": str(tmp_path / "s.db")})


def test_a_damaged_file_is_named_and_left_alone(tmp_path: Path) -> None:
    path = tmp_path / "state.db"
    garbage = b"not a database, " * 512
    path.write_bytes(garbage)
    for required in (True, False):  # damaged data is never passed over
        with pytest.raises(StoreError, match="state.db.*not a usable") as caught:
            Scheduler(store=SQLiteStore(path), store_required=required)
        assert not isinstance(caught.value, StoreUnavailable)
    assert path.read_bytes() == garbage


@pytest.mark.parametrize("column, value", [("last_tick", "'soon'"), ("paused", "7"),
                                           ("schedule", "''")])
def test_a_row_that_does_not_parse_is_named(tmp_path: Path, column: str, value: str) -> None:
    path = tmp_path / "state.db"
    SQLiteStore(path).save([JobState("report", "every 60.0s", last_tick=60.0)])
    with sqlite3.connect(path) as db:
        db.execute(f"UPDATE vexmora_jobs SET {column} = {value}")
    before = path.read_bytes()
    with pytest.raises(StoreError, match=f"job 'report': {column}"):
        Scheduler(store=SQLiteStore(path))
    assert path.read_bytes() == before


class RollbackJournal(sqlite3.Connection):
    """A connection on a file system where WAL cannot be used: the file keeps its rollback
    journal, whose COMMIT must wait for every reader to finish."""

    def execute(self, sql: str, *args: Any) -> sqlite3.Cursor:
        return super().execute("PRAGMA journal_mode" if sql == "PRAGMA journal_mode=WAL"
                               else sql, *args)


def test_a_failed_commit_leaves_no_transaction_open(tmp_path: Path,
                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "state.db"
    connect = sqlite3.connect
    monkeypatch.setattr(sqlite3, "connect", functools.partial(connect, factory=RollbackJournal))
    store = SQLiteStore(path, timeout=0.2)
    store.save([JobState("a", "every 1.0s", last_tick=1.0)])
    reader = connect(path, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT * FROM vexmora_jobs").fetchall()
    with pytest.raises(StoreUnavailable, match="locked"):
        store.save([JobState("a", "every 1.0s", last_tick=2.0)])  # refused at COMMIT
    reader.execute("COMMIT")
    store.save([JobState("a", "every 1.0s", last_tick=3.0)])
    assert store.begin("a", "every 1.0s", 4.0)
    assert reader.execute("SELECT last_tick, started_tick FROM vexmora_jobs").fetchall() == [
        (3.0, 4.0)]
    reader.close()
    store.close()


def test_calls_queued_on_a_locked_file_do_not_add_up_their_waits(tmp_path: Path) -> None:
    path = tmp_path / "state.db"
    store = SQLiteStore(path, timeout=0.5)
    store.save([JobState("a", "every 1.0s", last_tick=1.0)])
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")  # another process's write lock
    took: list[float] = []

    def call() -> None:
        started = time.monotonic()
        with pytest.raises(StoreUnavailable):
            store.begin("a", "every 1.0s", 5.0)
        took.append(time.monotonic() - started)

    calls = [threading.Thread(target=call) for _ in range(10)]
    for thread in calls:
        thread.start()
    for thread in calls:
        thread.join(60)
    other.close()
    # Each waits at most its timeout for the call before it, then its timeout for the lock;
    # one after the other, the last would wait ten timeouts.
    assert len(took) == 10 and max(took) < 6 * 0.5, took
    store.close()


def test_states_lost_to_a_locked_file_make_shutdown_unclean(
        tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    path = tmp_path / "state.db"
    scheduler = Scheduler(store=SQLiteStore(path, timeout=0.3))
    job = scheduler.every("1h", print, id="a")
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN IMMEDIATE")  # another process's write lock, held past the shutdown
    try:
        job.pause()  # not written: left to the writer, which cannot write either
        assert scheduler.shutdown(timeout=30) is False
    finally:
        other.close()
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("1 job state(s) could not be written")

def test_a_store_that_cannot_be_opened_at_start(tmp_path: Path,
                                                caplog: pytest.LogCaptureFixture) -> None:
    path = tmp_path / "missing-folder" / "state.db"
    with pytest.raises(StoreUnavailable, match="missing-folder.*cannot open it"):
        Scheduler(store=SQLiteStore(path))
    scheduler = Scheduler(store=SQLiteStore(path), store_required=False)
    assert "runs without its store" in caplog.text
    scheduler.every(60, print)  # no store: no id needed
    scheduler.shutdown()
    assert not path.parent.exists()


AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def read_only_open(monkeypatch: pytest.MonkeyPatch, path: Path) -> None:
    """Opens in SQLite's read-only mode: what a file without write permission gets, also
    for root, whom file permissions do not bind."""
    connect = sqlite3.connect
    monkeypatch.setattr(sqlite3, "connect", lambda _, **options: connect(
        f"file:{path}?mode=ro", uri=True, **options))


def no_permission(monkeypatch: pytest.MonkeyPatch, path: Path) -> None:
    path.chmod(0o444)


def read_only_folder(monkeypatch: pytest.MonkeyPatch, path: Path) -> None:
    path.unlink()
    path.parent.chmod(0o555)


def locked(monkeypatch: pytest.MonkeyPatch, path: Path) -> Any:
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")  # a file in its rollback journal, locked for good
    return other


@pytest.mark.parametrize("make, cause", [
    (read_only_open, "the file is read-only"),
    pytest.param(no_permission, "the file is read-only",
                 marks=pytest.mark.skipif(AS_ROOT, reason="file permissions do not bind root")),
    pytest.param(read_only_folder, "its folder is read-only|permission denied on its folder",
                 marks=pytest.mark.skipif(AS_ROOT, reason="file permissions do not bind root")),
    (locked, "locked by another process"),
], ids=["read-only open", "no write permission", "read-only folder", "locked"])
def test_a_healthy_file_that_cannot_be_written_is_unavailable(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture,
        make: Callable[[pytest.MonkeyPatch, Path], Any], cause: str) -> None:
    folder = tmp_path / "jobs"
    folder.mkdir()
    path = folder / "state.db"
    sqlite3.connect(path).close()  # a healthy file, in its default journal mode (not WAL)
    held = make(monkeypatch, path)
    try:
        with pytest.raises(StoreUnavailable, match=f"state.db'?: .*({cause})"):
            Scheduler(store=SQLiteStore(path, timeout=0.2))
        Scheduler(store=SQLiteStore(path, timeout=0.2), store_required=False).shutdown()
        assert "runs without its store" in caplog.text
    finally:
        folder.chmod(0o755)
        if held is not None:
            held.close()

@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.every(1, print), ValueError, "needs an id= for every job"),
    (lambda s: s.every(1, print, id="a", catch_up="twice"), ValueError, "catch_up must be"),
    (lambda s: s.every(1, print, id="a", grace="1h"), TypeError, "grace must be"),
    (lambda s: s.every(1, print, id="a", grace=-1), ValueError, "grace must be"),
    (lambda s: s.at(datetime.now(timezone.utc), print, id="a", at_most_once=1), TypeError,
     "at_most_once must be a bool"),
])
def test_options_of_stored_jobs(tmp_path: Path, call: Callable[[Scheduler], object],
                                error: type[Exception], message: str) -> None:
    scheduler = Scheduler(store=SQLiteStore(tmp_path / "state.db"))
    try:
        with pytest.raises(error, match=message):
            call(scheduler)
    finally:
        scheduler.shutdown()


def test_a_bad_cron_expression_gets_the_engines_words_with_a_store(tmp_path: Path) -> None:
    def errors(scheduler: Scheduler) -> list[str]:
        found = []
        job = scheduler.every(60, print, id="other")
        for call in (lambda: scheduler.cron("0 25 * JAN *", print, id="c"),
                     lambda: job.reschedule(cron="61 * * * *")):
            with pytest.raises(ValueError) as caught:
                call()
            found.append(str(caught.value))
        scheduler.shutdown()
        return found

    plain = errors(Scheduler())
    assert "hour field '25'" in plain[0] and "minute field '61'" in plain[1]
    assert errors(Scheduler(store=SQLiteStore(tmp_path / "state.db"))) == plain


@pytest.mark.parametrize("option", ["catch_up", "grace", "at_most_once"])
def test_store_options_need_a_store(option: str) -> None:
    scheduler = Scheduler()
    value: Any = {"catch_up": "skip", "grace": 5, "at_most_once": True}[option]
    with pytest.raises(ValueError, match=f"{option}= needs a Scheduler made with store="):
        scheduler.every(1, print, id="a", **{option: value})
    scheduler.shutdown()


# --- restarts in one process --------------------------------------------------------------

@pytest.fixture
def state_path(tmp_path: Path) -> Path:
    return tmp_path / "state.db"


@pytest.fixture
def schedulers(state_path: Path) -> Iterator[Callable[..., Scheduler]]:
    """Schedulers on one SQLite file, one after another as a restarted process has them."""
    made: list[Scheduler] = []

    def make(**options: Any) -> Scheduler:
        scheduler = Scheduler(timezone="UTC", store=SQLiteStore(state_path), **options)
        made.append(scheduler)
        return scheduler

    yield make
    for scheduler in made:
        scheduler.shutdown(timeout=30)


def stored(path: Path, job_id: str) -> JobState:
    return SQLiteStore(path).load_all()[job_id]


def test_an_interval_grid_continues_across_a_restart(
        schedulers: Callable[..., Scheduler], state_path: Path) -> None:
    runs: list[float] = []
    first = schedulers()
    job = first.every(0.4, lambda: runs.append(time.time()), id="grid")
    planned = job.info()
    assert planned is not None and planned.next_run is not None
    anchor = planned.next_run.timestamp()
    first.start()
    wait_until(lambda: len(runs) >= 2)
    first.shutdown()
    state = stored(state_path, "grid")
    assert state.last_tick is not None and state.last_outcome is not None
    # The engine's due times read as wall-clock time move by microseconds between readings.
    steps = (state.last_tick - anchor) / 0.4
    assert abs(steps - round(steps)) < 1e-4, steps

    time.sleep(0.3)
    second = schedulers()
    info = second.every(0.4, lambda: runs.append(time.time()), id="grid").info()
    assert info is not None and info.next_run is not None
    # On the first grid, not a full interval after this registration.
    offset = (info.next_run.timestamp() - anchor) / 0.4
    assert abs(offset - round(offset)) < 0.01, offset


def test_a_pause_outlives_a_restart(schedulers: Callable[..., Scheduler]) -> None:
    first = schedulers()
    first.every(0.1, print, id="paused").pause()
    first.shutdown()
    runs: list[float] = []
    second = schedulers()
    job = second.every(0.1, lambda: runs.append(1), id="paused")
    second.start()
    info = job.info()
    assert info is not None and info.paused
    time.sleep(0.4)
    assert runs == []
    assert job.resume()
    second.shutdown()
    third = schedulers()
    info = third.every(0.1, print, id="paused").info()
    assert info is not None and not info.paused


def test_a_one_off_job_that_ran_does_not_run_again(schedulers: Callable[..., Scheduler]) -> None:
    runs: list[str] = []
    when = datetime.now(timezone.utc) + timedelta(seconds=0.2)
    first = schedulers()
    first.at(when, lambda: runs.append("first"), id="once")
    first.start()
    wait_until(lambda: runs)
    first.shutdown()
    second = schedulers()
    job = second.at(when, lambda: runs.append("second"), id="once")
    second.start()
    assert job.info() is None
    time.sleep(0.3)
    assert runs == ["first"]


@pytest.mark.parametrize("grace, runs_after_restart, missed", [(None, 1, 0), (0.1, 0, 1)])
def test_a_one_off_job_due_while_down(schedulers: Callable[..., Scheduler], grace: float | None,
                                      runs_after_restart: int, missed: int) -> None:
    when = datetime.now(timezone.utc) + timedelta(seconds=0.3)
    first = schedulers()
    first.at(when, print, id="once")
    first.shutdown()  # before its time
    time.sleep(0.8)
    runs: list[int] = []
    events: list[Event] = []
    second = schedulers()
    second.add_listener(events.append, "missed")
    second.at(when, lambda: runs.append(1), id="once", grace=grace)
    second.start()
    time.sleep(0.3)
    assert (len(runs), len(events)) == (runs_after_restart, missed)


@pytest.mark.parametrize("policy, runs, missed", [("once", 1, None), ("skip", 0, 3),
                                                  ("all", 3, None)])
def test_cron_ticks_missed_while_down(schedulers: Callable[..., Scheduler], state_path: Path,
                                      policy: Any, runs: int, missed: int | None) -> None:
    now = time.time()
    minute = math.floor(now / 60) * 60
    # The job last ran four minutes ago: three ticks fell due since (the fourth comes later).
    if now - minute < 1 or minute + 60 - now < 2:
        time.sleep(3)
        now = time.time()
        minute = math.floor(now / 60) * 60
    SQLiteStore(state_path).save([JobState("c", "cron * * * * * UTC", last_tick=minute - 180)])
    ran: list[float] = []
    events: list[Event] = []
    scheduler = schedulers()
    scheduler.add_listener(events.append, "missed")
    scheduler.cron("* * * * *", lambda: ran.append(time.time()), id="c", catch_up=policy)
    scheduler.start()
    time.sleep(0.5)
    wait_until(lambda: len(ran) >= runs, timeout=10)
    time.sleep(0.2)
    assert len(ran) == runs
    assert [(e.kind, getattr(e, "count", None)) for e in events] == (
        [("missed", missed)] if missed else [])
    scheduler.shutdown()
    assert stored(state_path, "c").handled == minute


def test_a_changed_schedule_starts_afresh(schedulers: Callable[..., Scheduler], state_path: Path,
                                          caplog: pytest.LogCaptureFixture) -> None:
    SQLiteStore(state_path).save([JobState("j", "every 60.0s", last_tick=time.time() - 3600)])
    runs: list[int] = []
    scheduler = schedulers()
    with caplog.at_level("INFO", "vexmora"):
        scheduler.every(30, lambda: runs.append(1), id="j")
    assert "schedule changed from 'every 60.0s' to 'every 30.0s'" in caplog.text
    scheduler.start()
    time.sleep(0.3)
    scheduler.shutdown()
    assert runs == []  # no catch-up of the old schedule's ticks
    assert stored(state_path, "j") == JobState("j", "every 30.0s",
                                                next_tick=stored(state_path, "j").next_tick)


def test_removing_a_job_forgets_its_state(schedulers: Callable[..., Scheduler],
                                          state_path: Path) -> None:
    scheduler = schedulers()
    scheduler.every(60, print, id="gone").remove()
    assert scheduler.get_job("gone") is None
    scheduler.shutdown()
    assert "gone" not in SQLiteStore(state_path).load_all()


def test_a_retry_keeps_the_tick_of_its_run(state_path: Path) -> None:
    begun: list[tuple[float, bool]] = []

    class Recording(SQLiteStore):
        def begin(self, job_id: str, schedule: str, tick: float, window: float = 0.0) -> bool:
            won = super().begin(job_id, schedule, tick, window)
            begun.append((tick, won))
            return won

    calls: list[float] = []

    def job() -> None:
        calls.append(time.time())
        if len(calls) == 1:
            raise RuntimeError("the first attempt fails")

    scheduler = Scheduler(store=Recording(state_path))
    # The retry's back-off (0.6 to 1.2 s) reaches into a later tick's period.
    scheduler.every(0.5, job, id="j", at_most_once=True, max_retries=1, retry_backoff=1.2,
                    first_run="now")
    scheduler.start()
    wait_until(lambda: len(calls) >= 4)
    scheduler.shutdown(timeout=30)
    # Every call but the retry recorded a tick of its own (a refused start makes no call);
    # the retry ran as its run's tick, without a record.
    recorded = [tick for tick, won in begun if won]
    assert len(recorded) == len(calls) - 1, (begun, calls)


SHUTDOWN_FROM_A_JOB = """
import os, threading, time
from vexmora_plus import Scheduler, SQLiteStore

path, how = os.environ["STATE_PATH"], os.environ["HOW"]
scheduler = Scheduler(timezone="UTC", store=SQLiteStore(path))
finished = threading.Event()

def job() -> None:
    scheduler.shutdown()      # returns at once: a job cannot wait for itself
    time.sleep(0.2)
    finished.set()

scheduler.every("1h", job, id="job", first_run="now")
if how == "run":
    scheduler.run()
elif how == "run on a thread":
    thread = threading.Thread(target=scheduler.run)
    thread.start()
    thread.join()
else:
    scheduler.start()
    finished.wait(20)
print(finished.is_set())

def recorded() -> bool:
    state = SQLiteStore(path).load_all().get("job")
    return state is not None and state.last_tick is not None

# run() returns once the state is written; a started scheduler writes it in the background.
deadline = time.monotonic() + (20 if how == "start" else 0)
while not recorded() and time.monotonic() < deadline:
    time.sleep(0.05)
print(recorded())
"""


@pytest.mark.parametrize("how", ["run", "run on a thread", "start"])
def test_a_job_that_shuts_its_scheduler_down_is_recorded(tmp_path: Path, how: str) -> None:
    # run() returns once the job has ended, and the store closes only after its state.
    result = run_python(SHUTDOWN_FROM_A_JOB, env={"STATE_PATH": str(tmp_path / "state.db"),
                                                  "HOW": how})
    assert_ran(result)
    assert result.stdout == "True\nTrue\n"


# --- processes killed, and processes side by side -----------------------------------------

class Child:
    def __init__(self, config: dict[str, Any]) -> None:
        env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT + os.pathsep + os.environ.get(
            "PYTHONPATH", ""))
        self.process = subprocess.Popen([sys.executable, str(CHILD), json.dumps(config)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        line = self.process.stdout.readline() if self.process.stdout else ""
        if line.strip() != "ready":
            self.process.kill()
            raise AssertionError(f"child did not start: {self.process.communicate()[1]}")

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(30)

    def finish(self, timeout: float = 60) -> dict[str, Any]:
        out, err = self.process.communicate(timeout=timeout)
        assert self.process.returncode == 0, err[-3000:]
        result: dict[str, Any] = json.loads(out.strip().splitlines()[-1])
        return result


def logged(path: Path) -> list[tuple[str, float]]:
    if not path.exists():
        return []
    return [(job, float(at)) for job, at, _ in (line.split() for line in
                                                path.read_text().splitlines())]


def test_kill_in_the_middle_of_an_at_most_once_run(tmp_path: Path) -> None:
    log = tmp_path / "runs.log"
    config: dict[str, Any] = {
              "store": {"kind": "sqlite", "path": str(tmp_path / "state.db")},
              "jobs": [{"id": "slow", "every": 0.5, "at_most_once": True, "sleep": 5}],
              "log": str(log), "seconds": 0}
    child = Child(config)
    wait_until(lambda: logged(log), timeout=20)
    child.kill()  # in the middle of the run
    state = SQLiteStore(tmp_path / "state.db").load_all()["slow"]
    assert state.started_tick is not None and state.last_outcome is None
    time.sleep(1.2)  # ticks fall due while no process runs the job
    config["seconds"] = 2.5
    config["jobs"][0]["sleep"] = 0
    Child(config).finish()
    starts = sorted(at for _, at in logged(log))
    assert len(starts) >= 3
    # The killed run was the started tick's; every later run is a later tick's.
    assert grid_tick(starts[0], 0.5, state.started_tick % 0.5) == pytest.approx(
        state.started_tick, abs=1e-3)
    assert_each_tick_once(starts, 0.5, state.started_tick)


def test_kill_in_the_middle_of_writes_leaves_a_consistent_store(tmp_path: Path) -> None:
    path = tmp_path / "state.db"
    log = tmp_path / "runs.log"
    jobs = [{"id": f"j{n}", "every": 0.05} for n in range(300)]
    jobs.append({"id": "guard", "every": 0.2, "at_most_once": True})
    config = {"store": {"kind": "sqlite", "path": str(path)}, "jobs": jobs, "log": str(log),
              "seconds": 0}
    for delay in (1.3, 1.05, 2.2, 1.6):  # the writer flushes once a second: mid-write, some
        child = Child(config)
        time.sleep(delay)
        child.kill()
        states = SQLiteStore(path).load_all()  # every row parses
        assert len(states) == 301
        for state in states.values():
            assert state.schedule == ("every 0.2s" if state.job_id == "guard" else "every 0.05s")
            assert state.next_tick is not None
    guard = [at for job, at in logged(log) if job == "guard"]
    phase = SQLiteStore(path).load_all()["guard"].handled
    assert phase is not None and guard
    assert_each_tick_once(guard, 0.2, grid_tick(min(guard), 0.2, phase % 0.2))


def test_two_processes_start_at_once_on_one_store(tmp_path: Path) -> None:
    path = tmp_path / "state.db"
    log = tmp_path / "runs.log"
    now = time.time()
    # Each makes up the newest tick missed when it registers, unless the other recorded that
    # tick first: one catch-up run between them (two when their registrations straddle a
    # tick), and then each tick of the at_most_once job in one of them.
    SQLiteStore(path).save([JobState("shared", "every 0.5s", last_tick=now - 10.25)])
    config = {"store": {"kind": "sqlite", "path": str(path)},
              "jobs": [{"id": "shared", "every": 0.5, "at_most_once": True}],
              "log": str(log), "seconds": 3}
    children = [subprocess.Popen(
        [sys.executable, str(CHILD), json.dumps(config)], stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=PACKAGE_PARENT)) for _ in range(2)]
    armed = []
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err[-3000:]
        armed.append(json.loads(out.splitlines()[-1])["armed"])
    assert sorted(armed) in ([0, 1], [1, 1]), armed
    starts = [at for _, at in logged(log)]
    assert len(starts) >= 4
    # The oldest tick either may make up: the newest one at `now`.
    assert_each_tick_once(starts, 0.5, now - 0.25)
