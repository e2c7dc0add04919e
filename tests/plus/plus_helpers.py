"""Helpers shared by the vexmora_plus tests (a module of its own name, so that it cannot be
mistaken for another folder's conftest when several test folders run together)."""

from __future__ import annotations

import math
import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import TypeVar

import pytest

import vexmora_plus

T = TypeVar("T")

# The folder vexmora_plus was imported from, for child interpreters: the source tree or the
# installed package, whichever these tests run against.
PACKAGE_PARENT = str(Path(vexmora_plus.__file__).resolve().parent.parent)


def wait_until(predicate: Callable[[], T], timeout: float = 20.0,
               interval: float = 0.01) -> T:
    """Polls `predicate` until it returns something true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"condition not met within {timeout}s")
        time.sleep(interval)


def run_python(code: str, env: Mapping[str, str] | None = None,
               timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter that imports the same vexmora_plus."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = os.pathsep.join(
        p for p in [PACKAGE_PARENT, full_env.get("PYTHONPATH", "")] if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full_env)


def assert_ran(result: subprocess.CompletedProcess[str]) -> None:
    assert result.returncode == 0, (
        f"exit status {result.returncode}\n--- stdout\n{result.stdout}\n"
        f"--- stderr\n{result.stderr}")


def _early(period: float) -> float:
    """How far before a tick a moment still belongs to it, as the scheduler counts it."""
    return min(period / 10, 0.25)


def grid_tick(at: float, period: float, phase: float) -> float:
    """The tick of the grid phase + n × period at or before `at` (a moment read a little before
    a tick belongs to it)."""
    return phase + math.floor((at - phase + _early(period)) / period) * period


def assert_each_tick_once(starts: Sequence[float], period: float, first_tick: float) -> None:
    """Fails unless the runs that started at `starts` can each have a tick of their own on
    the grid first_tick + n × period.

    A run's tick is at or before its start, but not always the latest one: a catch-up run
    made late by a loaded machine starts after the next tick came, and a regular run follows
    it. So the ticks are not read off the start times. The runs have distinct ticks exactly
    when, in order of start, the n-th run starts no earlier than the n-th tick."""
    early = _early(period)
    ordered = sorted(starts)
    for n, start in enumerate(ordered):
        tick = first_tick + n * period
        assert start >= tick - early, (
            f"a tick ran twice: run {n + 1} started before tick {n + 1}; starts, in periods "
            f"from the first tick: {[round((s - first_tick) / period, 3) for s in ordered]}")
