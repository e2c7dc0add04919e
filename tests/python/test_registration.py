"""Registering, listing and removing jobs: every(), cron(), decorators, list_jobs(), remove_job()."""
import functools
import datetime
import gc
import math
import re
import sys
import threading
import time
import weakref

import pytest

import vexmora
from conftest import job, run_python

ID_PATTERN = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

KEYS = [
    "id", "name", "schedule", "enabled", "run_count", "error_count", "last_run_at",
    "next_run_at", "max_retries", "last_error", "retry_backoff", "timeout", "max_instances",
    "running", "coalesced_count", "timeout_count",
]


def hello():
    pass


def test_direct_registration_returns_an_id(scheduler):
    before = int(time.time())
    job_id = scheduler.every("5m", hello)
    after = int(time.time())
    assert isinstance(job_id, str) and ID_PATTERN.match(job_id)
    (entry,) = scheduler.list_jobs()
    assert list(entry) == KEYS
    assert entry == {
        "id": job_id, "name": "hello", "schedule": "every 300s", "enabled": True,
        "run_count": 0, "error_count": 0, "last_run_at": None,
        "next_run_at": entry["next_run_at"], "max_retries": 0, "last_error": None,
        "retry_backoff": 0.5, "timeout": None, "max_instances": 1, "running": 0,
        "coalesced_count": 0, "timeout_count": 0,
    }
    assert before + 300 <= int(entry["next_run_at"]) <= after + 300
    for key, kind in [("retry_backoff", float), ("enabled", bool), ("run_count", int)]:
        assert type(entry[key]) is kind


def test_ids_are_random_version4_uuids(scheduler):
    ids = {scheduler.every("1h", hello) for _ in range(200)}
    assert len(ids) == 200
    assert all(ID_PATTERN.match(i) for i in ids)


def test_snapshot_is_sorted_by_id_and_a_copy(scheduler):
    for _ in range(20):
        scheduler.every("1h", hello)
    first = scheduler.list_jobs()
    assert [e["id"] for e in first] == sorted(e["id"] for e in first)
    first[0]["name"] = "changed"
    first.clear()
    assert len(scheduler.list_jobs()) == 20
    assert all(e["name"] == "hello" for e in scheduler.list_jobs())


def test_empty_scheduler_lists_nothing(scheduler):
    assert scheduler.list_jobs() == []


def test_listing_shares_equal_values_and_keeps_distinct_ones_apart(make_scheduler):
    scheduler = make_scheduler()
    # Far more distinct values of every kind than the listing keeps at hand, interleaved, so
    # that values evict each other; each entry must still carry its own job's values.
    expected = {}
    for i in range(600):
        fn = lambda: None  # noqa: E731
        fn.__name__ = f"job_{i % 150}"
        seconds = 3600 + i % 200
        options = dict(max_retries=257 + i % 90, max_instances=300 + i % 70,
                       retry_backoff=0.25 + (i % 80) / 8, timeout=None if i % 3 else 1 + i % 110)
        job_id = scheduler.every(f"{seconds}s", fn, **options)
        expected[job_id] = dict(name=fn.__name__, schedule=f"every {seconds}s", **options)
    listing = scheduler.list_jobs()
    assert len(listing) == 600
    for entry in listing:
        want = expected[entry["id"]]
        assert {k: entry[k] for k in want} == want
        assert type(entry["retry_backoff"]) is float
        assert entry["timeout"] is None or type(entry["timeout"]) is float

    # Jobs that have the same values share one object each: a listing costs the dictionary,
    # its key table and the id, about three allocations a job.
    scheduler = make_scheduler()
    for _ in range(2000):
        scheduler.every("1h", hello, max_retries=1000, timeout=2)
    del listing
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        listing = scheduler.list_jobs()
        per_job = (sys.getallocatedblocks() - before) / len(listing)
    finally:
        gc.enable()
    assert per_job < 4


def test_listing_dictionaries_share_a_key_table_and_stay_independent(make_scheduler):
    scheduler = make_scheduler()
    for _ in range(3):
        scheduler.every("1h", hello)
    first, second, third = scheduler.list_jobs()
    keys = list(first)
    # A copy made with dict() has a key table of its own; a listing's dictionaries share one.
    assert sys.getsizeof(first) < sys.getsizeof(dict(first))

    first["extra"] = 1
    del second["id"]
    third["name"] = "renamed"
    assert list(first) == keys + ["extra"]
    assert list(second) == keys[1:] and "extra" not in second
    assert list(third) == keys and third["name"] == "renamed"
    for entry in scheduler.list_jobs():
        assert list(entry) == keys and entry["name"] == "hello"
        assert entry == dict(entry) and type(entry) is dict


