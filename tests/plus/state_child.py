"""A process that schedules jobs with a state store, for the restart tests.

    python state_child.py '<json config>'

Config: "store" ({"kind": "sqlite", "path": ...} | {"kind": "postgres", "dsn": ..., "table":
...} | {"kind": "redis", "url": ..., "prefix": ...}), "jobs" (each: "id", one of "every"
(seconds), "cron" or "at" (Unix seconds), and optionally "catch_up", "grace", "at_most_once",
"sleep" (seconds each run takes), "pause" (pause it once registered)), "log" (a file each
run appends "<id> <start time>" to, written before the run's work), "seconds" (how long to
run; 0: until killed), "claims" (optional {"redis": url}), "store_required" (default True).

Prints "ready" once started, then, after a clean shutdown, one JSON line: the events seen
(kind, job id, count), each job's info (run_count, paused), and how many missed ticks this
process took on to make up ("armed").
"""

from __future__ import annotations

import json
import logging
import os
import sys
import time
from typing import Any

import vexmora_plus
from vexmora_plus import Event, Scheduler


def make_store(config: dict[str, Any]) -> vexmora_plus.Store:
    kind = config["kind"]
    if kind == "sqlite":
        return vexmora_plus.SQLiteStore(config["path"], timeout=config.get("timeout", 5.0))
    if kind == "postgres":
        return vexmora_plus.PostgresStore(config["dsn"], table=config["table"],
                                          timeout=config.get("timeout", 5.0))
    return vexmora_plus.RedisStore(config["url"], prefix=config["prefix"],
                                   timeout=config.get("timeout", 5.0))


def main() -> None:
    config = json.loads(sys.argv[1])
    claims = None
    if config.get("claims"):
        import vexmora_once
        claims = vexmora_once.RedisClaims(config["claims"]["redis"])
    scheduler = Scheduler(4, timezone="UTC", store=make_store(config["store"]), claims=claims,
                          store_required=config.get("store_required", True))
    events: list[list[object]] = []
    scheduler.add_listener(lambda event: events.append(_event(event)),
                           ["missed", "store", "failure"])
    log = os.open(config["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    armed = [0]

    class Armed(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if "to be made up" in record.msg and isinstance(record.args, tuple):
                armed[0] += int(record.args[2])  # type: ignore[call-overload]

    logging.getLogger("vexmora").addHandler(Armed())
    logging.getLogger("vexmora").setLevel(logging.INFO)

    def job(job_id: str, pause: float) -> Any:
        def run() -> None:
            os.write(log, f"{job_id} {time.time()!r} {os.getpid()}\n".encode())
            if pause:
                time.sleep(pause)
        run.__name__ = job_id
        return run

    handles = []
    for spec in config["jobs"]:
        options: dict[str, Any] = {"id": spec["id"]}
        for key in ("catch_up", "grace", "at_most_once"):
            if key in spec:
                options[key] = spec[key]
        function = job(spec["id"], spec.get("sleep", 0))
        if "every" in spec:
            handle = scheduler.every(spec["every"], function, **options)
        elif "cron" in spec:
            handle = scheduler.cron(spec["cron"], function, **options)
        else:
            from datetime import datetime, timezone
            options.pop("catch_up", None)
            handle = scheduler.at(datetime.fromtimestamp(spec["at"], timezone.utc), function,
                                  **options)
        if spec.get("pause"):
            handle.pause()
        handles.append(handle)
    scheduler.start()
    print("ready", flush=True)
    seconds = config["seconds"]
    if seconds:
        time.sleep(seconds)
    else:
        while True:
            time.sleep(3600)
    scheduler.shutdown()
    infos = {}
    for handle in handles:
        info = handle.info()
        infos[handle.id] = None if info is None else {"run_count": info.run_count,
                                                      "paused": info.paused}
    print(json.dumps({"events": events, "jobs": infos, "armed": armed[0]}), flush=True)


def _event(event: Event) -> list[object]:
    if event.kind == "store":
        return ["store", event.available, event.pending]
    if event.kind == "missed":
        return ["missed", event.job_id, event.count]
    return [event.kind, event.job_id, 0]


if __name__ == "__main__":
    main()
