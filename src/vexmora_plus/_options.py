"""The per-job options every registration takes, checked before the engine sees them."""

from __future__ import annotations

import functools
import inspect
import math
import weakref
from collections.abc import Callable, Mapping
from dataclasses import dataclass

# Per function, per shape of a call (how many positional arguments, which keywords): why
# the function cannot be called so, or None. A call's fit depends on its shape alone, so
# registering many jobs of one function reads its signature and binds once. Weak: the
# entry goes with the function.
_Shape = tuple[int, tuple[str, ...]]
_misfits: weakref.WeakKeyDictionary[Callable[..., object], _Fits] = weakref.WeakKeyDictionary()
# The last function (weakly) and shape that fit: a loop that registers one function many
# times finds it here, for the cost of a comparison (one tuple, replaced whole: no lock).
_last_fit: tuple[Callable[[], object], int, tuple[str, ...]] = (lambda: None, 0, ())

# The engine counts retries and instances in 32 bits, and spans in signed 64-bit seconds.
_MAX_COUNT = 2**32 - 1
_MAX_SECONDS = float(2**63)


@dataclass(frozen=True, slots=True)
class Options:
    job_id: str | None  # None: the engine's id
    name: str | None  # None: the function's name, known once there is a function
    max_retries: int
    retry_backoff: float
    timeout: float | None
    max_instances: int


def _count(value: object, parameter: str, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{parameter} must be an int, not {type(value).__name__}")
    if not least <= value <= _MAX_COUNT:
        raise ValueError(f"{parameter} must be between {least} and {_MAX_COUNT}, got {value}")
    return value


def _seconds(value: object, parameter: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{parameter} must be a number of seconds, not {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        return math.inf


def options(*, job_id: object, name: object, max_retries: object, retry_backoff: object,
            timeout: object, max_instances: object) -> Options:
    if name is not None and not isinstance(name, str):
        raise TypeError(f"name must be str or None, not {type(name).__name__}")
    backoff = _seconds(retry_backoff, "retry_backoff")
    if not 0 <= backoff < _MAX_SECONDS:
        raise ValueError(f"retry_backoff must be a finite number of seconds >= 0 (0 retries "
                         f"at once), got {retry_backoff!r}")
    limit: float | None = None
    if timeout is not None:
        limit = _seconds(timeout, "timeout")
        if not 0 < limit < _MAX_SECONDS:
            raise ValueError(f"timeout must be a finite number of seconds > 0, or None for no "
                             f"timeout, got {timeout!r}")
    return Options(
        job_id=_job_id(job_id),
        name=name,
        max_retries=_count(max_retries, "max_retries", 0),
        retry_backoff=backoff,
        timeout=limit,
        max_instances=_count(max_instances, "max_instances", 1),
    )


def _job_id(value: object) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"id must be str or None, not {type(value).__name__}")
    if not value:
        raise ValueError("id must not be empty")
    return value


def bound_call(args: object, kwargs: object) -> tuple[tuple[object, ...], dict[str, object]]:
    """The arguments a job is called with, checked."""
    if not isinstance(args, tuple):
        raise TypeError(f"args must be a tuple, not {type(args).__name__}")
    if kwargs is None:
        return args, {}
    if not isinstance(kwargs, Mapping) or not all(isinstance(key, str) for key in kwargs):
        raise TypeError("kwargs must be a mapping with str keys, or None")
    return args, dict(kwargs)


def callback(func: object, args: tuple[object, ...],
             kwargs: dict[str, object]) -> Callable[[], object]:
    """What the engine calls: `func` itself, or `func` with its arguments bound."""
    if not callable(func):
        raise TypeError(f"func must be callable, not {type(func).__name__}")
    if args or kwargs:
        return functools.partial(func, *args, **kwargs)
    return func


def check_call(func: Callable[..., object], args: tuple[object, ...],
               kwargs: dict[str, object], job: str) -> None:
    """Raises TypeError, naming `job`, when `func`'s signature refuses `args` and `kwargs`;
    a function whose signature cannot be read (some builtins) is taken on trust."""
    global _last_fit
    names = tuple(kwargs) if kwargs else ()
    last_func, last_count, last_names = _last_fit
    if last_func() is func and last_count == len(args) and last_names == names:
        return
    shape = (len(args), names)
    try:
        known = _misfits.get(func)
    except TypeError:  # neither hashable nor weakly referenceable: not kept
        misfit = _misfit(_signature(func), args, kwargs)
    else:
        if known is None:
            known = _misfits[func] = _Fits(_signature(func))
        if shape in known.shapes:
            misfit = known.shapes[shape]
        else:
            misfit = known.shapes[shape] = _misfit(known.signature, args, kwargs)
        if misfit is None:
            _last_fit = (weakref.ref(func), len(args), names)
    if misfit is not None:
        given = ", ".join(part for part in (
            f"{len(args)} positional argument{'' if len(args) == 1 else 's'}" if args else "",
            f"keywords {', '.join(kwargs)}" if kwargs else "") if part) or "no arguments"
        raise TypeError(f"job {job!r}: {function_name(func)}{misfit}; its arguments are "
                        f"given with args= and kwargs=, here {given}")


class _Fits:
    """A function's signature (None: unreadable) and the shapes of calls judged so far."""

    __slots__ = ("signature", "shapes")

    def __init__(self, signature: inspect.Signature | None) -> None:
        self.signature = signature
        self.shapes: dict[_Shape, str | None] = {}


def _signature(func: Callable[..., object]) -> inspect.Signature | None:
    try:
        return inspect.signature(func)
    except (TypeError, ValueError):
        return None


def _misfit(signature: inspect.Signature | None, args: tuple[object, ...],
            kwargs: dict[str, object]) -> str | None:
    """Why a function of `signature` cannot be called with `args` and `kwargs`, or None."""
    if signature is None:
        return None
    try:
        signature.bind(*args, **kwargs)
    except TypeError as error:
        # Shown without annotations: the parameters are what matter here.
        bare = signature.replace(
            parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
            return_annotation=signature.empty)
        return f"{bare} cannot be called so: {error}"
    return None


def function_name(func: Callable[..., object]) -> str:
    """A job's default name: the function's ``__name__``, through any partials."""
    while isinstance(func, functools.partial):
        func = func.func
    name = getattr(func, "__name__", None)
    return name if isinstance(name, str) else type(func).__name__
