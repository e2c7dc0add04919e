"""The cost of one vexmora_once claim per backend: median and p99 over a few thousand claims.

    make bench-claims      (starts throw-away Redis and PostgreSQL servers on loopback)

or, against servers of your own, VEXMORA_REDIS_URL=... VEXMORA_POSTGRES_DSN=... python
bench/bench_claims.py [claims]. Every claim is for a new tick, as in production, and is
timed alone: this is the latency a job's run pays before it starts (or skips). Half of the
claims are won and half lost, as when two processes share a schedule.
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
    times = []
    for i in range(count):
        tick = f"tick-{i // 2}"  # each tick claimed twice: one win, one loss
        started = time.perf_counter()
        claims.claim(job, tick, 600)
        times.append(time.perf_counter() - started)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    backends = [
        ("redis", lambda: once.RedisClaims(os.environ["VEXMORA_REDIS_URL"])),
        ("postgres", lambda: once.PostgresClaims(os.environ["VEXMORA_POSTGRES_DSN"])),
    ]
    print(f"{count} claims per backend on loopback")
    print(f"{'backend':10} {'median':>10} {'p99':>10} {'max':>10}")
    for name, make in backends:
        claims = make()
        median, p99, worst = measure(claims, count)
        claims.close()
        print(f"{name:10} {median * 1e6:8.0f}us {p99 * 1e6:8.0f}us {worst * 1e6:8.0f}us")


if __name__ == "__main__":
    main()
