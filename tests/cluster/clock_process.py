"""One of several processes running the same schedule, for the cluster tests.

Usage: clock_process.py '<json config>'. The config names the jobs to register, each with
its lock server ("redis" or "postgres") and the server that counts its runs, a namespace
(key prefix or table name) and optionally a claim "ttl", and how long to run; "wall_offset"
(seconds) sets the wall clock that cron ticks are read from ahead of the real one. The
process prints "ready" once its jobs are registered and, at the end, one JSON line: its job
table and every last_error it saw.
"""
import json
import os
import sys
import time

import vexmora
import vexmora_once as once

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from counters import make_claims, make_counter  # noqa: E402

config = json.loads(sys.argv[1])
time.sleep(config.get("delay", 0.0))  # registration phases differ between processes

scheduler = vexmora.Scheduler(max_workers=4)
wall_offset = config.get("wall_offset", 0.0)


def wall():
    return time.time() + wall_offset


for entry in config["jobs"]:
    claims = make_claims(entry["lock"], config["servers"], entry["namespace"])
    counter = make_counter(entry["count"], config["servers"], entry["namespace"])

    def run(counter=counter, name=entry["name"]):
        counter.add(name, once.current_tick(), os.getpid())

    run.__name__ = entry["name"]
    ttl = entry.get("ttl")
    if "every" in entry:
        once.every(scheduler, claims, entry["every"], run, ttl=ttl)
    else:
        once.cron(scheduler, claims, entry["cron"], run, ttl=ttl, wall=wall)

scheduler.start_background()
print("ready", flush=True)
errors = set()
deadline = time.monotonic() + config["seconds"]
while time.monotonic() < deadline:
    for entry in scheduler.list_jobs():
        if entry["last_error"]:
            errors.add(entry["last_error"])
    time.sleep(0.05)
scheduler.shutdown()
print(json.dumps({"pid": os.getpid(), "jobs": scheduler.list_jobs(), "errors": sorted(errors)}),
      flush=True)