def test_listing_dictionaries_leave_the_collector_until_they_hold_a_container(make_scheduler):
    # Untracked while their values are atomic; a cycle made through one must be collectable.
    scheduler = make_scheduler()
    scheduler.every("1h", hello)
    (entry,) = scheduler.list_jobs()
    assert not gc.is_tracked(entry)
    holder = [entry]
    entry["holder"] = holder  # a cycle: entry -> holder -> entry
    assert gc.is_tracked(entry)

    class Kept:  # reachable only through the cycle
        pass

    probe = weakref.ref(Kept)
    entry["kept"] = Kept
    del entry, holder, Kept
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize(
    "register, schedule",
    [
        (lambda s: s.every("10s", hello), "every 10s"),
        (lambda s: s.every(" 1h ", hello), "every 3600s"),
        (lambda s: s.every("+05m", hello), "every 300s"),
        (lambda s: s.cron("  0 9 * * 1-5  ", hello), "cron 0 9 * * 1-5"),
        (lambda s: s.cron("0  9\t* * 1-5", hello), "cron 0  9\t* * 1-5"),
    ],
)
def test_schedule_display(scheduler, register, schedule):
    job_id = register(scheduler)
    assert job(scheduler, job_id)["schedule"] == schedule


def test_never_matching_cron_has_no_next_run(scheduler):
    job_id = scheduler.cron("0 0 31 2 *", hello)
    assert job(scheduler, job_id)["next_run_at"] is None


def test_cron_next_run_is_a_future_minute(scheduler):
    job_id = scheduler.cron("* * * * *", hello)
    next_run = int(job(scheduler, job_id)["next_run_at"])
    now = time.time()
    assert now < next_run <= now + 61


def test_cron_follows_a_change_of_tz():
    # Local xx:00 is xx:00 UTC in UTC and xx:15 UTC in Kathmandu (+05:45).
    out = run_python(
        """
        import os, threading, time, vexmora
        s = vexmora.Scheduler()
        def minute_of_hour():
            job_id = s.cron("0 * * * *", print)
            return int(dict((j["id"], j) for j in s.list_jobs())[job_id]["next_run_at"]) % 3600 // 60
        first = minute_of_hour()
        s.start_background()  # a loop that reads the zone while the environment changes
        stop = threading.Event()
        def churn():
            while not stop.is_set():
                os.environ["VEXMORA_TEST_FILLER"] = "x" * 200
                del os.environ["VEXMORA_TEST_FILLER"]
        t = threading.Thread(target=churn)
        t.start()
        os.environ["TZ"] = "Asia/Kathmandu"
        time.tzset()
        second = minute_of_hour()
        stop.set()
        t.join()
        s.shutdown()
        print(first, second)
        """,
        env={"TZ": "UTC"},
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "15"]


@pytest.mark.parametrize(
    "kwargs, shown",
    [
        (dict(max_retries=4294967295), {"max_retries": 4294967295}),
        (dict(max_retries=True), {"max_retries": 1}),
        (dict(retry_backoff=0), {"retry_backoff": 0.0}),
        (dict(retry_backoff=-0.0), {"retry_backoff": 0.0}),
        (dict(retry_backoff=2), {"retry_backoff": 2.0}),
        (dict(timeout=2.5), {"timeout": 2.5}),
        (dict(timeout=True), {"timeout": 1.0}),
        (dict(timeout=1e-12), {"timeout": 0.0}),
        (dict(timeout=None), {"timeout": None}),
        (dict(timeout=1e15), {"timeout": 1e15}),
        (dict(max_instances=4294967295), {"max_instances": 4294967295}),
        (dict(max_instances=True), {"max_instances": 1}),
    ],
)
def test_option_values_accepted(scheduler, kwargs, shown):
    job_id = scheduler.every("5s", hello, **kwargs)
    entry = job(scheduler, job_id)
    for key, value in shown.items():
        assert entry[key] == value and type(entry[key]) is type(value)


