"""What keeping job state costs, per store: CPU per run by thread, the write rate at 10,000
runs a second, and a run's lateness when the store is slow.

    make bench-store      (starts throw-away Redis and PostgreSQL servers on loopback)

or, against servers of your own, VEXMORA_REDIS_URL=... VEXMORA_POSTGRES_DSN=... python
bench/bench_store.py. Every configuration runs in a fresh process:

1. CPU per run: 1,000 no-op jobs every 1 s (one first run for all), 2 s of warm-up, then an
   8 s window; CPU time by thread (the loop "vexmora", the workers, the state writer
   "vexmora-store") divided by the runs, for no store, each store with its writes behind,
   and each store with ``at_most_once=True`` (one recorded start per run, on the worker).
2. Write rate: 1,000 jobs every 0.1 s (10,000 runs a second) for a 5 s window: the runs
   done, and the store's transactions and rows a second (the writer coalesces each job's
   updates into at most one row a second).
3. A slow store: PostgreSQL with a trigger that sleeps 50 ms per written row (a flush of
   100 rows then takes 5 s). 100 jobs every 0.2 s: the runs' lateness (start time against
   their tick) with the normal store and with the slow one; and 10 ``at_most_once`` jobs,
   whose runs wait for the store by design.
"""
from __future__ import annotations

import os
import sys
import time
import uuid

import benchlib

WARMUP_S = 2.0
WINDOW_S = 8.0
STORES = ("sqlite", "postgres", "redis")


class Counting:
    """A store that counts the writes it passes on (a few instructions per transaction)."""

    def __init__(self, store):
        self._store = store
        self.where = store.where
        self.timeout = getattr(store, "timeout", 5.0)
        self.transactions = 0
        self.rows = 0

    def load_all(self):
        return self._store.load_all()

    def save(self, states, *, replace=False):
        self._store.save(states, replace=replace)
        self.transactions += 1
        self.rows += len(states)

    def begin(self, job_id, schedule, tick, window=0.0):
        return self._store.begin(job_id, schedule, tick, window)

    def delete(self, job_id):
        self._store.delete(job_id)

    def close(self):
        self._store.close()


def make_store(kind: str, namespace: str, slow: bool = False):
    import vexmora_plus
    if kind == "sqlite":
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"bench-{namespace}.db")
        return vexmora_plus.SQLiteStore(path)
    if kind == "redis":
        return vexmora_plus.RedisStore(os.environ["VEXMORA_REDIS_URL"], prefix=f"{namespace}:")
    dsn = os.environ["VEXMORA_POSTGRES_DSN"]
    store = vexmora_plus.PostgresStore(dsn, table=namespace, timeout=60.0 if slow else 5.0)
    store.load_all()  # creates the table
    if slow:
        import psycopg
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute("CREATE OR REPLACE FUNCTION bench_slow_row() RETURNS trigger AS $$"
                         " BEGIN PERFORM pg_sleep(0.05); RETURN NEW; END $$ LANGUAGE plpgsql")
            conn.execute(f"CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON {namespace}"
                         " FOR EACH ROW EXECUTE FUNCTION bench_slow_row()")
    return store


