"""vexmora_once without servers: tick identities, and the wrapper with in-memory claims."""
import asyncio
import functools
import inspect
import threading
import time
from datetime import datetime, timezone

import pytest

import vexmora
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


def test_an_async_job_claims_its_tick_when_called_not_when_awaited():
    # The call is made on a worker; the coroutine may go to an application's event loop,
    # which the claim's round trip must not hold up.
    attempts = []

    class OwnClaims:
        # Like the real backends to the process that holds the claim: won.
        def claim(self, job_name, tick, ttl):
            attempts.append((job_name, tick))
            return True

    ran = []

    async def poll():
        ran.append(once.current_tick())
        if len(ran) == 1:
            raise ConnectionError("down")

    wrapped = once.wrap(OwnClaims(), poll, lambda: "T1")
    assert inspect.iscoroutinefunction(wrapped) or asyncio.iscoroutinefunction(wrapped)
    first = wrapped()
    assert attempts == [("poll", "T1")] and ran == []
    with pytest.raises(ConnectionError):
        asyncio.run(first)
    asyncio.run(wrapped())    # the retry of a run that failed here runs it again
    asyncio.run(wrapped())    # T1 ran: not again
    assert ran == ["T1", "T1"] and len(attempts) == 3


def at(text):
    """Unix seconds of an ISO time with its offset ("2026-03-29T03:10:30+02:00")."""
    return datetime.fromisoformat(text).timestamp()


# (zone, expression, run starts at, tick it claims). The runs start late, or a little early.
CRON_TICKS = [
    ("UTC", "* * * * *", "2026-12-12T18:05:54.900+00:00", "2026-12-12T18:05+00:00"),
    ("UTC", "* * * * *", "2026-12-12T18:05:55+00:00", "2026-12-12T18:06+00:00"),  # CRON_EARLY
    ("UTC", "5 18 * * *", "2026-12-12T18:07:02+00:00", "2026-12-12T18:05+00:00"),  # 2 min late
    ("UTC", "5 18 * * *", "2026-12-13T18:04:56+00:00", "2026-12-13T18:05+00:00"),  # 4 s early
    ("UTC", "5 18 * * *", "2026-12-13T18:04:54+00:00", "2026-12-12T18:05+00:00"),  # 6 s: yesterday
    ("UTC", "*/15 * * * *", "2026-12-12T18:44:10+00:00", "2026-12-12T18:30+00:00"),
    ("UTC", "10-50/20 * * * *", "2026-12-12T18:29:00+00:00", "2026-12-12T18:10+00:00"),
    ("UTC", "10-50/20 * * * *", "2026-12-12T18:09:00+00:00", "2026-12-12T17:50+00:00"),
    ("UTC", "0,30 8-18 * * 1-5", "2026-12-12T10:00:00+00:00", "2026-12-11T18:30+00:00"),  # Sat
    ("UTC", "5/15 +3 * * *", "2026-12-12T18:00:00+00:00", "2026-12-12T03:05+00:00"),
    ("UTC", "0 0 13 * 5", "2026-11-12T12:00:00+00:00", "2026-11-06T00:00+00:00"),  # a Friday
    ("UTC", "0 0 13 * 5", "2026-11-14T12:00:00+00:00", "2026-11-13T00:00+00:00"),  # both
    ("UTC", "0 0 13 * 5", "2026-10-15T12:00:00+00:00", "2026-10-13T00:00+00:00"),  # a Tuesday
    ("UTC", "0 0 13 * *", "2026-11-12T12:00:00+00:00", "2026-10-13T00:00+00:00"),
    ("UTC", "0 0 * * 5", "2026-11-14T12:00:00+00:00", "2026-11-13T00:00+00:00"),
    ("UTC", "0 0 */1 * 1", "2026-11-14T12:00:00+00:00", "2026-11-14T00:00+00:00"),
    ("UTC", "30 2 * * 7", "2026-12-12T18:00:00+00:00", "2026-12-06T02:30+00:00"),  # Sunday
    ("UTC", "0 12 * * 5-7", "2026-12-14T18:00:00+00:00", "2026-12-13T12:00+00:00"),
    ("UTC", "0 0 1 */3 *", "2026-12-12T18:00:00+00:00", "2026-10-01T00:00+00:00"),
    ("UTC", "0 0 29 2 *", "2026-12-12T18:00:00+00:00", "2024-02-29T00:00+00:00"),
    # Nothing in 4 * 366 days: the minute of the start.
    ("UTC", "0 0 31 2 *", "2026-12-12T18:05:30+00:00", "2026-12-12T18:05+00:00"),
    ("Asia/Kathmandu", "0 * * * *", "2026-12-12T18:20:00+05:45", "2026-12-12T18:00+05:45"),
    # Berlin, 29 March 2026: 02:00 CET becomes 03:00 CEST; 02:30 does not exist that night.
    ("Europe/Berlin", "30 2 * * *", "2026-03-29T03:10:00+02:00", "2026-03-28T02:30+01:00"),
    ("Europe/Berlin", "* * * * *", "2026-03-29T03:00:30+02:00", "2026-03-29T03:00+02:00"),
    ("Europe/Berlin", "59 1 * * *", "2026-03-29T03:00:30+02:00", "2026-03-29T01:59+01:00"),
    ("Europe/Berlin", "*/15 2 * * *", "2026-03-29T03:14:00+02:00", "2026-03-28T02:45+01:00"),
    # Berlin, 25 October 2026: 03:00 CEST becomes 02:00 CET; 02:00-02:59 happens twice.
    ("Europe/Berlin", "30 2 * * *", "2026-10-25T02:40:00+02:00", "2026-10-25T02:30+02:00"),
    ("Europe/Berlin", "30 2 * * *", "2026-10-25T02:20:00+01:00", "2026-10-25T02:30+02:00"),
    ("Europe/Berlin", "30 2 * * *", "2026-10-25T02:40:00+01:00", "2026-10-25T02:30+01:00"),
    # The later local minute 02:50 (first pass) came before 02:10 of the second pass.
    ("Europe/Berlin", "10,50 2 * * *", "2026-10-25T02:15:00+01:00", "2026-10-25T02:10+01:00"),
    ("Europe/Berlin", "10,50 2 * * *", "2026-10-25T02:05:00+01:00", "2026-10-25T02:50+02:00"),
    ("Europe/Berlin", "0 3 * * *", "2026-10-25T02:59:58+01:00", "2026-10-25T03:00+01:00"),  # early
    # Lord Howe goes back by half an hour: 01:30-01:59 twice on 5 April 2026.
    ("Australia/Lord_Howe", "45 1 * * *", "2026-04-05T01:35:00+10:30", "2026-04-05T01:45+11:00"),
    ("Australia/Lord_Howe", "45 1 * * *", "2026-04-05T01:50:00+10:30", "2026-04-05T01:45+10:30"),
]


