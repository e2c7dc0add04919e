"""vexmora_plus: a typed, Pythonic face of the vexmora engine.

Jobs run every interval (timedeltas, seconds, "5m"), on cron expressions with month and
weekday names and shorthands, in a time zone of their own, or once at a datetime; each has an
id of your choosing and can be paused, resumed and inspected through its ``Job`` handle.

    from vexmora_plus import Scheduler

    scheduler = Scheduler(timezone="Europe/Berlin")

    @scheduler.cron("0 9 * * MON-FRI", id="report")
    def report() -> None: ...

    scheduler.start()

The user guide is docs/plus.md.
"""

from vexmora import __version__ as __version__  # one distribution, one version

from ._events import (AnyJobEvent, CoalescedReason, Event, EventKind, JobCoalesced, JobEvent,
                      JobEventKind, JobFailed, JobMissed, JobRemoved, JobSucceeded, JobTimedOut,
                      Listener, StoreStatus)
from ._jobs import Job, JobInfo
from ._postgres_store import PostgresStore
from ._redis_store import RedisStore
from ._scheduler import Scheduler
from ._sqlite_store import SQLiteStore
from ._catch_up import CatchUp
from ._store import JobState, Store, StoreError, StoreUnavailable

__all__ = ["AnyJobEvent", "CatchUp", "CoalescedReason", "Event", "EventKind", "Job",
           "JobCoalesced", "JobEvent", "JobEventKind", "JobFailed",
           "JobInfo", "JobMissed", "JobRemoved", "JobState", "JobSucceeded", "JobTimedOut",
           "Listener", "PostgresStore", "RedisStore", "SQLiteStore", "Scheduler", "Store", "StoreError", "StoreStatus",
           "StoreUnavailable", "__version__"]
