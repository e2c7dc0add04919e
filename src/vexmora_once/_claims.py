"""The claims contract: what a backend does, how it fails, and who holds a claim.

Every backend (``_redis``, ``_postgres``) and the wrapper build on these few names; they live
apart so that a backend needs neither the tick logic nor the wrapper, and the wrapper none
of the backends. The owner token is one per process and renewed in a forked child.
"""

from __future__ import annotations

import os
import socket
import uuid
from typing import Protocol

DEFAULT_TIMEOUT = 1.0
"""Seconds a claim may wait to connect or for an answer before it fails."""

MIN_TTL = 600.0
"""No claim expires sooner than this many seconds: room for clock skew and late runs."""


class ClaimUnavailable(Exception):
    """The lock server could not be asked for a claim; the run is counted as failed."""


class Claims(Protocol):
    """Where claims are made. ``claim`` returns True when this process owns the tick."""

    def claim(self, job: str, tick: str, ttl: float) -> bool: ...


# Who holds a claim: one token per process, renewed in a forked child.
_owner = ""


def _new_owner() -> None:
    global _owner
    _owner = f"{socket.gethostname()}:{os.getpid()}:{uuid.uuid4().hex[:8]}"


_new_owner()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_owner)


def process_owner() -> str:
    """The text this process stores with its claims: "<hostname>:<pid>:<random>"."""
    return _owner


def _describe(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())
