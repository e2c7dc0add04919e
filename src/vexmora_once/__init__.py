"""Run each tick of a vexmora job once across many processes and hosts.

Every process that runs the same schedule registers the job through this module instead of
directly on its scheduler. Each time the job fires, the wrapper first claims the tick's
identity, ``(job name, tick)``, on a shared server; the one process whose claim succeeds calls
the job, the others return at once (a successful run that did nothing).

    import vexmora, vexmora_once

    scheduler = vexmora.Scheduler()
    claims = vexmora_once.RedisClaims("redis://127.0.0.1:6379/0")
    vexmora_once.every(scheduler, claims, "10s", refresh)
    vexmora_once.cron(scheduler, claims, "0 2 * * *", nightly_report)

Tick identities:

- cron: the latest minute at or before the run's start that the expression matches, as
  vexmora fires it (whole minutes of absolute time, their fields read in the process's local
  zone), written as local time with its UTC offset ("2026-12-12T18:05+01:00"). A run claims
  the minute it was scheduled for however late it starts; one that starts up to
  ``CRON_EARLY`` seconds before it by the wall clock (a clock stepped back a little) claims
  it too. A run that starts ``ttl / 2`` or more after its tick neither claims nor runs it
  (the claim may have expired, so another run could no longer be told apart), except a
  retry of a run of that tick that failed here.
- interval of P seconds: the wall-clock slot ``floor(t / P)``, where t is the wall-clock time
  the run was *scheduled* for (registration time plus whole periods on the monotonic clock),
  not the time it happened to start. Consecutive runs of one process therefore land in
  consecutive slots whatever their start-up jitter, and a run that starts up to one period
  late still claims its own slot.

The job's name in ``list_jobs()`` is the claim's job key: ``name=``, else the callback's
``__name__`` when it is text, else "job".

A claim that cannot be made (server down, timeout, refused) raises :class:`ClaimUnavailable`
from the job, so the scheduler records it in ``last_error`` and ``error_count`` and the job
goes on at its next tick. The server expires claims by itself (Redis) or the backend deletes
expired ones in a bounded housekeeping step (PostgreSQL), whose failures never change the
outcome of a claim.

The client libraries are optional extras of the vexmora package: ``"vexmora[redis]"`` or
``"vexmora[postgres]"`` (``pip install "dist/<wheel file>[redis]"`` for a wheel built with
``make dist``).
"""

from __future__ import annotations

from vexmora import __version__ as __version__  # one distribution, one version

# The package's rooms, each importing only those before it: the claims contract and the
# owner token, tick identity, the wrapper, registering on a scheduler, and the backends.
from ._claims import DEFAULT_TIMEOUT as DEFAULT_TIMEOUT
from ._claims import MIN_TTL as MIN_TTL
from ._claims import ClaimUnavailable, Claims, process_owner
from ._ticks import CRON_EARLY as CRON_EARLY
from ._ticks import CronTicks, IntervalTicks, cron_tick, current_tick, interval_seconds
from ._ticks import _current_tick as _current_tick  # vexmora_plus sets and resets it
from ._ticks import _minute_text as _minute_text  # vexmora_plus's cron tick text
from ._ticks import _set_tick as _set_tick  # vexmora_plus's catch-up runs
from ._wrap import F as F
from ._wrap import _wrap as _wrap  # vexmora_plus's late-aware wrapper
from ._wrap import job_key, wrap
from ._register import cron, every
from ._redis import RedisClaims
from ._postgres import PostgresClaims

__all__ = [
    "ClaimUnavailable",
    "Claims",
    "RedisClaims",
    "PostgresClaims",
    "every",
    "cron",
    "wrap",
    "IntervalTicks",
    "CronTicks",
    "cron_tick",
    "job_key",
    "interval_seconds",
    "current_tick",
    "process_owner",
]

# The public names are shown (repr, tracebacks, pickles, help) where callers import them.
for _name in __all__:
    globals()[_name].__module__ = __name__
del _name
