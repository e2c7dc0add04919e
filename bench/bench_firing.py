"""Firing accuracy, CPU cost and throughput: vexmora vs APScheduler vs schedule.

Run with the bench virtual environment (``make bench`` does all of it):

    bench/.venv/bin/python bench/bench_firing.py [--quick | --plot-only]

``--quick`` runs shorter windows and fewer sizes (a smoke test, not for reporting);
``--plot-only`` redraws out/lateness.png from the last run's out/firing.json.

Each scenario runs in a fresh child process: N no-op jobs every 1 s, a warm-up, then a
measurement window of WINDOW seconds. The peers:

- vexmora: ``Scheduler(max_workers=4)``, ``every("1s", cb)``, ``start_background()``;
- APScheduler 3.x: ``BackgroundScheduler`` with a ``ThreadPoolExecutor(4)``,
  ``add_job(cb, "interval", seconds=1)`` (default job options: max_instances=1,
  misfire_grace_time=1 s, coalesce off);
- schedule: ``Scheduler().every(1).seconds.do(cb)`` and a thread calling ``run_pending()``
  then ``time.sleep(SCHEDULE_SLEEP)`` in a loop.

Each callback appends ``time.monotonic()`` to its job's own array (that is all it does).
Lateness of a run = actual time - intended time, where the intended time is the job's own
grid point: for vexmora, the instant just before ``every()`` returned + k * 1 s (the grid is
anchored at registration); for APScheduler, the trigger's ``start_date`` + k * 1 s (its grid,
on the wall clock, mapped to the monotonic clock); for schedule, which has no fixed grid (the
next run is set to "now + 1 s" after each run), the job's ``next_run`` at the time of the
call. Runs are counted when their actual time falls inside the window; the ideal is
N * WINDOW.

The floor (bench/floor.cc, built by bench/setup.sh) runs the same jobs in a process of its
own as the least any scheduler must do: one native thread sleeps until each job's grid
instant, takes the interpreter lock and calls the callbacks due by then.
"""

from __future__ import annotations

import gc
import json
import math
import os
import sys
import threading
import time
from array import array

import benchlib as bl

LIBS = ("vexmora", "apscheduler", "schedule")
LABEL = {"vexmora": "vexmora", "apscheduler": "APScheduler", "schedule": "schedule",
         "floor": "floor"}
SIZES = (100, 1_000, 10_000)
SCALE_N = 100_000
IDLE_N = 10_000
STAGGER_SIZES = (1_000, 10_000)
NOISY = 0.25           # other processes' CPU per wall second above which a run is flagged
WINDOW = 10.0          # seconds measured per scenario
WARMUP = 2.0           # seconds between the end of registration and the window
PRESPIN = 2.0          # seconds of the main-thread loop alone, in-process, before the start
GRACE = 1.0            # seconds after the window in which runs due inside it still count
BASELINE_WINDOW = 5.0  # seconds of the main-thread loop alone
SCHEDULE_SLEEP = 0.001  # schedule's run_pending() loop sleeps this long between calls
WORKERS = 4

# Targets for vexmora.
P99_SLEEP_TARGET = {1_000: 2e-3, 10_000: 10e-3}
CPU_RATIO_TARGET = 6.0               # APScheduler CPU/wall over vexmora's, N = 1,000 and 10,000
DONE_CPU_TARGET = {1_000: 0.99, 10_000: 0.98}
P99_CPU_TARGET = {1_000: 25e-3}
SCALE_DONE_TARGET, SCALE_P99_TARGET = 0.999, 20e-3
FLOOR_SIZES = (1_000, 10_000)  # and the scale size
FLOOR_P99_RATIO_TARGET = 1.5     # vexmora's p99 lateness over the floor's
# Against the floor at FLOOR_SIZES: this many short windows of each, taken in turns, and the
# medians compared. One window's p99 is the machine's worst stall in it about as often as
# anything of the scheduler's, on either side.
FLOOR_PAIRS = 5
FLOOR_PAIR_WINDOW = 4.0
IDLE_CPU_TARGET = 1e-4


# ---- the main thread's CPU-bound work ---------------------------------------------------

def spin(until: float) -> int:
    """Pure-Python busy loop until the monotonic clock reaches `until`; returns iterations."""
    mono = time.monotonic
    n = x = 0
    while mono() < until:
        for i in range(1000):
            x = (x * 31 + i) & 0xFFFFF
        n += 1000
    return n


# ---- child: one scenario -----------------------------------------------------------------

def wall_minus_mono() -> float:
    samples = sorted(time.time() - time.monotonic() for _ in range(7))
    return samples[3]


def make_callback(times: array):
    append, mono = times.append, time.monotonic

    def tick():
        append(mono())
    return tick