def child(params: dict) -> dict:
    from datetime import datetime, timedelta, timezone

    import vexmora_plus

    jobs, period, window = params["jobs"], params["period"], params["window"]
    namespace = "b" + uuid.uuid4().hex[:10]
    store = None
    if params["store"] != "none":
        store = Counting(make_store(params["store"], namespace, params.get("slow", False)))
    scheduler = vexmora_plus.Scheduler(max_workers=4, store=store)
    starts: list[float] = []
    runs = [0]
    record = params.get("lateness", False)

    def job() -> None:
        runs[0] += 1
        if record:
            starts.append(time.time())

    first = datetime.now(timezone.utc) + timedelta(seconds=1)
    options = {"at_most_once": True} if params.get("at_most_once") else {}
    for n in range(jobs):
        scheduler.every(period, job, first_run=first, id=f"j{n}", **options)
    scheduler.start()
    time.sleep(WARMUP_S)
    before, runs0 = benchlib.thread_stats(), runs[0]
    written0 = (store.transactions, store.rows) if store else (0, 0)
    window_start = time.time()
    time.sleep(window)
    after, runs1 = benchlib.thread_stats(), runs[0]
    written1 = (store.transactions, store.rows) if store else (0, 0)
    window_end = time.time()
    scheduler.shutdown(timeout=5)
    groups = benchlib.thread_groups(before, after)
    done = max(1, runs1 - runs0)
    cpu = {name: g["cpu_s"] / done * 1e6 for name, g in groups.items()}
    engine = ("vexmora", "vexmora-worker", "main")
    result = {"runs_per_s": (runs1 - runs0) / window,
              "loop_us": cpu.get("vexmora", 0.0),
              "workers_us": cpu.get("vexmora-worker", 0.0),
              # The writer is a Python thread: the only one besides the engine's and main.
              "writer_us": sum(us for name, us in cpu.items() if name not in engine),
              "total_us": sum(cpu.values()),
              "transactions_per_s": (written1[0] - written0[0]) / window,
              "rows_per_s": (written1[1] - written0[1]) / window}
    if record:
        anchor = first.timestamp()
        late = sorted(t - (anchor + ((t - anchor) // period) * period)
                      for t in starts if window_start <= t <= window_end)
        result.update(p50=benchlib.percentile(late, 50), p99=benchlib.percentile(late, 99),
                      max=late[-1] if late else float("nan"))
    if params["store"] == "sqlite":
        path = store.where.split("'")[1] if store else ""
        for suffix in ("", "-wal", "-shm"):
            try:
                os.unlink(path + suffix)
            except OSError:
                pass
    return result


def run(params: dict) -> dict:
    return benchlib.run_child("bench_store.py", params, timeout=300)


def main() -> int:
    for variable in ("VEXMORA_REDIS_URL", "VEXMORA_POSTGRES_DSN"):
        if variable not in os.environ:
            print(f"{variable} is not set: run `make bench-store`, which starts the servers")
            return 2
    print(benchlib.machine_line())

    rows = []
    for store in ("none",) + STORES:
        for at_most_once in ((False, True) if store != "none" else (False,)):
            r = run({"store": store, "jobs": 1000, "period": 1.0, "window": WINDOW_S,
                     "at_most_once": at_most_once})
            label = store + (" at_most_once" if at_most_once else "")
            rows.append([label, f"{r['loop_us']:.2f}", f"{r['workers_us']:.2f}",
                         f"{r['writer_us']:.2f}", f"{r['total_us']:.2f}",
                         f"{r['rows_per_s']:,.0f}"])
    print(benchlib.table(
        "CPU per run by thread, 1,000 jobs every 1 s (µs per run)",
        ["store", "loop", "workers", "writer", "total", "rows/s"], rows,
        ["writes behind: the writer thread's CPU is the store's whole per-run cost; "
         "at_most_once adds one recorded start per run on the worker"]))

    rows = []
    for store in STORES:
        r = run({"store": store, "jobs": 1000, "period": 0.1, "window": 5.0})
        rows.append([store, f"{r['runs_per_s']:,.0f}", f"{r['transactions_per_s']:.1f}",
                     f"{r['rows_per_s']:,.0f}", f"{r['writer_us']:.2f}",
                     f"{r['total_us']:.2f}"])
    print(benchlib.table(
        "Write rate at 10,000 runs a second (1,000 jobs every 0.1 s)",
        ["store", "runs/s", "transactions/s", "rows/s", "writer µs/run", "total µs/run"],
        rows, ["each job's updates are coalesced into at most one row a second"]))

    rows = []
    for label, params in (
            ("postgres", {"slow": False}),
            ("postgres, 50 ms a row", {"slow": True}),
            ("at_most_once, postgres (10 jobs)", {"slow": False, "jobs": 10,
                                                   "at_most_once": True}),
            ("at_most_once, 50 ms a row (10 jobs)", {"slow": True, "jobs": 10,
                                                      "at_most_once": True})):
        r = run({"store": "postgres", "jobs": 100, "period": 0.2, "window": WINDOW_S,
                 "lateness": True, **params})
        rows.append([label, f"{r['runs_per_s']:,.0f}", benchlib.fmt_time(r["p50"]),
                     benchlib.fmt_time(r["p99"]), benchlib.fmt_time(r["max"]),
                     f"{r['transactions_per_s']:.2f}"])
    print(benchlib.table(
        "Lateness with a slow store (100 jobs every 0.2 s; at_most_once: 10 jobs)",
        ["store", "runs/s", "p50", "p99", "max", "transactions/s"], rows,
        ["writes behind never hold a run back; an at_most_once run waits for its "
         "recorded start"]))
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if not benchlib.child_main(child):
        sys.exit(main())
