# Type stub of the vexmora extension module; installed beside it in the wheel.
#
# Names that start with an underscore, and classes marked @type_check_only, exist for type
# checkers only: importing them at run time fails.

from collections.abc import Callable
from typing import (
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    TypeVar,
    final,
    overload,
    type_check_only,
)

__all__ = ["JobDecorator", "Scheduler"]
__version__: str

# What the numeric options accept: anything Python converts to a float (int and bool
# included) for seconds, anything with __index__ (int and bool included) for counts.
_Seconds: TypeAlias = SupportsFloat | SupportsIndex
_Count: TypeAlias = SupportsIndex

# A job's callback is called with no arguments; what it returns is ignored, except that an
# awaitable from an `async def` function is run to completion.
_Callback: TypeAlias = Callable[[], object]
_CallbackT = TypeVar("_CallbackT", bound=Callable[[], object])

@type_check_only
class JobInfo(TypedDict):
    """One entry of `Scheduler.list_jobs()`."""

    id: str
    name: str
    schedule: str
    enabled: bool
    run_count: int
    error_count: int
    last_run_at: str | None
    next_run_at: str | None
    max_retries: int
    last_error: str | None
    retry_backoff: float
    timeout: float | None
    max_instances: int
    running: int
    coalesced_count: int
    timeout_count: int

@final
class JobDecorator:
    def __call__(self, callback: _CallbackT) -> _CallbackT: ...

@final
class Scheduler:
    def __new__(cls, max_workers: _Count = ...) -> Scheduler: ...
    @overload
    def every(
        self,
        interval: str,
        callback: None = None,
        max_retries: _Count = 0,
        retry_backoff: _Seconds = 0.5,
        timeout: _Seconds | None = None,
        max_instances: _Count = 1,
    ) -> JobDecorator: ...
    @overload
    def every(
        self,
        interval: str,
        callback: _Callback,
        max_retries: _Count = 0,
        retry_backoff: _Seconds = 0.5,
        timeout: _Seconds | None = None,
        max_instances: _Count = 1,
    ) -> str: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: None = None,
        max_retries: _Count = 0,
        retry_backoff: _Seconds = 0.5,
        timeout: _Seconds | None = None,
        max_instances: _Count = 1,
    ) -> JobDecorator: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: _Callback,
        max_retries: _Count = 0,
        retry_backoff: _Seconds = 0.5,
        timeout: _Seconds | None = None,
        max_instances: _Count = 1,
    ) -> str: ...
    def list_jobs(self) -> list[JobInfo]: ...
    def remove_job(self, job_id: str) -> None: ...
    def run(self) -> None: ...
    def start_background(self) -> None: ...
    def shutdown(self) -> None: ...