class Harness:
    """Registers n jobs on one library and starts/stops it.

    The callbacks (and for schedule their helpers) are made before the registration loop, so
    the loop times nothing but the library's own registration call. With `stagger`, the
    registrations are paced evenly over one interval instead of back to back, so the jobs'
    due times are spread out rather than bunched together.
    """

    def __init__(self, lib: str, n: int, interval: int, stagger: bool = False,
                 span: float = 0.0):
        self.lib, self.n, self.interval, self.stagger = lib, n, interval, stagger
        self.span = span  # the floor: how far apart its first and last jobs' grids start
        self.times = [array("d") for _ in range(n)]
        self.anchor = array("d", bytes(8 * n))  # grid origin per job (monotonic), if any
        self.intended = None                    # schedule: next_run per call
        self.offset = wall_minus_mono()
        getattr(self, "_setup_" + lib)()

    def _slots(self):
        """The job indexes in registration order, paced when staggered."""
        if not self.stagger:
            return range(self.n)
        return self._paced()

    def _paced(self):
        mono, step = time.monotonic, self.interval / self.n
        start = mono()
        for i in range(self.n):
            due = start + i * step
            while mono() < due:
                pass
            yield i

    # vexmora
    def _setup_vexmora(self):
        import vexmora
        self.s = vexmora.Scheduler(max_workers=WORKERS)
        every, text, mono, anchor = self.s.every, f"{self.interval}s", time.monotonic, self.anchor
        cbs = [make_callback(t) for t in self.times]
        t0 = time.perf_counter()
        for i in self._slots():
            anchor[i] = mono()  # the grid starts between this reading and every()'s return
            every(text, cbs[i])
        self.register_s = time.perf_counter() - t0

    def _start_vexmora(self):
        self.s.start_background()

    def _stop_vexmora(self):
        self.coalesced = sum(j["coalesced_count"] for j in self.s.list_jobs())
        self.s.shutdown()

    # The floor (bench/floor.cc): one native thread calls the callbacks at grid instants
    # like vexmora's, with no scheduler in between. vexmora's grids start at the jobs'
    # registrations, spread over the time registering them took (`span`, measured in
    # vexmora's run): the floor's are spread evenly over the same span.
    def _setup_floor(self):
        import _vexmora_floor  # built by bench/setup.sh
        self.floor = _vexmora_floor
        self.cbs = [make_callback(t) for t in self.times]
        t0, step = time.monotonic(), self.span / self.n
        for i in range(self.n):
            self.anchor[i] = t0 + i * step
        self.register_s = self.span

    def _start_floor(self):
        self.floor.start(self.cbs, [a + self.interval for a in self.anchor], self.interval)

    def _stop_floor(self):
        self.floor.stop()

    # APScheduler
    def _setup_apscheduler(self):
        bl.quiet_peer_logging()
        from apscheduler.executors.pool import ThreadPoolExecutor
        from apscheduler.schedulers.background import BackgroundScheduler
        self.s = BackgroundScheduler(executors={"default": ThreadPoolExecutor(WORKERS)})
        self.s.start(paused=True)  # the jobs go straight into the job store, nothing runs yet
        add, iv = self.s.add_job, self.interval
        cbs = [make_callback(t) for t in self.times]
        jobs = [None] * self.n
        t0 = time.perf_counter()
        for i in self._slots():
            jobs[i] = add(cbs[i], "interval", seconds=iv)
        self.register_s = time.perf_counter() - t0
        # Its grid: the trigger's start_date (registration + interval) + k * interval, on the
        # wall clock; mapped to the monotonic clock here.
        for i, job in enumerate(jobs):
            self.anchor[i] = job.trigger.start_date.timestamp() - iv - self.offset

    def _start_apscheduler(self):
        self.s.resume()

    def _stop_apscheduler(self):
        self.s.shutdown(wait=False)

    # schedule
    def _setup_schedule(self):
        import schedule
        self.s = schedule.Scheduler()
        self.intended = [[] for _ in range(self.n)]
        holders = [[] for _ in range(self.n)]
        cbs = [self._schedule_callback(i, holders[i]) for i in range(self.n)]
        every, iv = self.s.every, self.interval
        t0 = time.perf_counter()
        for i in self._slots():
            holders[i].append(every(iv).seconds.do(cbs[i]))
        self.register_s = time.perf_counter() - t0
        self._stop = threading.Event()

    def _schedule_callback(self, i, holder):
        append, mono, keep = self.times[i].append, time.monotonic, self.intended[i].append

        def tick():
            append(mono())
            keep(holder[0].next_run)  # the run this call is for (reset after it returns)
        return tick

    def _start_schedule(self):
        def loop():
            run_pending, sleep, stop = self.s.run_pending, time.sleep, self._stop.is_set
            while not stop():
                run_pending()
                sleep(SCHEDULE_SLEEP)
        self._thread = threading.Thread(target=loop, name="schedule-loop", daemon=True)
        self._thread.start()

    def _stop_schedule(self):
        self._stop.set()
        self._thread.join(5)

    def start(self):
        getattr(self, "_start_" + self.lib)()

    def stop(self):
        getattr(self, "_stop_" + self.lib)()

    def lateness(self, t0: float, t1: float, until: float):
        """Lateness of every run whose intended time is in [t0, t1) and that happened before
        `until`, sorted; and how many jobs had no such run."""
        late, silent, iv = [], 0, float(self.interval)
        for i, ts in enumerate(self.times):
            got = 0
            if self.intended is not None:
                off = self.offset
                for t, due in zip(ts, self.intended[i]):
                    due = due.timestamp() - off
                    if t0 <= due < t1 and t < until:
                        late.append(t - due)
                        got += 1
            else:
                a = self.anchor[i]
                for t in ts:
                    # The grid point at or before the call: a run is taken to be less than one
                    # interval late (see the module docstring).
                    lag = (t - a) - math.floor((t - a) / iv) * iv
                    if t0 <= t - lag < t1 and t < until:
                        late.append(lag)
                        got += 1
            silent += got == 0
        late.sort()
        return late, silent