@pytest.mark.parametrize("zone, expression, start, tick", CRON_TICKS)
def test_cron_run_claims_the_minute_it_was_scheduled_for(local_zone, zone, expression, start, tick):
    local_zone(zone)
    assert once.cron_tick(at(start), expression) == tick
    assert once.CronTicks(expression, wall=lambda: at(start)).tick() == tick


@pytest.mark.parametrize("zone, night", [
    ("Europe/Berlin", "2026-03-29T00:00:00+01:00"),
    ("Europe/Berlin", "2026-10-25T00:00:00+02:00"),
    ("America/New_York", "2025-11-02T00:00:00-04:00"),
    ("Australia/Lord_Howe", "2026-04-05T00:00:00+11:00"),
    ("Australia/Lord_Howe", "2026-10-04T00:00:00+10:30"),
])
def test_cron_latest_minute_agrees_with_a_minute_by_minute_search(local_zone, zone, night):
    # The engine's candidates: every whole minute of absolute time, fields read locally.
    local_zone(zone)
    begin = int(at(night)) - 6 * 3600
    minutes = [begin + 60 * i for i in range(18 * 60)]
    fields = [time.localtime(t) for t in minutes]
    expressions = ["* * * * *", "*/7 * * * *", "30 2 * * *", "10,50 1,2 * * *", "45 1 * * *",
                   "0-20/5 2-3 * * 0", "59 * * * *", "15 2 * * *", "0 * 25,29 * 6"]
    for expression in expressions:
        ticks = once.CronTicks(expression)
        matching = [t for t in minutes if ticks.latest(t) == t]
        brute = [t for t, f in zip(minutes, fields) if matches(expression, f)]
        assert matching == brute, expression
        for start in range(begin + 7 * 3600, begin + 17 * 3600, 397):
            earlier = [t for t in brute if t <= start]
            if earlier:
                assert ticks.latest(start) == earlier[-1], (expression, start)


def matches(expression, f):
    """A plain reading of the grammar, for the few expressions of the test above."""
    def allowed(field, value, low, high):
        out = set()
        for item in field.split(","):
            span, _, step = item.partition("/")
            a, _, b = span.partition("-")
            first, last = (low, high) if span == "*" else (int(a), int(b or a))
            out.update(range(first, last + 1, int(step or 1)))
        return value in out

    minute, hour, dom, month, dow = expression.split()
    days = [allowed(dom, f.tm_mday, 1, 31), allowed(dow, (f.tm_wday + 1) % 7, 0, 7)]
    day = (days[0] or days[1]) if dom != "*" and dow != "*" else days[dom == "*"]
    return (allowed(minute, f.tm_min, 0, 59) and allowed(hour, f.tm_hour, 0, 23)
            and allowed(month, f.tm_mon, 1, 12) and day)


