"""The store's life around a Scheduler: opened (its states loaded) when the scheduler is
made, written out and closed once the loop and its runs have ended.

Closing is subtle: a shutdown that waits closes the store itself within the store's time
limit; one that does not (or a job that shuts its own scheduler down) leaves it to a thread
that waits for the runs still going, so that they are recorded. Apart from the Scheduler so
that its shutdown reads as the engine's, and this order can be read in one place.
"""

from __future__ import annotations

import logging
import threading

from . import _engine
from ._events import Dispatcher
from ._state import StateKeeper
from ._store import Store, StoreError


def open_store(store: Store, required: bool, logger: logging.Logger,
               dispatcher: Dispatcher) -> StateKeeper | None:
    """The keeper of `store`, its states loaded; None when the store cannot be reached and
    is not `required` (a warning says so)."""
    for method in ("load_all", "save", "begin", "delete", "close"):
        if not callable(getattr(store, method, None)):
            raise TypeError(f"store must have a {method}() method (see vexmora_plus.Store), "
                            f"not {type(store).__name__}")
    if not isinstance(required, bool):
        raise TypeError(f"store_required must be a bool, not {type(required).__name__}")
    keeper = StateKeeper(store, logger, dispatcher)
    try:
        keeper.load()
    except StoreError as error:
        if required or type(error) is StoreError:  # damaged data is never passed over
            keeper.close(0)
            raise
        logger.warning("%s; the scheduler runs without its store (store_required="
                       "False): job states are neither read nor written", error)
        keeper.close(0)
        return None
    return keeper


class StoreCloser:
    """Closes one scheduler's store (if it has one) once."""

    def __init__(self, keeper: StateKeeper | None, engine: _engine.Engine) -> None:
        self._keeper = keeper
        self._engine = engine
        self._closing = threading.Lock()  # held while the store is being closed
        self._closer: threading.Thread | None = None  # closes it once the loop has ended

    def close(self, wait: bool) -> bool:
        """Writes the states that wait and closes the store: waiting at most the store's time
        limit, or (`wait` False) not at all, the writer finishing in the background. A call
        while another closes it returns once that one has. False when states were not
        written."""
        if self._keeper is None:
            return True
        limit = getattr(self._keeper.store, "timeout", 5.0)
        with self._closing:
            return self._keeper.close(limit if wait and isinstance(limit, (int, float)) else 0.0)

    def close_once_ended(self) -> None:
        """Closes the store on a thread of its own once the loop and its runs have ended, so
        that the runs still going (the calling job's own, when a job shut the scheduler
        down) are recorded."""
        if self._keeper is None or self._closer is not None:
            return

        def close() -> None:
            self._engine.shutdown(True, None)
            self.close(True)

        self._closer = threading.Thread(target=close, name="vexmora-store-close", daemon=True)
        self._closer.start()


__all__ = ["StoreCloser", "open_store"]