def child(p: dict) -> dict:
    mode = p["mode"]
    if mode == "baseline":
        t0 = time.monotonic()
        n = spin(t0 + p["duration"])
        return {"iters_per_s": n / (time.monotonic() - t0)}

    gc.collect()
    h = Harness(p["lib"], p["n"], p["interval"], p.get("stagger", False), p.get("span", 0.0))
    gc.collect()
    alone = None
    if mode == "cpu":
        # The same loop in this process just before the scheduler starts (jobs registered,
        # nothing running yet): the reference for the slowdown, measured seconds before the
        # window so that changes in the machine's speed touch both alike.
        a0 = time.monotonic()
        alone = spin(a0 + PRESPIN) / (time.monotonic() - a0)
    h.start()
    t0 = time.monotonic() + p["warmup"]
    t1 = t0 + p["duration"]
    t2 = t1 + (GRACE if mode != "idle" else 0.0)
    probe = bl.start_probe(t0, t1) if p.get("probe", True) else None
    bl.sleep_until(t0)
    s0, b0 = bl.thread_stats(), bl.machine_busy_s()
    c0, m0, w0 = time.process_time(), time.thread_time(), time.monotonic()
    if mode == "cpu":
        iters = spin(t1)
    else:
        iters = 0
        time.sleep(max(0.0, t1 - time.monotonic()))  # one sleep: no wake-ups of our own
    c1, m1, w1 = time.process_time(), time.thread_time(), time.monotonic()
    s1, b1 = bl.thread_stats(), bl.machine_busy_s()
    # Grace: runs due inside the window may still happen shortly after it; the main thread
    # keeps doing what it did so the conditions do not change.
    spin(t2) if mode == "cpu" else bl.sleep_until(t2)
    h.stop()
    stall = bl.finish_probe(probe) if probe else None
    wall = w1 - w0
    groups = bl.thread_groups(s0, s1)
    sched_cpu = sum(g["cpu_s"] for k, g in groups.items() if k != "main")
    out = {"lib": p["lib"], "n": p["n"], "mode": mode, "stagger": p.get("stagger", False),
           "register_s": h.register_s, "wall": wall,
           # CPU of every thread but the benchmark's main thread: the scheduler's threads and
           # the callbacks they run.
           "sched_cpu_per_wall": sched_cpu / wall,
           "process_cpu_per_wall": (c1 - c0) / wall,
           "main_cpu_per_wall": (m1 - m0) / wall,
           # Other processes on the machine during the window (noise indicator).
           "foreign_cpu_per_wall": max(0.0, (b1 - b0) - (c1 - c0)) / wall,
           "sched_switches_per_s": sum(g["switches"] for k, g in groups.items()
                                       if k != "main") / wall,
           "threads": groups, "machine_probe": stall}
    if mode == "cpu":
        out["iters_per_s"] = iters / wall
        out["alone_iters_per_s"] = alone
    if mode != "idle":
        late, silent = h.lateness(t0, t1, t2)  # the nominal window: N * duration due
        runs = len(late)
        out.update({
            "runs": runs, "ideal": p["n"] * p["duration"] / p["interval"],
            "silent_jobs": silent,
            "p50": bl.percentile(late, 50), "p99": bl.percentile(late, 99),
            "max": late[-1] if late else float("nan"),
            "mean": sum(late) / runs if runs else float("nan"),
            "cpu_us_per_run": sched_cpu / runs * 1e6 if runs else float("nan"),
            "curve": bl.quantile_curve(late)})
    if p["lib"] == "vexmora":
        out["coalesced"] = h.coalesced
    sys.stdout.write(bl.RESULT_PREFIX + json.dumps(out) + "\n")
    sys.stdout.flush()
    os._exit(0)  # leave without tearing down tens of thousands of jobs and peer threads


