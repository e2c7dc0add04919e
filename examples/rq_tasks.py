"""The work that examples/rq_clock.py hands to RQ workers, which may run on other hosts.

An RQ worker imports this module: `rq worker --url "$VEXMORA_REDIS_URL" --path examples digests`.
"""
import os
import socket

from rq import get_current_job


def send_digest(tick: str) -> None:
    """The real work of one tick (here: note on the broker who did it, for the tests)."""
    job = get_current_job()
    assert job is not None, "runs inside an RQ worker"
    connection = job.connection
    connection.hincrby("digest:runs", tick, 1)
    connection.hset("digest:workers", tick, f"{socket.gethostname()}:{os.getpid()}")
    print(f"digest for {tick} sent", flush=True)
