"""The cost of one vexmora_once claim per backend: median and p99 over a few thousand claims.

    make bench-claims      (starts throw-away Redis and PostgreSQL servers on loopback)

or, against servers of your own, VEXMORA_REDIS_URL=... VEXMORA_POSTGRES_DSN=... python
bench/bench_claims.py [claims]. Each claim is timed alone: this is the latency a job's run
pays before it starts (or skips). Every tick is claimed twice in a row: first while it is
free (the run that wins), then while it is taken (what every other process pays; the taken
path reads the owner, one more round trip).
"""
import os
import statistics
import sys
import time
import uuid

import vexmora_once as once


def measure(claims, count):
    job = "bench-" + uuid.uuid4().hex[:8]
    for i in range(50):  # warm up: connection, table, caches
        claims.claim(job, f"warm-{i}", 600)
    times = {"free": [], "taken": [], "all": []}
    for i in range(count):
        kind = "free" if i % 2 == 0 else "taken"
        started = time.perf_counter()
        claims.claim(job, f"tick-{i // 2}", 600)
        took = time.perf_counter() - started
        times[kind].append(took)
        times["all"].append(took)
    return {kind: summary(values) for kind, values in times.items()}


def summary(values):
    values = sorted(values)
    return statistics.median(values), values[max(0, int(len(values) * 0.99) - 1)], values[-1]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    backends = [
        ("redis", lambda: once.RedisClaims(os.environ["VEXMORA_REDIS_URL"])),
        ("postgres", lambda: once.PostgresClaims(os.environ["VEXMORA_POSTGRES_DSN"])),
    ]
    print(f"{count} claims per backend on loopback")
    print(f"{'backend':10} {'tick':6} {'median':>10} {'p99':>10} {'max':>10}")
    for name, make in backends:
        claims = make()
        for kind, (median, p99, worst) in measure(claims, count).items():
            print(f"{name:10} {kind:6} {median * 1e6:8.0f}us {p99 * 1e6:8.0f}us"
                  f" {worst * 1e6:8.0f}us")
        claims.close()


if __name__ == "__main__":
    main()
