"""vexmora_once without servers: tick identities, and the wrapper with in-memory claims."""
import threading
import time

import pytest

import vexmora_once as once
from conftest import job, wait_until


class MemoryClaims:
    """First claim of a (job, tick) wins, whoever makes it; ``down`` makes claims fail."""

    def __init__(self):
        self.lock = threading.Lock()
        self.held = {}
        self.attempts = []
        self.down = False

    def claim(self, job_name, tick, ttl):
        with self.lock:
            self.attempts.append((job_name, tick, ttl))
            if self.down:
                raise once.ClaimUnavailable(f"could not reach memory to claim {job_name!r} tick {tick}")
            if (job_name, tick) in self.held:
                return False
            self.held[(job_name, tick)] = True
            return True


@pytest.mark.parametrize(
    "text, seconds",
    [("10s", 10), ("5m", 300), ("1h", 3600), (" 2s ", 2), ("+5m", 300), ("007s", 7)],
)
def test_interval_seconds(text, seconds):
    assert once.interval_seconds(text) == seconds


@pytest.mark.parametrize("text", ["0s", "", "s", "10", "1.5h", "10S", "-5s", "2d", "10 s"])
def test_interval_seconds_rejects(text):
    with pytest.raises(ValueError, match="invalid interval"):
        once.interval_seconds(text)


class FakeClock:
    def __init__(self, value):
        self.value = value

    def __call__(self):
        return self.value


# (wall clock at registration, how late each run starts in seconds); period 10 s.
@pytest.mark.parametrize(
    "registered_at, lateness",
    [
        (1_700_000_003.7, [0.0, 0.001, 0.3, 9.99, 0.0]),        # mid-slot phase, one very late run
        (1_700_000_009.999, [0.0, 0.002, 0.0, 0.5, 0.0005]),    # phase just before a boundary
        (1_700_000_010.0, [0.0, 0.0, 0.0]),                     # exactly on a boundary
    ],
)
def test_interval_runs_take_consecutive_slots_whatever_their_jitter(registered_at, lateness):
    mono, wall = FakeClock(5000.0), FakeClock(registered_at)
    ticks = once.IntervalTicks(10, monotonic=mono, wall=wall)
    ticks.anchor()
    first = int(registered_at // 10)
    for n, late in enumerate(lateness, start=1):
        mono.value = 5000.0 + 10 * n + late
        wall.value = registered_at + 10 * n + late
        assert ticks.slot() == first + n
    assert ticks.tick() == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime((first + len(lateness)) * 10))


def test_interval_processes_with_different_phases_share_slot_numbers():
    # Two processes registered 3.2 s apart on a 10 s period: their n-th runs of the same
    # slot name the same tick, so only the first to arrive runs it.
    a_mono, a_wall = FakeClock(100.0), FakeClock(1_700_000_001.0)
    b_mono, b_wall = FakeClock(900.0), FakeClock(1_700_000_004.2)
    a = once.IntervalTicks(10, monotonic=a_mono, wall=a_wall)
    b = once.IntervalTicks(10, monotonic=b_mono, wall=b_wall)
    a.anchor()
    b.anchor()
    a_mono.value, b_mono.value = 100.0 + 30.01, 900.0 + 30.02
    assert a.tick() == b.tick() == "2023-11-14T22:13:50Z"


@pytest.fixture
def local_zone(monkeypatch):
    def use(zone):
        monkeypatch.setenv("TZ", zone)
        time.tzset()

    yield use
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize(
    "zone, wall, tick",
    [
        ("UTC", 1_700_000_000.0, "2023-11-14T22:13+00:00"),
        ("UTC", 1_699_999_980.0 + 59.9, "2023-11-14T22:13+00:00"),  # 59.9 s late: same minute
        ("Asia/Kolkata", 1_700_000_040.2, "2023-11-15T03:44+05:30"),
        # 01:30 happens twice in New York on 1 November 2026; the offset tells them apart.
        ("America/New_York", 1_793_511_000.4, "2026-11-01T01:30-04:00"),
        ("America/New_York", 1_793_514_600.4, "2026-11-01T01:30-05:00"),
    ],
)
def test_cron_tick_is_the_local_minute(local_zone, zone, wall, tick):
    local_zone(zone)
    assert once.cron_tick(wall) == tick


def test_two_schedulers_share_each_interval_tick(make_scheduler):
    claims = MemoryClaims()
    runs = []
    lock = threading.Lock()

    def report():
        with lock:
            runs.append(once.current_tick())

    schedulers = [make_scheduler(), make_scheduler()]
    ids = [once.every(s, claims, "1s", report) for s in schedulers]
    for s in schedulers:
        s.start_background()
    wait_until(lambda: all(job(s, i)["run_count"] >= 3 for s, i in zip(schedulers, ids)), timeout=20)
    for s in schedulers:
        s.shutdown()
    assert len(runs) == len(set(runs)) == len(claims.held)
    assert {key[0] for key in claims.held} == {"report"}
    assert all(ttl >= once.MIN_TTL for _, _, ttl in claims.attempts)
    assert once.current_tick() is None


def test_unreachable_server_fails_the_run_and_the_job_goes_on(scheduler):
    claims = MemoryClaims()
    claims.down = True
    calls = []
    job_id = once.every(scheduler, claims, "1s", lambda: calls.append(1), name="sync_orders")
    scheduler.start_background()
    wait_until(lambda: job(scheduler, job_id)["error_count"] >= 1, timeout=20)
    entry = job(scheduler, job_id)
    assert entry["name"] == "sync_orders"
    assert entry["last_error"].startswith("ClaimUnavailable: could not reach memory to claim 'sync_orders' tick ")
    assert calls == []
    claims.down = False
    wait_until(lambda: calls, timeout=20)
    wait_until(lambda: job(scheduler, job_id)["last_error"] is None, timeout=20)


def test_decorators_and_async_jobs(make_scheduler):
    claims = MemoryClaims()
    seen = []
    first, second = make_scheduler(), make_scheduler()

    for s in (first, second):
        @once.every(s, claims, "1s")
        async def poll():
            seen.append(("poll", once.current_tick()))

        assert poll.__name__ == "poll" and not hasattr(poll, "__wrapped__")

    for s in (first, second):
        once.cron(s, claims, "0 0 1 1 *", lambda: None, name="yearly")
    assert sorted(e["name"] for e in first.list_jobs()) == ["poll", "yearly"]
    first.start_background()
    second.start_background()
    wait_until(lambda: len([s for s in seen if s[0] == "poll"]) >= 2, timeout=20)
    polls = [tick for kind, tick in seen if kind == "poll"]
    assert len(polls) == len(set(polls)) and all(t.endswith("Z") for t in polls)


def test_a_won_tick_runs_again_only_when_its_run_failed():
    owners = {}

    class OwnerClaims:
        # Like the real backends: a claim this process already holds counts as won.
        def claim(self, job_name, tick, ttl):
            return owners.setdefault((job_name, tick), "me") == "me"

    calls = []

    def flaky():
        calls.append(once.current_tick())
        if len(calls) == 1:
            raise ConnectionError("smtp down")

    ticks = iter(["T1", "T1", "T1", "T2", "T3"])
    wrapped = once.wrap(OwnerClaims(), flaky, lambda: next(ticks))
    owners[("flaky", "T3")] = "another process"
    with pytest.raises(ConnectionError):
        wrapped()          # T1 fails ...
    wrapped()              # ... and its retry runs it again
    wrapped()              # T1 again (a run a whole tick late): already ran here
    wrapped()              # T2
    wrapped()              # T3 belongs to another process
    assert calls == ["T1", "T1", "T2"]
