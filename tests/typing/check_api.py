"""What a type checker must accept and reject in code that uses vexmora.

Checked with `mypy --strict` (`make typecheck`), never executed. Each line that must be
rejected carries `# type: ignore[<code>]`: under --strict an ignore that suppresses nothing
is itself an error, so such a line fails the check as soon as the stub starts accepting it.
"""
from __future__ import annotations

import functools
from collections.abc import Callable, Coroutine
from fractions import Fraction
from typing import TYPE_CHECKING, Any

from typing_extensions import assert_type

import vexmora

if TYPE_CHECKING:
    from vexmora import JobInfo


def tick() -> None:
    pass


async def async_tick() -> None:
    pass


def returns_value() -> int:
    return 1


def needs_argument(x: int) -> None:
    pass


class Callable0:
    def __call__(self) -> str:
        return ""


class Workers:
    def __index__(self) -> int:
        return 2


# The constructor: anything with __index__.
assert_type(vexmora.Scheduler(), vexmora.Scheduler)
vexmora.Scheduler(8)
vexmora.Scheduler(max_workers=True)
vexmora.Scheduler(Workers())
vexmora.Scheduler(2.0)  # type: ignore[arg-type]
vexmora.Scheduler(None)  # type: ignore[arg-type]
vexmora.Scheduler(workers=2)  # type: ignore[call-arg]

s = vexmora.Scheduler()

# A direct call returns the job id; without a callback, a decorator.
assert_type(s.every("5s", tick), str)
assert_type(s.cron("0 9 * * 1-5", tick), str)
assert_type(s.every("5s"), vexmora.JobDecorator)
assert_type(s.every("5s", None), vexmora.JobDecorator)
assert_type(s.cron("0 * * * *"), vexmora.JobDecorator)
assert_type(s.every(callback=tick, interval="1m"), str)
assert_type(s.every("1h", async_tick), str)
assert_type(s.every("1h", returns_value), str)
assert_type(s.every("1h", Callable0()), str)
assert_type(s.every("1h", functools.partial(needs_argument, 1)), str)
assert_type(s.every("1h", print), str)

# The decorator hands back the very object it was given, with its type.
decorator = s.every("10s", max_retries=3, retry_backoff=1.0, timeout=30, max_instances=2)
assert_type(decorator(tick), Callable[[], None])
assert_type(decorator(Callable0()), Callable0)


@s.cron("*/5 * * * *", max_retries=2)
def decorated() -> int:
    return 1


assert_type(decorated, Callable[[], int])
assert_type(decorated(), int)


@s.every("1s")
async def decorated_async() -> str:
    return ""


assert_type(decorated_async, Callable[[], Coroutine[Any, Any, str]])

# Options take what the conversions take.
s.every("5s", tick, max_retries=True, max_instances=Workers())
s.every("5s", tick, retry_backoff=0, timeout=2)
s.every("5s", tick, retry_backoff=Fraction(1, 2), timeout=Fraction(3, 2))
s.every("5s", tick, timeout=None)
s.every(5, tick)  # type: ignore[call-overload]
s.every(b"5s", tick)  # type: ignore[call-overload]
s.cron(0, tick)  # type: ignore[call-overload]
s.every("5s", tick, max_retries=1.5)  # type: ignore[call-overload]
s.every("5s", tick, max_instances="2")  # type: ignore[call-overload]
s.every("5s", tick, retry_backoff="0.5")  # type: ignore[call-overload]
s.every("5s", tick, timeout="30")  # type: ignore[call-overload]
s.every("5s", needs_argument)  # type: ignore[arg-type]
s.every("5s", tick, every=1)  # type: ignore[call-overload]
s.every("5s")(needs_argument)  # type: ignore[type-var]
s.every("5s")(3)  # type: ignore[type-var]

# list_jobs(): sixteen keys, each with its own type.
for info in s.list_jobs():
    assert_type(info, "JobInfo")
    assert_type(info["id"], str)
    assert_type(info["name"], str)
    assert_type(info["schedule"], str)
    assert_type(info["enabled"], bool)
    assert_type(info["run_count"], int)
    assert_type(info["error_count"], int)
    assert_type(info["last_run_at"], "str | None")
    assert_type(info["next_run_at"], "str | None")
    assert_type(info["max_retries"], int)
    assert_type(info["last_error"], "str | None")
    assert_type(info["retry_backoff"], float)
    assert_type(info["timeout"], "float | None")
    assert_type(info["max_instances"], int)
    assert_type(info["running"], int)
    assert_type(info["coalesced_count"], int)
    assert_type(info["timeout_count"], int)
    info["owner"]  # type: ignore[typeddict-item]
    int(info["next_run_at"])  # type: ignore[arg-type]

# The rest of the surface.
assert_type(s.remove_job("an id"), None)
s.remove_job(1)  # type: ignore[arg-type]
assert_type(s.run(), None)
assert_type(s.start_background(), None)
assert_type(s.shutdown(), None)
s.shutdown(True)  # type: ignore[call-arg]
vexmora.EveryDecorator  # type: ignore[attr-defined]
