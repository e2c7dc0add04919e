"""What a type checker must accept and reject in code that uses vexmora_plus.

Checked with `mypy --strict` (`make typecheck`), never executed. A line that must be rejected
carries `# type: ignore[<code>]`, which --strict reports as unused once it is accepted.
"""
from __future__ import annotations

from collections.abc import Coroutine
from datetime import datetime, timedelta, timezone
from typing import Any

from typing_extensions import assert_type

from vexmora_plus import (Event, Job, JobInfo, PostgresStore, RedisStore, Scheduler, SQLiteStore,
                          Store, StoreStatus)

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

# State stores: the three stores are Stores; catch_up is a closed set of words.
stored = Scheduler(store=SQLiteStore("jobs.db"), store_required=False)
store: Store = PostgresStore("postgresql://localhost/app")
store = RedisStore("redis://localhost:6379/0", prefix="app:")
stored.every(timedelta(hours=1), print, id="export", catch_up="all", grace=timedelta(hours=3),
             at_most_once=True)
stored.cron("@daily", print, id="daily", catch_up="skip")
stored.every(60, print, id="bad", catch_up="twice")  # type: ignore[call-overload]
assert_type(SQLiteStore("jobs.db").load_all()["export"].last_tick, "float | None")


def on_store(event: Event) -> None:
    if event.kind == "store":
        assert_type(event, StoreStatus)
        print(event.available, event.pending)


stored.add_listener(on_store, events="store")

# A listener of job events (the default: no store event) reads any job event's fields; one
# that takes store events must take a StoreStatus.
scheduler.add_listener(lambda event: print(event.job_id, event.scheduled))
scheduler.add_listener(lambda event: print(event.job_id), events=["failure", "coalesced"])
stored.add_listener(lambda event: print(event.pending), events="store")
stored.add_listener(lambda event: print(event.job_id), events="store")  # type: ignore[arg-type]
stored.add_listener(lambda event: print(event.job_id),
                    events=["failure", "store"])  # type: ignore[list-item]


async def on_event_later(event: Event) -> None:  # nothing would await it: refused
    pass


scheduler.add_listener(on_event_later)  # type: ignore[arg-type]