NaN = float("nan")
Inf = float("inf")
BACKOFF = "retry_backoff must be a non-negative number of seconds (0 disables the wait)"
TIMEOUT = "timeout must be a positive number of seconds, or None for no timeout"
INSTANCES = "max_instances must be at least 1; a job that can never run is a typo, not a config"
RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "kwargs, exc_type, message, param",
    [
        (dict(max_retries=4294967296), OverflowError, RANGE, "max_retries"),
        (dict(max_retries=-1), OverflowError, RANGE, "max_retries"),
        (dict(max_retries=2**63), OverflowError, None, "max_retries"),
        (dict(max_retries=1.0), TypeError, None, "max_retries"),
        (dict(max_instances=4294967296), OverflowError, RANGE, "max_instances"),
        (dict(max_instances=0), ValueError, INSTANCES, None),
        (dict(max_instances=False), ValueError, INSTANCES, None),
        (dict(retry_backoff=-0.1), ValueError, BACKOFF, None),
        (dict(retry_backoff=NaN), ValueError, BACKOFF, None),
        (dict(retry_backoff=Inf), ValueError, BACKOFF, None),
        (dict(retry_backoff=-1.0), ValueError, BACKOFF, None),
        (dict(retry_backoff="1"), TypeError, None, "retry_backoff"),
        (dict(timeout=0), ValueError, TIMEOUT, None),
        (dict(timeout=False), ValueError, TIMEOUT, None),
        (dict(timeout=-0.0), ValueError, TIMEOUT, None),
        (dict(timeout=-1.0), ValueError, TIMEOUT, None),
        (dict(timeout=NaN), ValueError, TIMEOUT, None),
        (dict(timeout=Inf), ValueError, TIMEOUT, None),
        (dict(timeout="1"), TypeError, None, "timeout"),
    ],
)
def test_option_values_rejected(scheduler, kwargs, exc_type, message, param):
    for register in (lambda: scheduler.every("5s", hello, **kwargs),
                     lambda: scheduler.every("5s", **kwargs),
                     lambda: scheduler.cron("* * * * *", hello, **kwargs)):
        with pytest.raises(exc_type) as exc:
            register()
        if message is not None:
            assert str(exc.value) == message
        if param is not None and sys.version_info >= (3, 11):
            assert exc.value.__notes__ == [f"while processing '{param}'"]
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize("param", ["retry_backoff", "timeout"])
@pytest.mark.parametrize("value", [2.0**64, 1e300])
def test_durations_beyond_range_raise_and_register_nothing(scheduler, param, value):
    with pytest.raises((ValueError, OverflowError)) as exc:
        scheduler.every("5s", hello, **{param: value})
    assert param in str(exc.value)
    assert scheduler.list_jobs() == []


def test_checks_come_in_order(scheduler):
    # Conversions first, then the schedule, then the options.
    with pytest.raises(TypeError):
        scheduler.every(5, hello, max_instances=0)
    with pytest.raises(ValueError, match="invalid interval 'bad'"):
        scheduler.every("bad", hello, max_instances=0)
    with pytest.raises(ValueError, match="invalid interval 'bad'"):
        scheduler.every("bad", hello, retry_backoff=-1, timeout=0)
    with pytest.raises(TypeError):
        scheduler.every("bad", hello, retry_backoff="x")
    with pytest.raises(ValueError, match="invalid cron expression"):
        scheduler.cron("* * *", hello, timeout=-1)
    with pytest.raises(ValueError, match="^" + re.escape(BACKOFF)):
        scheduler.every("5s", hello, retry_backoff=-1, timeout=0, max_instances=0)
    with pytest.raises(ValueError, match="^" + re.escape(TIMEOUT)):
        scheduler.every("5s", hello, timeout=0, max_instances=0)
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize("text", ["a\udc80s", "0 * * * \ud800"])
def test_unencodable_text_fails_with_the_encoding_error(scheduler, text):
    method = scheduler.every if text.endswith("s") else scheduler.cron
    with pytest.raises(UnicodeEncodeError) as exc:
        method(text, hello)
    if sys.version_info >= (3, 11):
        param = "interval" if method == scheduler.every else "expression"
        assert exc.value.__notes__ == [f"while processing '{param}'"]


def test_str_subclass_is_text(scheduler):
    class Text(str):
        pass

    job_id = scheduler.every(Text("7s"), hello)
    assert job(scheduler, job_id)["schedule"] == "every 7s"


class Named:
    def __init__(self, name):
        self.__name__ = name

    def __call__(self):
        pass


class BadName:
    @property
    def __name__(self):
        raise RuntimeError("no name")

    def __call__(self):
        pass


class Method:
    def tick(self):
        pass


