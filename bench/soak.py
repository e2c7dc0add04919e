"""A long soak of one Scheduler: many cheap jobs every second, with failures and retries,
timeouts, async jobs, coalescing, registration churn and list_jobs() from other threads, and
a signal handler firing every millisecond. At the end it prints a table and exits non-zero
unless every run is accounted for, memory and threads stayed flat, removed callbacks were
released, nothing surfaced from an interrupted system call and shutdown() was prompt.

    python bench/soak.py --seconds 600
"""
import argparse
import array
import asyncio
import ctypes
import os
import signal
import sys
import threading
import time
import weakref

import vexmora

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def malloc_in_use():
    """Bytes the C allocator has handed out and not had back (glibc's mallinfo2), or None.
    Unlike the resident size it does not move with fragmentation, so it tells a leak from
    memory the allocator keeps."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no Threads: line in /proc/self/status")


class CountingSink:
    """Stands in for sys.stderr: failing jobs print a traceback per attempt, thousands a
    second. Keeps the count and any line that looks like an interrupted system call."""

    def __init__(self):
        self.writes = 0
        self.suspicious = []

    def write(self, text):
        self.writes += 1
        if ("Interrupted" in text or "EINTR" in text) and len(self.suspicious) < 20:
            self.suspicious.append(text)
        return len(text)

    def flush(self):
        pass


class Counter:
    """Calls of one job, kept as machine integers: a Python int above 256 is a new object at
    every increment, and ten thousand of them replaced every second would scatter long-lived
    blocks over the allocator's arenas and blur the memory measurement. The scheduler never
    overlaps two runs of a job with max_instances=1, so those callbacks need no lock; jobs
    whose runs can overlap take `lock`."""

    __slots__ = ("n", "lock")
    CALLS, ENDED, ENDED_AFTER_STOP = 0, 1, 2

    def __init__(self):
        self.n = array.array("q", [0, 0, 0])
        self.lock = threading.Lock()

    @property
    def calls(self):
        return self.n[self.CALLS]

    @property
    def ended_after_stop(self):
        return self.n[self.ENDED_AFTER_STOP]


class Soak:
    def __init__(self, args):
        self.args = args
        self.scheduler = vexmora.Scheduler(max_workers=args.workers)
        self.stopping = threading.Event()  # set just before shutdown(): long jobs end early
        self.jobs = {}  # job id -> (kind, Counter, max_retries)
        self.failures = []  # problems found along the way, reported at the end
        self.driver_errors = []  # exceptions in the helper threads
        self.signals = 0
        self.churn_registered = 0
        self.churn_removed = 0
        self.pending_weakrefs = []  # (removed at, weakref) of churned callbacks
        self.pending_lock = threading.Lock()
        self.stuck_callbacks = 0
        self.listings = 0
        self.fixed_refs = []  # weak references to the fixed jobs' callbacks
        self.sink = CountingSink()

    # ---- job kinds ----

    def add(self, kind, counter, interval="1s", **options):
        callback = self.callback(kind, counter)
        job_id = self.scheduler.every(interval, callback, **options)
        self.jobs[job_id] = (kind, counter, options.get("max_retries", 0))
        self.fixed_refs.append(weakref.ref(callback))

    def callback(self, kind, c):
        stopping = self.stopping
        n, lock = c.n, c.lock
        if kind == "ok":
            def ok():
                n[0] += 1
            return ok
        if kind == "fail":  # every attempt fails
            def fail():
                n[0] += 1
                raise ValueError("soak failure")
            return fail
        if kind == "flaky":  # two failed attempts, then success: 3 calls per run
            def flaky():
                n[0] += 1
                if n[0] % 3 != 0:
                    raise ValueError("soak flaky")
            return flaky
        if kind == "async":
            async def run_async():
                n[0] += 1
                await asyncio.sleep(0)
            return run_async
        if kind == "timeout":  # always outlives its timeout (unless the soak is stopping)
            def slow():
                with lock:
                    n[0] += 1
                stopping.wait(0.3)
                with lock:
                    n[1] += 1
                    if stopping.is_set():
                        n[2] += 1
            return slow
        if kind == "coalesce":  # 2.5 s runs every second at max_instances=2
            def long():
                with lock:
                    n[0] += 1
                stopping.wait(2.5)
            return long
        raise ValueError(kind)

    def register_fixed_jobs(self):
        a = self.args
        plan = (
            [("ok", {})] * a.ok_jobs
            + [("fail", {"max_retries": 1, "retry_backoff": 0})] * a.fail_jobs
            + [("flaky", {"max_retries": 2, "retry_backoff": 0})] * a.flaky_jobs
            + [("async", {})] * a.async_jobs
            + [("timeout", {"timeout": 0.05})] * a.timeout_jobs
            + [("coalesce", {"max_instances": 2})] * a.coalesce_jobs
        )
        # Spread over the first second, so that the runs do not all fall due together.
        batches = 10
        for b in range(batches):
            for kind, options in plan[b::batches]:
                self.add(kind, Counter(), **options)
            time.sleep(1.0 / batches)

    # ---- helper threads ----

    def guarded(self, body):
        def run():
            try:
                body()
            except BaseException as e:  # noqa: BLE001 - every escape is a finding
                self.driver_errors.append(f"{threading.current_thread().name}: {e!r}")
        return run

    def churn(self):
        while not self.stopping.is_set():
            ids = []
            refs = []
            for _ in range(self.args.churn_batch):
                calls = [0]

                def churned(calls=calls):
                    calls[0] += 1
                refs.append(weakref.ref(churned))
                ids.append(self.scheduler.every("1s", churned))
                del churned
            self.churn_registered += len(ids)
            time.sleep(0.05)
            for job_id in ids:
                self.scheduler.remove_job(job_id)
            self.churn_removed += len(ids)
            now = time.monotonic()
            with self.pending_lock:
                self.pending_weakrefs.extend((now, r) for r in refs)

    def lister(self, barrier):
        # The listers call together, so that two listings of every job are alive at once
        # from the first round on: the allocator reaches that high-water mark during the
        # first minute instead of whenever two calls happen to overlap later.
        fixed = len(self.jobs)
        while not self.stopping.is_set():
            try:
                barrier.wait(timeout=10)
            except threading.BrokenBarrierError:
                return  # stopping
            listing = self.scheduler.list_jobs()
            self.listings += 1
            if len(listing) < fixed:
                self.failures.append(f"list_jobs() returned {len(listing)} < {fixed} jobs")
                return
            del listing  # not held across the pause: ten thousand dictionaries
            time.sleep(0.2)

    def sweep_weakrefs(self, now, grace):
        with self.pending_lock:
            alive = [(t, r) for t, r in self.pending_weakrefs if r() is not None]
            stuck = [(t, r) for t, r in alive if now - t > grace]
            self.pending_weakrefs = [(t, r) for t, r in alive if now - t <= grace]
        self.stuck_callbacks += len(stuck)

    # ---- the run ----

    def on_signal(self, signum, frame):
        self.signals += 1

    def totals(self):
        runs = calls = 0
        for entry in self.scheduler.list_jobs():
            if entry["id"] in self.jobs:
                runs += entry["run_count"] + entry["error_count"]
        for kind, c, _ in self.jobs.values():
            calls += c.calls
        return runs, calls

    def run(self):
        a = self.args
        real_stderr = sys.stderr
        sys.stderr = self.sink
        self.register_fixed_jobs()
        signal.signal(signal.SIGALRM, self.on_signal)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        self.scheduler.start_background()
        helpers = [threading.Thread(target=self.guarded(self.churn), name=f"churn-{i}")
                   for i in range(a.churn_threads)]
        barrier = threading.Barrier(max(1, a.list_threads))
        helpers += [threading.Thread(target=self.guarded(lambda: self.lister(barrier)),
                                     name=f"lister-{i}")
                    for i in range(a.list_threads)]
        for t in helpers:
            t.start()

        started = time.monotonic()
        # Memory is compared between two windows of equal length after the warm-up, the one
        # that begins as it ends and the run's last one, by their highest reading: list_jobs()
        # of ten thousand jobs from two threads makes transient peaks of several MiB, and a leak
        # shows as a higher floor and a higher peak alike. The warm-up (the first half of the
        # run, at most two minutes) is when those peaks still map new memory: the allocators
        # reach their high-water marks in steps of about 1 MiB, at times that vary from run to
        # run, while a leak goes on growing after it.
        warmup = min(a.seconds / 2, 120.0)
        window = min(60.0, (a.seconds - warmup) / 3)
        rss = {"baseline": [], "final": []}
        # What is allocated and not freed, sampled with the resident size: the lowest reading
        # of each window (transient listings excluded) separates a leak from memory that the
        # allocators keep mapped.
        in_use = {"baseline": [], "final": []}
        threads_seen = set()
        samples = []  # (elapsed, runs, calls)
        next_sample = next_rss = started
        try:
            while True:
                now = time.monotonic()
                elapsed = now - started
                if elapsed >= a.seconds:
                    break
                if now >= next_rss:
                    next_rss += 1.0
                    for name, inside in (("baseline", warmup <= elapsed <= warmup + window),
                                         ("final", elapsed >= a.seconds - window)):
                        if inside:
                            rss[name].append(rss_bytes())
                            in_use[name].append((sys.getallocatedblocks(), malloc_in_use() or 0))
                    if elapsed >= warmup:
                        threads_seen.add(thread_count())
                    self.sweep_weakrefs(now, grace=10.0)
                if now >= next_sample:
                    next_sample += 5.0
                    runs, calls = self.totals()
                    samples.append((elapsed, runs, calls))
                    if a.verbose and len(samples) > 1:
                        (t0, r0, _), (t1, r1, _) = samples[-2], samples[-1]
                        heap = malloc_in_use() or 0
                        print(f"  {t1:6.0f} s  {(r1 - r0) / (t1 - t0):8.0f} runs/s  "
                              f"rss {rss_bytes() / 2**20:.1f} MiB  malloc {heap / 2**20:.1f} MiB  "
                              f"python blocks {sys.getallocatedblocks()}", file=real_stderr)
                time.sleep(0.02)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
            self.stopping.set()
            barrier.abort()
            t0 = time.monotonic()
            self.scheduler.shutdown()
            shutdown_seconds = time.monotonic() - t0
            for t in helpers:
                t.join(30)
            sys.stderr = real_stderr
        elapsed = time.monotonic() - started
        return self.report(elapsed, samples, rss, in_use, warmup, window, threads_seen,
                           shutdown_seconds, helpers)

    # ---- accounting ----

    def check_job(self, entry, kind, c, retries):
        """Problems with one job's counters, given what its callback saw."""
        calls, ok, err, tmo = c.calls, entry["run_count"], entry["error_count"], entry["timeout_count"]
        problems = []
        if kind in ("ok", "async", "coalesce"):
            if (calls, err, tmo) != (ok, 0, 0):
                problems.append(f"calls {calls} vs run_count {ok}, errors {err}, timeouts {tmo}")
        elif kind == "fail":
            # Each run makes 1 + retries attempts; only a run cut short by shutdown makes fewer.
            attempts = 1 + retries
            if ok != 0 or tmo != 0 or not attempts * err - retries <= calls <= attempts * err:
                problems.append(f"calls {calls} vs {attempts} x error_count {err}, run_count {ok}")
        elif kind == "flaky":
            # fail, fail, succeed: three calls per counted run, plus the attempts of at most
            # one run that shutdown cut short (and counted as an error).
            leftover = calls - 3 * ok
            if tmo != 0 or err > 1 or not (0 <= leftover <= 2) or (leftover > 0) != (err == 1):
                problems.append(f"calls {calls} vs 3 x run_count {ok}, errors {err}")
        elif kind == "timeout":
            # Every call outlives the timeout, so only a run still being watched when the loop
            # stopped may end as a success; a late end after a timeout counts nothing.
            if err != tmo or ok > c.ended_after_stop or calls > ok + tmo or tmo == 0:
                problems.append(f"calls {calls} (ended after stop {c.ended_after_stop}) vs "
                                f"run_count {ok}, errors {err}, timeouts {tmo}")
        if entry["running"] != 0:
            problems.append(f"running {entry['running']} after shutdown")
        for text in (entry["last_error"] or "",):
            if "Interrupted" in text or "EINTR" in text or "Errno 4" in text:
                problems.append(f"last_error {text!r}")
        return problems

    def report(self, elapsed, samples, rss, in_use, warmup, window, threads_seen,
               shutdown_seconds, helpers):
        listing = {e["id"]: e for e in self.scheduler.list_jobs()}
        by_kind = {}
        bad = []
        for job_id, (kind, c, retries) in self.jobs.items():
            entry = listing.get(job_id)
            if entry is None:
                bad.append(f"{kind} job {job_id} missing from list_jobs()")
                continue
            row = by_kind.setdefault(kind, dict(jobs=0, calls=0, run_count=0, error_count=0,
                                                timeout_count=0, coalesced_count=0))
            row["jobs"] += 1
            row["calls"] += c.calls
            for key in ("run_count", "error_count", "timeout_count", "coalesced_count"):
                row[key] += entry[key]
            for p in self.check_job(entry, kind, c, retries):
                bad.append(f"{kind} job {job_id}: {p}")

        # Callbacks of removed jobs: churned ones, then every fixed job removed now.
        for job_id in self.jobs:
            self.scheduler.remove_job(job_id)
        self.scheduler.list_jobs()  # an entry into the module drains deferred releases
        now = time.monotonic()
        with self.pending_lock:
            self.pending_weakrefs.extend((now, r) for r in self.fixed_refs)
        deadline = time.monotonic() + 5
        while True:
            self.sweep_weakrefs(time.monotonic(), grace=float("inf"))
            if not self.pending_weakrefs or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        unreleased = len(self.pending_weakrefs) + self.stuck_callbacks

        runs_total = sum(r["run_count"] + r["error_count"] for r in by_kind.values())
        calls_total = sum(r["calls"] for r in by_kind.values())
        steady = [s for s in samples if s[0] >= warmup]
        if len(steady) >= 2:
            rate = (steady[-1][1] - steady[0][1]) / (steady[-1][0] - steady[0][0])
        else:
            rate = runs_total / elapsed
        rss_ok = bool(rss["baseline"]) and bool(rss["final"])
        rss_base = max(rss["baseline"], default=0)
        rss_final = max(rss["final"], default=0)
        rss_growth = rss_final - rss_base
        alive_helpers = [t.name for t in helpers if t.is_alive()]
        floor = {name: (min((b for b, _ in v), default=0), min((m for _, m in v), default=0))
                 for name, v in in_use.items()}

        print(f"vexmora soak: {elapsed:.0f} s, {len(self.jobs)} fixed jobs, "
              f"{self.args.workers} workers, Python {sys.version.split()[0]}")
        print()
        print(f"| {'kind':<9}| {'jobs':>6} | {'calls':>10} | {'run_count':>10} | "
              f"{'error_count':>11} | {'timeout_count':>13} | {'coalesced':>9} |")
        print(f"|{'-' * 10}|{'-' * 8}|{'-' * 12}|{'-' * 12}|{'-' * 13}|{'-' * 15}|{'-' * 11}|")
        for kind in ("ok", "fail", "flaky", "async", "timeout", "coalesce"):
            if kind not in by_kind:
                continue
            r = by_kind[kind]
            print(f"| {kind:<9}| {r['jobs']:>6} | {r['calls']:>10} | {r['run_count']:>10} | "
                  f"{r['error_count']:>11} | {r['timeout_count']:>13} | "
                  f"{r['coalesced_count']:>9} |")
        print()
        checks = [
            ("runs (run_count + error_count)", f"{runs_total}", True),
            ("callback calls", f"{calls_total}", True),
            ("runs/s, steady state", f"{rate:.0f}", True),
            ("runs/s, whole run", f"{runs_total / elapsed:.0f}", True),
            ("accounting mismatches", f"{len(bad)}", not bad),
            (f"RSS peak {warmup:.0f}-{warmup + window:.0f} s / last {window:.0f} s",
             f"{rss_base / 2**20:.1f} / {rss_final / 2**20:.1f} MiB", True),
            ("RSS growth (< 2 MiB)", f"{rss_growth / 2**20:+.2f} MiB",
             rss_ok and rss_growth < 2 * 2**20),
            ("Python blocks in use, floor of each window",
             f"{floor['baseline'][0]} / {floor['final'][0]}", True),
            ("malloc in use, floor of each window",
             f"{floor['baseline'][1] / 2**20:.2f} / {floor['final'][1] / 2**20:.2f} MiB", True),
            (f"thread counts seen after {warmup:.0f} s", f"{sorted(threads_seen)}",
             len(threads_seen) == 1),
            ("churned jobs registered / removed",
             f"{self.churn_registered} / {self.churn_removed}", True),
            ("removed callbacks still alive", f"{unreleased}", unreleased == 0),
            ("list_jobs() calls from other threads", f"{self.listings}", self.listings > 0),
            ("signal handler calls", f"{self.signals} ({self.signals / elapsed:.0f}/s)",
             self.signals > 0),
            ("tracebacks written (stderr writes)", f"{self.sink.writes}", True),
            ("interrupted-call traces on stderr", f"{len(self.sink.suspicious)}",
             not self.sink.suspicious),
            ("helper thread errors", f"{len(self.driver_errors)}",
             not self.driver_errors and not alive_helpers),
            ("other failures", f"{len(self.failures)}", not self.failures),
            ("shutdown() took (< 1 s)", f"{shutdown_seconds:.3f} s", shutdown_seconds < 1.0),
        ]
        width = max(len(name) for name, _, _ in checks)
        for name, value, ok in checks:
            print(f"  {name:<{width}}  {value:<28} {'ok' if ok else 'FAIL'}")
        for line in (bad[:20] + self.driver_errors[:10] + self.failures[:10]
                     + self.sink.suspicious[:5] + [f"helper still alive: {n}" for n in alive_helpers]):
            print("  !", line.rstrip())
        passed = all(ok for _, _, ok in checks)
        print()
        print("PASS" if passed else "FAIL")
        return 0 if passed else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=600)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--ok-jobs", type=int, default=9_700)
    p.add_argument("--fail-jobs", type=int, default=100)
    p.add_argument("--flaky-jobs", type=int, default=100)
    p.add_argument("--async-jobs", type=int, default=100)
    p.add_argument("--timeout-jobs", type=int, default=3)
    p.add_argument("--coalesce-jobs", type=int, default=2)
    p.add_argument("--churn-threads", type=int, default=2)
    p.add_argument("--churn-batch", type=int, default=20)
    p.add_argument("--list-threads", type=int, default=2)
    p.add_argument("--verbose", action="store_true", help="print runs/s every 5 s on stderr")
    sys.exit(Soak(p.parse_args()).run())


if __name__ == "__main__":
    main()