@pytest.mark.parametrize("expression", [
    "0 9 * * 1-5", "*/100 * * * *", "+1-+5 * * * *", "0\u30000 * * *", "\x850 0 * * *\u3000",
    "0-59/4294967295 * * * *", "00000000000000000005 * * * *", "0 0 * * 0,7",
    "0 9 * *", "0 0 * * * *", "60 * * * *", "0 0 * JAN *", "@daily", "0 22-2 * * *",
    "*/0 * * * *", "1,,2 * * * *", "1\x1c2 * * * *", "4294967296/2 * * * *", "1-2-3 * * * *",
    "5/ * * * *", "-1 * * * *", "0 0 0 * *", "0 0 * 13 *", "0 0 * * 8", "", "\uff11 * * * *",
])
def test_cron_expressions_are_read_as_vexmora_reads_them(expression):
    try:
        vexmora.Scheduler().cron(expression, print)
    except ValueError as error:
        with pytest.raises(ValueError) as caught:
            once.cron(object(), None, expression)  # the decorator form checks at once
        assert str(caught.value) == str(error)
    else:
        once.CronTicks(expression)


class Registered:
    """A scheduler stand-in that keeps what was registered, to call it by hand."""

    def cron(self, expression, callback, **options):
        self.callback = callback
        return "id"


class HeldClaims:
    """Like the real backends: a claim this process already holds counts as won."""

    def __init__(self):
        self.owners = {}
        self.attempts = []

    def claim(self, job_name, tick, ttl):
        self.attempts.append(tick)
        return self.owners.setdefault((job_name, tick), "me") == "me"


def test_a_late_cron_run_claims_its_own_minute_until_half_the_ttl(local_zone):
    local_zone("UTC")
    clock = FakeClock(0.0)
    claims, calls, scheduler = HeldClaims(), [], Registered()
    claims.owners[("report", "2026-12-12T18:05+00:00")] = "another process"
    once.cron(scheduler, claims, "5 18 * * *", lambda: calls.append(once.current_tick()),
              name="report", wall=clock)
    run = scheduler.callback
    # Stopped from before 18:05 until 18:06:02: the overdue run belongs to 18:05, which
    # another process ran, not to 18:06.
    clock.value = at("2026-12-12T18:06:02+00:00")
    run()
    assert claims.attempts == ["2026-12-12T18:05+00:00"] and calls == []
    clock.value = at("2026-12-13T18:09:59+00:00")  # 299 s late
    run()
    assert calls == ["2026-12-13T18:05+00:00"]
    clock.value = at("2026-12-14T18:10:00+00:00")  # 300 s late: the claim may have expired
    run()
    assert claims.attempts[-1] == "2026-12-13T18:05+00:00" and len(calls) == 1


def test_a_retry_of_a_failed_cron_run_claims_its_tick_however_late(local_zone):
    local_zone("UTC")
    clock = FakeClock(at("2026-12-12T18:05:01+00:00"))
    claims, calls, scheduler = HeldClaims(), [], Registered()

    def flaky():
        calls.append(once.current_tick())
        if len(calls) == 1:
            raise ConnectionError("smtp down")

    once.cron(scheduler, claims, "5 18 * * *", flaky, wall=clock, ttl=60)
    with pytest.raises(ConnectionError):
        scheduler.callback()
    clock.value += 600  # long past ttl / 2
    scheduler.callback()
    scheduler.callback()  # ran now: not again
    assert calls == ["2026-12-12T18:05+00:00"] * 2


def test_the_listed_name_is_the_claims_job_name(scheduler):
    claims = MemoryClaims()

    def send(to=None):
        pass

    async def poll(url):
        pass

    class Job:
        def __call__(self):
            pass

    class Named:
        __name__ = 42  # not text: vexmora shows "job"

        def __call__(self):
            pass

    cases = [
        (functools.partial(send, "a"), None, "job"),
        (functools.partial(poll, "b"), None, "job"),
        (Job(), None, "job"),
        (Named(), None, "job"),
        (functools.partial(send, "c"), "mailer", "mailer"),
        (send, None, "send"),
        (send, "renamed", "renamed"),
    ]
    for n, (callback, name, expected) in enumerate(cases):
        wrapped = once.wrap(claims, callback, lambda n=n: f"T{n}", name=name)
        job_id = scheduler.every("1h", wrapped)
        assert job(scheduler, job_id)["name"] == expected
        assert once.job_key(callback, name) == expected
        result = wrapped()
        if hasattr(result, "close"):
            result.close()
        assert claims.attempts[-1][0] == expected
    partial = functools.partial(send, "d")
    job_id = once.cron(scheduler, claims, "0 0 1 1 *", partial)
    assert job(scheduler, job_id)["name"] == "job"


def test_version_is_the_distributions():
    import vexmora

    assert once.__version__ == vexmora.__version__


def test_cron_ticks_in_a_zone_of_their_own():
    from datetime import datetime
    from zoneinfo import ZoneInfo

    tokyo = ZoneInfo("Asia/Tokyo")
    late = datetime(2026, 12, 14, 9, 1, 10, tzinfo=tokyo).timestamp()  # 70 s after 09:00
    ticks = once.CronTicks("0 9 * * *", wall=lambda: late, zone=tokyo)
    assert ticks.tick() == "2026-12-14T09:00+09:00"
