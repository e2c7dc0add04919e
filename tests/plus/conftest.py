from __future__ import annotations

from collections.abc import Callable, Iterator
from zoneinfo import ZoneInfo

import pytest

from vexmora_plus import Scheduler


@pytest.fixture
def make_scheduler() -> Iterator[Callable[..., Scheduler]]:
    """Makes Schedulers that are all shut down after the test, whatever happened."""
    made: list[Scheduler] = []

    def make(max_workers: int = 4, *, timezone: ZoneInfo | str | None = "UTC") -> Scheduler:
        scheduler = Scheduler(max_workers, timezone=timezone)
        made.append(scheduler)
        return scheduler

    yield make
    for scheduler in made:
        scheduler.shutdown(timeout=30)


@pytest.fixture
def scheduler(make_scheduler: Callable[..., Scheduler]) -> Scheduler:
    """A Scheduler whose zone is UTC (never the machine's), shut down after the test."""
    return make_scheduler()