# ---- parent --------------------------------------------------------------------------------

def scenario(lib, n, mode, duration, interval=1, warmup=WARMUP, stagger=False, span=0.0):
    params = {"lib": lib, "n": n, "mode": mode, "duration": duration, "interval": interval,
              "warmup": warmup, "stagger": stagger, "span": span}
    # Registration of large tables (or paced over one interval) and the analysis take time.
    timeout = 90 + 2 * (duration + warmup + GRACE + PRESPIN) + n / 2000.0
    t = time.monotonic()
    try:
        r = bl.run_child("bench_firing.py", params, timeout=timeout)
    except bl.ChildFailed as e:
        print(f"  !! {e}", flush=True)
        return None
    extra = " staggered" if stagger else ""
    print(f"  {LABEL[lib]:<12} N={n:<7,} {mode:<5}{extra:<10} {time.monotonic() - t:5.1f}s"
          f"  (other processes: {r['foreign_cpu_per_wall']:.2f} CPU)", flush=True)
    return r


def fmt_t(x):
    return bl.fmt_time(x)


def done_pct(r):
    return f"{100.0 * r['runs'] / r['ideal']:.2f}%"


def target_cell(ok, text):
    return f"{text}: {bl.verdict(ok)}"


def probe_cell(r):
    """The stall probe's p99 / max lateness during the row's window."""
    m = r.get("machine_probe")
    if not m:
        return "-"
    return f"{fmt_t(m['p99'])} / {fmt_t(m['max'])}"


def p99_target_cell(r, target):
    """PASS/FAIL for a p99 target; a failure while the machine itself stalled past the target
    (the probe's own p99 above it) is marked so: re-run such a row on a quiet machine."""
    ok = r["p99"] <= target
    cell = target_cell(ok, f"p99≤{fmt_t(target)}")
    m = r.get("machine_probe")
    if not ok and m and m["p99"] > target:
        cell += " (machine stalled)"
    return cell


def noise(r):
    """Other processes' CPU during the window; flagged when it may have disturbed the run."""
    f = r["foreign_cpu_per_wall"]
    return f"{f:.2f}" + (" (!)" if f > NOISY else "")


def replot() -> int:
    """Redraws out/lateness.png from out/firing.json without running anything."""
    with open(os.path.join(bl.OUT_DIR, "firing.json")) as f:
        res = json.load(f)
    runs = {(r["lib"], r["n"], r["mode"]): r for r in res["runs"]}
    sizes = tuple(sorted({r["n"] for r in res["runs"]}))
    scale = res.get("scale")
    print(plot(runs, scale, sizes, scale["n"] if scale else 0))
    return 0


