"""The signals ``Scheduler.run()`` stops on: Ctrl+C (SIGINT) and SIGTERM, noted, not acted on.

A handler runs between any two bytecodes of the main thread, which may hold a lock that
``shutdown()`` takes, so the handler only notes the signal and ``run()`` shuts down after its
wait. Apart from the Scheduler because installing and putting back handlers has rules of its
own (the main thread only; a handler set from C cannot be put back).
"""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType


@contextmanager
def noted_signals() -> Iterator[list[int]]:
    """Notes SIGINT and SIGTERM in the list it gives while the block runs (on the main
    thread; elsewhere nothing is installed and the list stays empty); the previous handlers
    are back when the block ends."""
    received: list[int] = []

    def note(signum: int, frame: FrameType | None) -> None:
        received.append(signum)

    wanted = [signal.SIGINT] + ([signal.SIGTERM] if hasattr(signal, "SIGTERM") else [])
    if threading.current_thread() is not threading.main_thread():
        wanted = []  # handlers can only be set there
    previous = {number: signal.signal(number, note) for number in wanted}
    try:
        yield received
    finally:
        for number, handler in previous.items():
            if handler is not None:  # None: set from C, cannot be put back from Python
                signal.signal(number, handler)


def signal_name(signum: int) -> str:
    return signal.Signals(signum).name


__all__ = ["noted_signals", "signal_name"]