@pytest.mark.parametrize(
    "callback, name",
    [
        (hello, "hello"),
        (lambda: None, "<lambda>"),
        (functools.partial(hello), "job"),
        (Named(42), "job"),
        (Named("custom"), "custom"),
        (Named("bad\udc80"), "job"),
        (BadName(), "job"),
        (Method().tick, "tick"),
        (3, "job"),
        (print, "print"),
    ],
    ids=["function", "lambda", "partial", "int-name", "custom-name", "surrogate-name",
         "raising-name", "bound-method", "int", "builtin"],
)
def test_job_names(scheduler, callback, name):
    job_id = scheduler.every("5s", callback)
    assert job(scheduler, job_id)["name"] == name


def test_decorator_registers_and_returns_the_function(scheduler):
    decorator = scheduler.every("5s", max_retries=2, timeout=3)
    assert type(decorator) is vexmora.JobDecorator
    assert scheduler.list_jobs() == []

    def tick():
        pass

    assert decorator(tick) is tick
    assert decorator(callback=hello) is hello
    entries = scheduler.list_jobs()
    assert sorted(e["name"] for e in entries) == ["hello", "tick"]
    assert len({e["id"] for e in entries}) == 2
    assert all(e["max_retries"] == 2 and e["timeout"] == 3.0 for e in entries)


def test_decorator_syntax(scheduler):
    @scheduler.cron("0 9 * * 1-5")
    def report():
        return "report"

    assert report() == "report"
    (entry,) = scheduler.list_jobs()
    assert entry["name"] == "report" and entry["schedule"] == "cron 0 9 * * 1-5"


def test_explicit_none_callback_makes_a_decorator(scheduler):
    assert type(scheduler.every("5s", None)) is vexmora.JobDecorator
    assert type(scheduler.cron("* * * * *", callback=None)) is vexmora.JobDecorator


def test_decorator_applied_to_none_registers_none(scheduler):
    assert scheduler.every("5s")(None) is None
    (entry,) = scheduler.list_jobs()
    assert entry["name"] == "job"


def test_decorator_outlives_its_scheduler_and_shutdown():
    s = vexmora.Scheduler()
    decorator = s.every("5s")
    s.shutdown()
    decorator(hello)
    assert len(s.list_jobs()) == 1
    del s
    gc.collect()
    assert decorator(hello) is hello  # still registers into the orphaned table


def test_remove_job(scheduler):
    job_id = scheduler.every("5s", hello)
    other = scheduler.every("5s", hello)
    assert scheduler.remove_job(job_id) is None
    with pytest.raises(KeyError) as exc:
        scheduler.remove_job(job_id)
    assert exc.value.args == (f"no job registered with id '{job_id}'",)
    for variant in (other.upper(), f" {other}", other + " "):
        with pytest.raises(KeyError) as exc:
            scheduler.remove_job(variant)
        assert exc.value.args == (f"no job registered with id '{variant}'",)
    assert [e["id"] for e in scheduler.list_jobs()] == [other]
    with pytest.raises(TypeError):
        scheduler.remove_job(1)


def test_removed_callback_is_released(scheduler):
    class Callback:
        def __call__(self):
            pass

    callback = Callback()
    ref = weakref.ref(callback)
    job_id = scheduler.every("5s", callback)
    del callback
    gc.collect()
    assert ref() is not None  # the job holds it
    scheduler.remove_job(job_id)
    assert ref() is None


def test_callback_released_with_its_scheduler():
    class Callback:
        def __call__(self):
            pass

    s = vexmora.Scheduler()
    callback = Callback()
    ref = weakref.ref(callback)
    s.every("5s", callback)
    del callback, s
    gc.collect()
    assert ref() is None


def test_concurrent_registration_listing_and_removal(scheduler):
    errors = []
    registered = []
    stop = threading.Event()

    def register(worker):
        try:
            for i in range(300):
                job_id = scheduler.every("1h", hello) if i % 2 else scheduler.cron("0 * * * *", hello)
                registered.append(job_id)
                if i % 3 == 0:
                    scheduler.remove_job(job_id)
                    registered.remove(job_id)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def lister():
        try:
            while not stop.is_set():
                entries = scheduler.list_jobs()
                ids = [e["id"] for e in entries]
                assert ids == sorted(ids)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    listers = [threading.Thread(target=lister) for _ in range(2)]
    writers = [threading.Thread(target=register, args=(w,)) for w in range(4)]
    for t in listers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in listers:
        t.join()
    assert errors == []
    assert sorted(e["id"] for e in scheduler.list_jobs()) == sorted(registered)
    assert len(registered) == 4 * 200