def main(argv) -> int:
    if "--plot-only" in argv:
        return replot()
    quick = "--quick" in argv
    window = 3.0 if quick else WINDOW
    sizes = (100, 1_000) if quick else SIZES
    stagger_sizes = (1_000,) if quick else STAGGER_SIZES
    scale_n = SCALE_N // 10 if quick else SCALE_N
    t_start = time.monotonic()
    report = bl.Report("firing", "Firing: accuracy, CPU and throughput")
    vers = bl.versions()
    print(f"{bl.machine_line()}\nversions: {vers}\n", flush=True)
    report.parts.insert(3, f"versions: {vers}; window {window:g} s per scenario\n")
    res = {"versions": vers, "window": window}

    print("Scenarios (each in a fresh process):", flush=True)
    base = bl.run_child("bench_firing.py", {"mode": "baseline", "duration": BASELINE_WINDOW},
                        timeout=60)
    runs = {}
    for mode in ("sleep", "cpu"):
        for n in sizes:
            for lib in LIBS:
                runs[(lib, n, mode)] = scenario(lib, n, mode, window)
    staggered = {(lib, n): scenario(lib, n, "sleep", window, stagger=True)
                 for n in stagger_sizes for lib in ("vexmora", "apscheduler")}
    # The floor with its instants spread evenly over the second: what one wake-up per run
    # costs by itself, to judge the spread-out CPU per run against.
    for n in stagger_sizes:
        staggered[("floor", n)] = scenario("floor", n, "sleep", window, span=1.0)
    idle = {lib: scenario(lib, IDLE_N, "idle", window, interval=3600, warmup=1.0)
            for lib in LIBS}
    idle_empty = scenario("vexmora", 0, "idle", window, interval=3600, warmup=1.0)
    scale = scenario("vexmora", scale_n, "sleep", window)
    floor_sizes = tuple(n for n in sizes if n in FLOOR_SIZES) + (scale_n,)
    scale_floor = scenario("floor", scale_n, "sleep", window,
                           span=scale["register_s"]) if scale else None
    # In turns: vexmora, then the floor with vexmora's registration span of that window.
    pairs = {}
    pair_window = FLOOR_PAIR_WINDOW if not quick else 3.0
    for n in floor_sizes[:-1]:
        pairs[n] = []
        for _ in range(FLOOR_PAIRS if not quick else 2):
            ours = scenario("vexmora", n, "sleep", pair_window)
            theirs = scenario("floor", n, "sleep", pair_window,
                              span=ours["register_s"] if ours else 0.0)
            if ours and theirs:
                pairs[n].append((ours, theirs))
    res.update(baseline=base, runs=[r for r in runs.values() if r],
               staggered=[r for r in staggered.values() if r],
               idle=[r for r in list(idle.values()) + [idle_empty] if r], scale=scale,
               floor=[scale_floor] if scale_floor else [],
               floor_pairs={str(n): [[a, b] for a, b in ps] for n, ps in pairs.items()})
    print(f"(scenarios took {time.monotonic() - t_start:.0f} s)\n", flush=True)

    def get(lib, n, mode):
        return runs.get((lib, n, mode))

    # Main thread sleeping.
    rows = []
    for n in sizes:
        aps = get("apscheduler", n, "sleep")
        for lib in LIBS:
            r = get(lib, n, "sleep")
            if r is None:
                rows.append([f"{n:,}", LABEL[lib], "failed"] + [""] * 11)
                continue
            t_p99 = t_cpu = ""
            if lib == "vexmora" and n in P99_SLEEP_TARGET:
                t_p99 = p99_target_cell(r, P99_SLEEP_TARGET[n])
                if aps:
                    ratio = aps["sched_cpu_per_wall"] / r["sched_cpu_per_wall"]
                    t_cpu = target_cell(ratio >= CPU_RATIO_TARGET,
                                        f"{ratio:.1f}× lower (≥{CPU_RATIO_TARGET:g}×)")
            rows.append([f"{n:,}", LABEL[lib], fmt_t(r["register_s"]), f"{r['runs']:,}",
                         done_pct(r), fmt_t(r["p50"]), fmt_t(r["p99"]), fmt_t(r["max"]),
                         f"{r['sched_cpu_per_wall']:.4f}", f"{r['cpu_us_per_run']:.1f}",
                         noise(r), probe_cell(r), t_p99, t_cpu])
    report.add("Firing, main thread sleeping (N no-op jobs every 1 s)",
               ["N", "library", "reg. span", "runs", "done", "p50 late", "p99 late",
                "max late", "CPU s/wall s", "CPU µs/run", "other procs", "probe p99 / max",
                "target p99", "target CPU vs APScheduler"], rows,
               [f"Ideal = N × {window:g} runs. A run counts when its intended time is in the "
                f"{window:g} s window (after a {WARMUP:g} s warm-up) and it ran at most "
                f"{GRACE:g} s after the window.",
                "'reg. span' = time to register the N jobs back to back; each job's grid "
                "starts at its registration, so all N jobs fall due within that span of each "
                "second.",
                "CPU = CPU time of every thread except the (sleeping) main thread, per wall "
                "second: the scheduler's threads and the callbacks they run.",
                f"'other procs' = CPU used by other processes on the machine during the "
                f"window; (!) above {NOISY:g} marks a run that may have been disturbed.",
                "'probe' = lateness of a separate tiny process sleeping to a 5 ms grid during "
                "the same window: the machine's own wake-up jitter and stalls, felt by a "
                "process that shares nothing with the one measured. A p99 target that fails "
                "while the probe's own p99 was above it is marked '(machine stalled)'.",
                f"schedule's loop sleeps {SCHEDULE_SLEEP * 1e3:g} ms between run_pending() "
                "calls; its lateness is against its own next_run (it has no fixed grid: "
                "its drift shows as missing runs)."])

    # Against the floor.
    def median(rs, key):
        return sorted(r[key] for r in rs)[len(rs) // 2]

    def p99s(rs):
        return " ".join(f"{r['p99'] * 1e3:.2f}" for r in rs)

    rows = []
    for n in floor_sizes:
        if n == scale_n:
            sides = ([scale], [scale_floor]) if scale and scale_floor else None
        else:
            sides = ([a for a, _ in pairs[n]], [b for _, b in pairs[n]]) if pairs[n] else None
        if sides is None:
            rows.append([f"{n:,}", "failed"] + [""] * 10)
            continue
        ours, theirs = sides
        r_p99, f_p99 = median(ours, "p99"), median(theirs, "p99")
        ratio = r_p99 / f_p99 if f_p99 > 0 else float("inf")
        target = target_cell(ratio <= FLOOR_P99_RATIO_TARGET,
                             f"{ratio:.2f}× (≤{FLOOR_P99_RATIO_TARGET:g}×)") if n != scale_n \
            else f"{ratio:.2f}×"
        done_ours = min(r["runs"] / r["ideal"] for r in ours)
        done_theirs = min(r["runs"] / r["ideal"] for r in theirs)
        rows.append([f"{n:,}", str(len(ours)), f"{100 * done_ours:.2f}%",
                     fmt_t(median(ours, "p50")), fmt_t(r_p99), p99s(ours),
                     f"{100 * done_theirs:.2f}%", fmt_t(median(theirs, "p50")), fmt_t(f_p99),
                     p99s(theirs),
                     f"{median(ours, 'cpu_us_per_run'):.1f} / "
                     f"{median(theirs, 'cpu_us_per_run'):.1f}", target])
    report.add("Firing against the floor (N no-op jobs every 1 s, main thread sleeping)",
               ["N", "windows", "vexmora done", "p50 late", "p99 late", "p99 per window, ms",
                "floor done", "floor p50", "floor p99", "floor p99 per window, ms",
                "CPU µs/run vexmora / floor", "p99 vexmora over floor"], rows,
               ["The floor is a minimal native timer (bench/floor.cc) in a process of its own: "
                "one thread sleeps until each job's grid instant, takes the interpreter lock "
                "and calls every callback due by then; no job table, no queue, no hand-over. "
                "Its jobs' first instants are spread evenly over vexmora's 'reg. span' of the "
                "same N, as vexmora's are over the time their registration took.",
                f"At {', '.join(f'{n:,}' for n in floor_sizes[:-1])} jobs, vexmora and the "
                f"floor run in turns, {pair_window:g} s windows each (the floor with the span "
                "of the vexmora window before it); p50, p99 and CPU are the medians over the "
                "windows, 'done' the least, and the target compares the median p99s. A "
                "single window's p99 often is the machine's worst stall in it, on either "
                "side.",
                "The largest N is one window each: vexmora's is the scale table's run."])

    # Main thread CPU-bound.
    rows = []
    for n in sizes:
        for lib in LIBS:
            r = get(lib, n, "cpu")
            if r is None:
                rows.append([f"{n:,}", LABEL[lib], "failed"] + [""] * 11)
                continue
            done = r["runs"] / r["ideal"]
            t_done = t_p99 = ""
            if lib == "vexmora" and n in DONE_CPU_TARGET:
                t_done = target_cell(done >= DONE_CPU_TARGET[n],
                                     f"≥{DONE_CPU_TARGET[n] * 100:g}%")
            if lib == "vexmora" and n in P99_CPU_TARGET:
                t_p99 = p99_target_cell(r, P99_CPU_TARGET[n])
            slow = 1.0 - r["iters_per_s"] / r["alone_iters_per_s"]
            rows.append([f"{n:,}", LABEL[lib], f"{r['runs']:,}", done_pct(r), fmt_t(r["p50"]),
                         fmt_t(r["p99"]), fmt_t(r["max"]), f"{r['iters_per_s'] / 1e6:.2f}",
                         f"{r['alone_iters_per_s'] / 1e6:.2f}", f"{slow * 100:.1f}%",
                         f"{r['sched_cpu_per_wall']:.3f}", noise(r), probe_cell(r), t_done,
                         t_p99])
    report.add("Firing, main thread running a CPU-bound pure-Python loop",
               ["N", "library", "runs", "done", "p50 late", "p99 late", "max late",
                "loop M it/s", "alone M it/s", "loop slowdown", "sched. CPU s/wall s",
                "other procs", "probe p99 / max", "target done", "target p99"], rows,
               ["'alone' = the same loop in the same process for "
                f"{PRESPIN:g} s just before the scheduler was started (jobs registered, "
                "nothing running); 'loop slowdown' = 1 - loop/alone. In a fresh process "
                f"without any scheduler the loop ran at {base['iters_per_s'] / 1e6:.2f} M it/s.",
                "'sched. CPU' = CPU of all threads but the main one, per wall second."])

    # Idle.
    rows = []
    for label, r in [(LABEL[lib], idle[lib]) for lib in LIBS] + [("vexmora, no jobs",
                                                                    idle_empty)]:
        if r is None:
            rows.append([label, "failed", "", "", ""])
            continue
        t = (target_cell(r["sched_cpu_per_wall"] <= IDLE_CPU_TARGET, f"≤{IDLE_CPU_TARGET:g}")
             if label == "vexmora" else "")
        rows.append([label, f"{r['n']:,}", f"{r['sched_cpu_per_wall']:.2e}",
                     f"{r['sched_switches_per_s']:.1f}", noise(r), t])
    report.add(f"Idle: jobs registered, none due within the hour ({window:g} s)",
               ["library", "jobs", "CPU s per wall s", "thread wake-ups/s", "other procs",
                "target"], rows,
               ["Jobs every 1 h; the main thread sleeps in one call; CPU of the other threads "
                "(from the kernel's per-thread run time), measured after 1 s of settling.",
                f"schedule's figure is its run_pending() loop with a {SCHEDULE_SLEEP * 1e3:g} "
                "ms sleep, which checks every job on each call.",
                "'vexmora, no jobs' shows what the loop's periodic wake-ups cost by themselves."])

    # Throughput.
    rows = []
    tp = [(lib, n, get(lib, n, "sleep")) for n in sizes[-1:] for lib in LIBS]
    tp.append(("vexmora", scale_n, scale))
    for lib, n, r in tp:
        if r is None:
            continue
        achieved = r["runs"] / r["wall"]
        rows.append([LABEL[lib], f"{n:,}", f"{n:,}", f"{achieved:,.0f}",
                     f"{100 * achieved / n:.1f}%", f"{r['cpu_us_per_run']:.1f}",
                     f"{1e6 / r['cpu_us_per_run']:,.0f}" if r["cpu_us_per_run"] else "-",
                     f"{r['sched_cpu_per_wall']:.3f}"])
    report.add("No-op dispatch throughput (main thread sleeping)",
               ["library", "jobs", "offered runs/s", "achieved runs/s", "of offered",
                "CPU µs/run", "runs per CPU s", "CPU s/wall s"], rows,
               ["N jobs every 1 s offer N runs/s. A library that keeps up shows ~100% (its "
                "ceiling is higher); one that falls short shows its sustained ceiling here.",
                "'CPU µs/run' = CPU of the scheduler's threads per executed run (dispatch, "
                "hand-over, call): the cost that sets the ceiling. 'runs per CPU s' is its "
                "inverse, the rate one fully busy core would sustain if nothing else limited "
                "it (the GIL serialises the calls themselves)."])

    # Scale.
    rows = []
    if scale:
        done = scale["runs"] / scale["ideal"]
        rows.append([f"{scale_n:,}", f"{scale['runs']:,}", f"{scale['ideal']:,.0f}",
                     f"{done * 100:.2f}%", fmt_t(scale["p50"]), fmt_t(scale["p99"]),
                     fmt_t(scale["max"]), f"{scale['sched_cpu_per_wall']:.3f}",
                     f"{scale.get('coalesced', 0):,}", fmt_t(scale["register_s"]), noise(scale),
                     probe_cell(scale),
                     target_cell(done >= SCALE_DONE_TARGET, f"≥{SCALE_DONE_TARGET * 100:g}%"),
                     p99_target_cell(scale, SCALE_P99_TARGET)])
    report.add(f"Scale: vexmora alone, {scale_n:,} jobs every 1 s, main thread sleeping",
               ["N", "runs", "ideal", "done", "p50 late", "p99 late", "max late",
                "CPU s/wall s", "coalesced", "reg. span", "other procs", "probe p99 / max",
                "target done", "target p99"], rows,
               ["'coalesced' = ticks skipped because the job's previous run had not finished "
                "(whole run, warm-up included)."])

    # Diagnostics: the same jobs with their due times spread out, and where vexmora's CPU goes.
    rows = []
    for (lib, n), r in staggered.items():
        if r is None:
            continue
        rows.append([f"{n:,}", LABEL[lib], done_pct(r), fmt_t(r["p50"]), fmt_t(r["p99"]),
                     fmt_t(r["max"]), f"{r['sched_cpu_per_wall']:.4f}",
                     f"{r['cpu_us_per_run']:.1f}", noise(r), probe_cell(r)])
    report.add("Diagnostic: registrations paced evenly over 1 s (due times spread out), "
               "main thread sleeping",
               ["N", "library", "done", "p50 late", "p99 late", "max late", "CPU s/wall s",
                "CPU µs/run", "other procs", "probe p99 / max"], rows,
               ["Same as the first table except that job i is registered at i/N s, so runs "
                "fall due one at a time instead of in a burst: this separates the cost of "
                "draining a burst from the accuracy of a single wake-up.",
                "The floor rows: the floor (see above) with its jobs' instants spread evenly "
                "over the second, one wake-up of its one thread per run."])
    rows = []
    diag = [(f"N={n:,} sleeping", get("vexmora", n, "sleep")) for n in sizes]
    diag += [(f"N={n:,} CPU-bound main", get("vexmora", n, "cpu")) for n in sizes]
    diag += [(f"N={n:,} staggered", staggered.get(("vexmora", n))) for n in stagger_sizes]
    diag.append((f"N={scale_n:,} sleeping", scale))
    for label, r in diag:
        if r is None or not r.get("runs"):
            continue
        loop = r["threads"].get("vexmora", {"cpu_s": 0.0, "switches": 0})
        work = r["threads"].get("vexmora-worker", {"cpu_s": 0.0, "switches": 0})
        k = r["runs"]
        rows.append([label, f"{loop['cpu_s'] / k * 1e6:.2f}", f"{work['cpu_s'] / k * 1e6:.2f}",
                     f"{loop['switches'] / k:.3f}", f"{work['switches'] / k:.3f}",
                     f"{r['threads'].get('main', {}).get('switches', 0) / r['wall']:.0f}"])
    report.add("Diagnostic: vexmora's threads per executed run",
               ["scenario", "loop CPU µs", "workers CPU µs", "loop switches",
                "worker switches", "main thread switches/s"], rows,
               ["Per-thread run time and context switches (voluntary + involuntary) from the "
                "kernel, over the window, divided by the runs counted. Worker CPU includes "
                "the callbacks' own Python work (about a microsecond each)."])

    report.write()
    with open(os.path.join(bl.OUT_DIR, "firing.json"), "w") as f:
        json.dump(res, f)
    try:
        path = plot(runs, scale, sizes, scale_n)
        print(f"(lateness plot written to {os.path.relpath(path)})")
    except Exception as e:  # a missing plot must not hide the tables
        print(f"(no plot: {e!r})")
    print(f"(firing benchmark took {time.monotonic() - t_start:.0f} s)")
    return 0


def plot(runs, scale, sizes, scale_n) -> str:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    colors = {"vexmora": "#1f77b4", "apscheduler": "#d62728", "schedule": "#2ca02c"}
    modes = (("sleep", "main thread sleeping"), ("cpu", "main thread CPU-bound"))
    fig, axes = plt.subplots(len(modes), len(sizes), figsize=(5.2 * len(sizes), 8.5),
                             sharex=True, sharey=True, squeeze=False)
    floor = 1e-5
    for row, (mode, mode_label) in enumerate(modes):
        for col, n in enumerate(sizes):
            ax = axes[row][col]
            for lib in LIBS:
                r = runs.get((lib, n, mode))
                if not r or not r["curve"]:
                    continue
                xs = [max(floor, x) for x in r["curve"]]
                ys = [(i + 1) / len(xs) * (r["runs"] / r["ideal"]) for i in range(len(xs))]
                ax.step(xs, ys, where="post", color=colors[lib], lw=1.8,
                        label=f"{LABEL[lib]} (p99 {bl.fmt_time(r['p99'])})")
            if mode == "sleep" and n == sizes[-1] and scale and scale["curve"]:
                xs = [max(floor, x) for x in scale["curve"]]
                ys = [(i + 1) / len(xs) * (scale["runs"] / scale["ideal"])
                      for i in range(len(xs))]
                ax.step(xs, ys, where="post", color=colors["vexmora"], lw=1.5, ls="--",
                        label=f"vexmora N={scale_n:,} (p99 {bl.fmt_time(scale['p99'])})")
            target = (P99_SLEEP_TARGET if mode == "sleep" else P99_CPU_TARGET).get(n)
            if target:
                ax.axvline(target, color=colors["vexmora"], ls=":", lw=1.2)
                ax.text(target * 1.1, 0.03, f"vexmora p99 target {bl.fmt_time(target)}",
                        rotation=90, fontsize=7, color=colors["vexmora"], va="bottom")
            ax.set_xscale("log")
            ax.set_xlim(floor, 2.0)
            ax.xaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, numticks=10))
            ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(
                lambda v, _: bl.fmt_time(v).replace(".0 ", " ")))
            ax.set_ylim(0, 1.02)
            ax.grid(True, which="major", alpha=0.4)
            ax.grid(True, which="minor", alpha=0.12)
            ax.set_title(f"N = {n:,} jobs every 1 s, {mode_label}", fontsize=10)
            ax.legend(loc="upper left", fontsize=8)
            if row == len(modes) - 1:
                ax.set_xlabel("lateness (log scale)")
            if col == 0:
                ax.set_ylabel("fraction of ideal runs done with lateness ≤ x")
    fig.suptitle("Firing lateness, cumulative (a curve ending below 1.0 = runs missing); "
                 "left and up is better", fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.96))
    os.makedirs(bl.OUT_DIR, exist_ok=True)
    path = os.path.join(bl.OUT_DIR, "lateness.png")
    fig.savefig(path, dpi=110)
    return path


if __name__ == "__main__":
    if not bl.child_main(child):
        sys.exit(main(sys.argv[1:]))
