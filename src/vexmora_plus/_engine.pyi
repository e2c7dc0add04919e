# Type stub of the native binding vexmora_plus._engine, the engine as vexmora_plus drives it.
#
# Ids are the engine's random UUID texts, times Unix seconds, spans seconds. The options are
# checked in Python before any call; the binding trusts them.

from collections.abc import Callable
from typing import TypedDict

from typing_extensions import Unpack

# (name, schedule, next_run_at, last_run_at, run_count, error_count, coalesced_count,
#  timeout_count, missed_count, running, overdue, paused, last_error); overdue: the runs that
# timed out and still execute
_Info = tuple[str, str, float | None, float | None, int, int, int, int, int, int, int, bool,
              str | None]

class _AddOptions(TypedDict, total=False):
    name: str
    max_retries: int
    retry_backoff: float
    timeout: float | None
    max_instances: int
    start: float | None
    end: float | None
    jitter: float
    extra_run_callback: Callable[[], object] | None

class Engine:
    def __init__(self, max_workers: int, /) -> None: ...
    # The options of every add_*: the job's name and tuning, no tick before `start` or
    # after `end` (Unix seconds), each tick delayed by a random part of `jitter`, and the
    # callable that run_now()'s runs call instead of `callback` (None: `callback`).
    def add_period(
        self,
        callback: Callable[[], object],
        period: float,
        first_in: float | None,
        /,
        **options: Unpack[_AddOptions],
    ) -> str: ...
    def add_cron(
        self,
        callback: Callable[[], object],
        expression: str,
        zone: str | None,
        /,
        **options: Unpack[_AddOptions],
    ) -> str: ...
    def add_once(
        self, callback: Callable[[], object], at: float, /, **options: Unpack[_AddOptions]
    ) -> str: ...
    def remove(self, engine_id: str, /) -> bool: ...
    def pause(self, engine_id: str, /) -> bool: ...
    def resume(self, engine_id: str, /) -> bool: ...
    def info(self, engine_id: str, /) -> _Info | None: ...
    def ids(self) -> list[str]: ...
    def start(self) -> None: ...
    def shutdown(self, wait: bool, timeout: float | None, /) -> bool: ...
    # listener(kind, engine id, exception or None, started, duration, attempt, final,
    # scheduled, count, extra), called on a worker: kind "success" (only with `successes`) or
    # "failure" for every attempt, "late" instead for an attempt of a run that had timed out
    # (its exception or None), "timeout", "coalesced" or "missed" for the loop's events.
    # `scheduled` is the tick's Unix seconds (of "missed": the first tick stepped over, and
    # `count` how many; of "coalesced": `count` is how many of the job's runs in progress
    # still wait for a worker); `extra` is true for the attempts of a run_now() run. A failure
    # told to a listener is not printed. Without successes, a run that succeeds costs no
    # Python call but the job's.
    def set_listener(
        self,
        listener: Callable[[str, str, BaseException | None, float, float, int, bool, float, int,
                            bool], object]
        | None,
        successes: bool = ...,
        /,
    ) -> None: ...
    def run_now(self, engine_id: str, /) -> bool: ...
    def reschedule_period(self, engine_id: str, period: float, /) -> bool: ...
    def reschedule_cron(self, engine_id: str, expression: str, zone: str | None, /) -> bool: ...
    def reschedule_once(self, engine_id: str, at: float, /) -> bool: ...
    def name_python_threads(self) -> None: ...
