"""A scheduler with a store made before os.fork(), started in the child (gunicorn --preload
with post_fork), for the fork tests.

    python fork_child.py '<json config>'

Config: "store" (as in state_child.py), "seconds" (how long the child runs its loop). With
PostgreSQL and Redis the fork comes while the parent's writer is in the middle of a write:
the store is held (a table lock, a paused server) from before that write until just after
the fork. (An SQLite store lets a fork wait for a write in progress: that write is over.)

Prints one JSON line: the child's exit status ("hung" when it did not end in time), the
fork's time, and each job's stored state after both processes ended.
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
import traceback
import warnings
from typing import Any

import vexmora_plus
from vexmora_plus import Scheduler

saving = threading.Event()


def watched(cls: type[Any]) -> type[Any]:
    class Watched(cls):  # type: ignore[misc]
        def save(self, states: Any, *, replace: bool = False) -> None:
            saving.set()
            super().save(states, replace=replace)
    return Watched


def make_store(config: dict[str, Any]) -> Any:
    kind = config["kind"]
    if kind == "sqlite":
        return watched(vexmora_plus.SQLiteStore)(config["path"], timeout=10.0)
    if kind == "postgres":
        return watched(vexmora_plus.PostgresStore)(config["dsn"], table=config["table"],
                                                   timeout=10.0)
    return watched(vexmora_plus.RedisStore)(config["url"], prefix=config["prefix"],
                                            timeout=10.0)


def hold(config: dict[str, Any]) -> Any:
    """Makes the store's next writes wait; returns what release() lets go."""
    kind = config["kind"]
    if kind == "sqlite":
        return None
    if kind == "postgres":
        import psycopg
        from psycopg import sql
        conn = psycopg.connect(config["dsn"])
        conn.execute(sql.SQL("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE").format(
            sql.Identifier(config["table"])))
        return conn
    import redis
    client = redis.Redis.from_url(config["url"])
    client.execute_command("CLIENT", "PAUSE", "20000", "WRITE")  # type: ignore[no-untyped-call]
    return client


def release(config: dict[str, Any], held: Any) -> None:
    if held is None:
        return
    if config["kind"] == "redis":
        held.execute_command("CLIENT", "UNPAUSE")
    else:
        held.rollback()
    held.close()


def main() -> None:
    config = json.loads(sys.argv[1])
    store_config = config["store"]
    scheduler = Scheduler(timezone="UTC", store=make_store(store_config))
    scheduler.every(0.2, lambda: None, id="plain")
    scheduler.every(0.2, lambda: None, id="guarded", at_most_once=True)
    reader = make_store(store_config)
    deadline = time.monotonic() + 20
    while "plain" not in reader.load_all():  # the parent's writer has written once
        assert time.monotonic() < deadline, "the parent's writer wrote nothing"
        time.sleep(0.05)
    held = hold(store_config)
    saving.clear()
    scheduler.every(0.2, lambda: None, id="late")  # the writer's next write waits
    assert saving.wait(20)
    time.sleep(0.2 if held is not None else 0)
    forked_at = time.time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads, on purpose
        pid = os.fork()
    if pid == 0:
        try:
            scheduler.start()
            time.sleep(config["seconds"])
            os._exit(0 if scheduler.shutdown(timeout=10) else 3)
        except BaseException:
            traceback.print_exc()
            os._exit(4)
    release(store_config, held)
    status: object = "hung"
    deadline = time.monotonic() + config["seconds"] + 30
    while time.monotonic() < deadline:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(code)
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    scheduler.shutdown()
    states = {job_id: [state.last_tick, state.started_tick]
              for job_id, state in reader.load_all().items()}
    print(json.dumps({"child": status, "forked_at": forked_at, "states": states}), flush=True)


if __name__ == "__main__":
    main()