class Owner:
    """The everyday cycle: an object holds its scheduler, and a job calls back into it."""

    def __init__(self):
        self.scheduler = vexmora.Scheduler()
        self.scheduler.every("5s", self.poll)

    def poll(self):
        pass


def test_cycles_through_callbacks_are_collected():
    owners = [Owner() for _ in range(200)]
    refs = [weakref.ref(o) for o in owners]
    for o in owners:
        o.scheduler.shutdown()
    del owners, o
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_shared_table_is_not_collected_until_its_holders_let_go():
    running, decorated = Owner(), Owner()
    running.scheduler.start_background()
    decorator = decorated.scheduler.every("5s")
    refs = [weakref.ref(running), weakref.ref(decorated)]
    del running, decorated
    gc.collect()
    assert all(r() is not None for r in refs)  # a loop, a decorator share the tables
    assert decorator(hello) is hello           # the shared table is intact
    assert len(refs[1]().scheduler.list_jobs()) == 2
    refs[0]().scheduler.shutdown()
    del decorator
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_collection_racing_run_starts_never_finalizes_a_held_callback():
    # Each run() on a stopped scheduler still starts and joins its pool, whose workers share
    # the job table; collections on another thread meanwhile must keep treating the callback
    # (a bound method, whose object only a cycle and the job keep alive) as held. How long a
    # collection takes decides whether it overlaps a pool's start, so the heap's size varies.
    out = run_python(
        """
        import gc, threading, time, vexmora
        finalized = threading.Event()

        class Job:
            def __init__(self):
                self.me = self  # only the collector could free it
            def __del__(self):
                finalized.set()
            def work(self):
                pass

        schedulers = []
        for _ in range(4):
            s = vexmora.Scheduler(max_workers=8)
            s.every("1h", Job().work)
            s.shutdown()
            schedulers.append(s)
        done = threading.Event()

        def starts(s):
            while not done.is_set():
                s.run()

        threads = [threading.Thread(target=starts, args=(s,)) for s in schedulers]
        for t in threads:
            t.start()
        start = time.monotonic()
        sizes = [5000, 10000, 20000, 40000, 80000]
        heap = []
        while time.monotonic() < start + 6 and not finalized.is_set():
            size = sizes[int((time.monotonic() - start) / 0.25) % len(sizes)]
            if len(heap) != size:
                heap = [[i] for i in range(size)]
            gc.collect()
        done.set()
        for t in threads:
            t.join()
        print("finalized" if finalized.is_set() else "held", sum(len(s.list_jobs()) for s in schedulers))
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["held", "4"]


NOTES = sys.version_info >= (3, 11)  # add_note exists from 3.11 on


@pytest.mark.parametrize(
    "method, value, note",
    [
        ("every", "1d", "days are not a unit: write '24h'"),
        ("every", "500ms", "units below a second are not supported: an interval is a whole "
                           "number of seconds, at least '1s'"),
        ("cron", "0 9 * * MON-FRI",
         "day-of-week field 'MON-FRI': day and month names are not supported: use 1-5"),
        ("cron", "0 24 * * *", "hour field '24': 24 is outside 0-23 (midnight is 0)"),
    ],
)
def test_rejected_schedule_text_keeps_its_message_and_gains_the_cause(scheduler, method, value, note):
    with pytest.raises(ValueError) as exc:
        getattr(scheduler, method)(value, hello)
    kind = "interval" if method == "every" else "cron expression"
    assert str(exc.value).startswith(f"invalid {kind} '{value}': expected ")
    assert getattr(exc.value, "__notes__", []) == ([note] if NOTES else [])


@pytest.mark.parametrize(
    "value, hint",
    [
        (datetime.timedelta(days=1), "not a timedelta: write '24h'"),
        (datetime.timedelta(seconds=90), "not a timedelta: write '90s'"),
        (datetime.timedelta(milliseconds=250),
         "not a timedelta: intervals are whole seconds, at least '1s'"),
    ],
)
def test_interval_as_timedelta_gets_the_text_to_write(scheduler, value, hint):
    with pytest.raises(TypeError) as exc:
        scheduler.every(value, hello)
    expected = ["while processing 'interval'",
                f"the interval is text such as '10s', '5m' or '1h', {hint}"]
    assert getattr(exc.value, "__notes__", []) == (expected if NOTES else [])


def test_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", vexmora.__version__)
