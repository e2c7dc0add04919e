"""Real Redis and PostgreSQL servers on loopback for the whole session, and clock processes.

The servers come from scripts/test_servers.py (`make test-cluster` installs them first). A
machine without them fails here, loudly: these tests are never skipped.
"""
import json
import os
import subprocess
import sys
import time
import uuid
from datetime import datetime, timezone
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(HERE))

import test_servers  # noqa: E402
from counters import make_counter  # noqa: E402


@pytest.fixture(scope="session")
def servers():
    if test_servers.redis_binary() is None or test_servers.postgres_bindir() is None:
        pytest.fail("redis-server and postgresql are needed: run `make test-cluster`, which "
                    "installs them (scripts/test_servers.py install)", pytrace=False)
    with test_servers.Servers() as started:
        yield started


@pytest.fixture
def namespace():
    """A key prefix and table-name stem of this test's own."""
    return "t" + uuid.uuid4().hex[:10]


def urls(servers):
    return {"redis": servers.redis.url, "postgres": servers.postgres.dsn}


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what} not met within {timeout}s")
        time.sleep(interval)


class Clock:
    """A running clock_process.py."""

    def __init__(self, config):
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "clock_process.py"), json.dumps(config)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        self.seconds = config["seconds"]
        self.result = None
        self.stderr = ""

    @property
    def pid(self):
        return self.process.pid

    def wait_ready(self, timeout=60):
        line = self.process.stdout.readline()  # the first line is "ready"
        assert line.strip() == "ready", f"clock process failed to start: {self.process.stderr.read()}"

    def finish(self, timeout):
        out, self.stderr = self.process.communicate(timeout=timeout)
        return out, self.process.returncode


def start_clocks(servers, jobs, count, seconds, stagger=0.23):
    """`count` processes running `jobs` for `seconds` after registering, phases staggered."""
    clocks = [Clock({"servers": urls(servers), "jobs": jobs, "seconds": seconds,
                     "delay": i * stagger}) for i in range(count)]
    for clock in clocks:
        clock.wait_ready()
    return clocks


def finish_clocks(clocks, killed=()):
    """Waits for every clock (none may hang), checks it exited cleanly, returns its report."""
    reports = []
    for clock in clocks:
        out, code = clock.finish(timeout=clock.seconds + 60)
        if clock in killed:
            continue
        assert code == 0, f"clock process {clock.pid} exited {code}:\n{clock.stderr[-3000:]}"
        reports.append(json.loads(out.strip().splitlines()[-1]))
    return reports


def counter(kind, servers, namespace):
    """The run counter the test reads; made before the clocks so its table exists."""
    return make_counter(kind, urls(servers), namespace)


def tick_time(tick):
    """Unix seconds at which a tick starts ("...Z" interval slots, "+hh:mm" cron minutes)."""
    if tick.endswith("Z"):
        return datetime.strptime(tick, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()
    return datetime.fromisoformat(tick).timestamp()


def assert_once_each(counts, period, what):
    """Every tick between the first and the last ran, each exactly once."""
    assert counts, f"{what}: no tick ran"
    doubled = {tick: n for tick, n in counts.items() if n != 1}
    assert not doubled, f"{what}: ticks that ran more than once: {doubled}"
    times = sorted(tick_time(t) for t in counts)
    gaps = [(a, b) for a, b in zip(times, times[1:]) if b - a != period]
    assert not gaps, f"{what}: ticks missing between {gaps}"
    return times
