"""What a type checker must accept and reject in code that uses vexmora_plus.

Checked with `mypy --strict` (`make typecheck`), never executed. A line that must be rejected
carries `# type: ignore[<code>]`, which --strict reports as unused once it is accepted.
"""
from __future__ import annotations

from collections.abc import Coroutine
from datetime import datetime, timedelta, timezone
from typing import Any

from typing_extensions import assert_type

from vexmora_plus import Event, Job, JobInfo, Scheduler

scheduler = Scheduler(max_workers=2, timezone="Europe/Berlin")


@scheduler.every(timedelta(minutes=5), id="refresh")
def refresh(limit: int = 10) -> list[int]:
    return list(range(limit))


@scheduler.cron("0 9 * * MON-FRI", tz="America/New_York")
async def report() -> str:
    return "done"


# Decorated functions keep their types.
assert_type(refresh(3), list[int])
pending: Coroutine[Any, Any, str] = report()
refresh("three")  # type: ignore[arg-type]

job = scheduler.at(datetime.now(timezone.utc), print, args=("once",))
assert_type(job, Job)
info = job.info()
assert_type(info, "JobInfo | None")
if info is not None:
    assert_type(info.next_run, "datetime | None")
    assert_type(info.run_count, int)
assert_type(scheduler.get_job("refresh"), "Job | None")
assert_type(scheduler.shutdown(timeout=1.0), bool)


def on_event(event: Event) -> None:
    if event.kind == "failure":
        print(event.exception)


scheduler.add_listener(on_event, events=["failure", "timeout"])

scheduler.every("10s", 42)  # type: ignore[call-overload]
scheduler.at("tomorrow", print)  # type: ignore[call-overload]
JobInfo.run_count = 3  # type: ignore[misc]
