import os
import subprocess
import sys
import textwrap
import time

import pytest

import vexmora


def wait_until(predicate, timeout=10.0, interval=0.01):
    """Polls `predicate` until it is true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"condition not met within {timeout}s")
        time.sleep(interval)


def job(scheduler, job_id):
    """The snapshot dictionary of one job."""
    for entry in scheduler.list_jobs():
        if entry["id"] == job_id:
            return entry
    raise KeyError(job_id)


def run_python(code, timeout=60, env=None):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess (text mode)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )


@pytest.fixture
def scheduler(make_scheduler):
    """A Scheduler that is shut down after the test, whatever happened."""
    return make_scheduler()


@pytest.fixture
def make_scheduler():
    """Makes Schedulers that are all shut down after the test."""
    made = []

    def make(*args, **kwargs):
        s = vexmora.Scheduler(*args, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.shutdown()
