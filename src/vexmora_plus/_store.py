"""What a state store keeps of each job, and what every store does with it.

A store holds a job's *state*, never its function: the application registers its jobs at
every start under stable ids, and the scheduler continues each one from the state stored
under that id. The stores here (SQLite, PostgreSQL, Redis) all follow ``Store``; so can any
other object with the same methods.

Rows from many processes meet in a shared store, so a store merges rather than overwrites:
a write for the schedule stored under the id never moves ``last_tick`` or
``started_tick`` back, and a write for another schedule is dropped (the registration that
changed the schedule replaced the row, see ``save(replace=True)``).
"""

from __future__ import annotations

import math
import os
import threading
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Protocol, runtime_checkable


class StoreError(Exception):
    """A store's data cannot be used: a damaged file, or a row that does not parse. Nothing
    was overwritten."""


class StoreUnavailable(StoreError):
    """The store could not be reached (server down, file locked) within its time limit."""


@dataclass(frozen=True, slots=True)
class JobState:
    """One job's stored state. Times are Unix seconds."""

    job_id: str
    schedule: str
    """The schedule it was registered with, as the scheduler writes it (``"every 60.0s"``,
    ``"cron 0 9 * * 1-5 Europe/Berlin"``, ``"at 1767225600.0"``)."""
    last_tick: float | None = None
    """The latest tick handled: run (successfully or not), or skipped by ``catch_up``."""
    last_outcome: float | None = None
    """When the run of `last_tick` ended."""
    next_tick: float | None = None
    """The tick that was planned next. Ticks from here on (after `last_tick`) that are past
    at the next start were missed."""
    paused: bool = False
    done: bool = False
    """A one-off job whose run has ended."""
    started_tick: float | None = None
    """The latest tick recorded as started before its call (``at_most_once`` jobs, and
    catch-up runs); a tick recorded as started is never started again."""

    @property
    def handled(self) -> float | None:
        """The latest tick that must not run again."""
        ticks = [t for t in (self.last_tick, self.started_tick) if t is not None]
        return max(ticks) if ticks else None


@runtime_checkable
class Store(Protocol):
    """Where a scheduler keeps its jobs' states. Every method may raise ``StoreUnavailable``
    (reaching the store failed) or ``StoreError`` (its data cannot be used)."""

    where: str
    """Names the store in messages: a file, or a server and table or key prefix."""

    def load_all(self) -> Mapping[str, JobState]:
        """Every stored state, by job id."""
        ...

    def save(self, states: Sequence[JobState], *, replace: bool = False) -> None:
        """Writes `states` in one transaction: each merged into a stored row of the same
        schedule (``last_tick``, ``last_outcome`` and ``started_tick`` never go back,
        ``done`` never goes from true to false), dropped when the stored row has another
        schedule, and written as given where no row is stored. With `replace` (the job
        starts afresh), a stored row of another schedule is written over as given, in the
        same atomic step that finds its schedule; one of the same schedule (another process
        got there first) is still merged, so that a recorded start is never erased."""
        ...

    def begin(self, job_id: str, schedule: str, tick: float, window: float = 0.0) -> bool:
        """Records, durably, that `tick` of the job starts now, if no tick later than
        ``tick - window`` (at or after `tick` when `window` is 0) was handled or started
        under this schedule, by this process or any other: True when recorded, False when
        the tick must not run here. An interval job's `window` is about its period, so that
        processes whose grids are not aligned still run the job at most once a period."""
        ...

    def delete(self, job_id: str) -> None:
        """Forgets the job (it was removed)."""
        ...

    def close(self) -> None:
        ...


@contextmanager
def turn(lock: threading.Lock, timeout: float, where: str, work: str) -> Iterator[None]:
    """Holds `lock`, the turn of a store's one connection, waiting at most `timeout` seconds
    for the call that holds it: that call is bounded too, but the calls queued behind it must
    not add up."""
    if not lock.acquire(timeout=min(max(timeout, 0.0), threading.TIMEOUT_MAX)):
        raise StoreUnavailable(f"{where}: could not {work} (another call on the store did not "
                               f"end within {timeout:g}s)")
    try:
        yield
    finally:
        lock.release()


class _Forkable(Protocol):
    def _forked(self) -> None: ...


class _Quiesced(Protocol):
    def _quiesce(self) -> Callable[[], None]: ...


_forkable: weakref.WeakSet[_Forkable] = weakref.WeakSet()
_quiesced: weakref.WeakSet[_Quiesced] = weakref.WeakSet()
_resume: list[Callable[[], None]] = []  # from the fork's start to its end in the parent


def renew_when_forked(thing: _Forkable) -> None:
    """Has ``thing._forked()`` called first thing in each child forked from this process.

    Threads do not survive a fork, and a lock that one of them held at that moment stays
    held in the child for ever: the child gets new locks (and, where it matters, no thread
    of the parent's) before any of its code runs. ``_forked()`` must not block or do I/O:
    it also runs in a child that ``subprocess`` forks before it execs."""
    _forkable.add(thing)


def quiesce_for_fork(thing: _Quiesced) -> None:
    """Has ``thing._quiesce()`` called just before each fork of this process, by the forking
    thread; the function it returns is called in the parent once the fork is made. For
    what must not be in the middle of something when the child is copied."""
    _quiesced.add(thing)


def _before_fork() -> None:
    _resume[:] = [thing._quiesce() for thing in list(_quiesced)]


def _after_fork_in_parent() -> None:
    resume, _resume[:] = list(_resume), []
    for go_on in resume:
        go_on()


def _after_fork_in_child() -> None:
    _resume.clear()
    for thing in list(_forkable):
        thing._forked()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                        after_in_child=_after_fork_in_child)


def checked_state(where: str, job_id: object, schedule: object, last_tick: object,
                  last_outcome: object, next_tick: object, paused: object, done: object,
                  started_tick: object) -> JobState:
    """A ``JobState`` from a stored row's values; ``StoreError`` naming the store and the job
    when one of them is not what the scheduler writes."""
    if not isinstance(job_id, str) or not job_id:
        raise StoreError(f"{where}: a row has an invalid job id {job_id!r}; the store was "
                         "left as it is")

    def bad(field: str, value: object) -> StoreError:
        return StoreError(f"{where}: job {job_id!r}: {field} {value!r} does not parse; the "
                          "store was left as it is (remove the row or fix it)")

    if not isinstance(schedule, str) or not schedule:
        raise bad("schedule", schedule)
    times: list[float | None] = []
    for field, value in (("last_tick", last_tick), ("last_outcome", last_outcome),
                         ("next_tick", next_tick), ("started_tick", started_tick)):
        if value is None:
            times.append(None)
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(
                value):
            raise bad(field, value)
        times.append(float(value))
    flags: list[bool] = []
    for field, value in (("paused", paused), ("done", done)):
        if isinstance(value, (int, float)) and value in (0, 1):
            flags.append(bool(value))
        else:
            raise bad(field, value)
    return JobState(job_id, schedule, times[0], times[1], times[2], flags[0], flags[1],
                    times[3])


def states_by_id(where: str, rows: Iterable[Sequence[object]]) -> dict[str, JobState]:
    """The states of stored rows (the columns in ``JobState``'s order), by job id."""
    states = (checked_state(where, *row) for row in rows)
    return {state.job_id: state for state in states}


def number(text: object) -> object:
    """A number from a store that keeps text (Redis): the text itself when it is not one,
    so that ``checked_state`` reports it."""
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    if text is None or text == "":
        return None
    if isinstance(text, str):
        try:
            return float(text)
        except ValueError:
            return text
    return text
