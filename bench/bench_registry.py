"""Registration cost, memory per job and list_jobs() cost: vexmora vs APScheduler vs schedule.

Run with the bench virtual environment (``make bench`` does all of it):

    bench/.venv/bin/python bench/bench_registry.py [--quick]

``--quick`` does one repetition and a tenth of the jobs for memory (a smoke test).

Every measurement runs in a fresh child process. APScheduler's BackgroundScheduler is
*started paused* (``start(paused=True)``), so ``add_job`` really inserts into the job store
and computes the next fire time, but no job runs; the same calls on a scheduler that was never
started are measured too (they only append to a pending list), and the targets are checked
against whichever of the two is cheaper.
"""

from __future__ import annotations

import gc
import json
import os
import sys
import time

import benchlib as bl

N_REGISTER = 10_000      # jobs per registration measurement
N_MEMORY = 100_000       # jobs per memory measurement
N_LIST = 10_000          # jobs in the table for list_jobs()
N_SCALE = 1_000_000      # vexmora alone: registering and listing this many jobs
SCALE_REGISTER_TARGET = 1.0   # seconds for N_SCALE registrations
SCALE_LIST_TARGET = 1.0       # seconds for one list_jobs() of N_SCALE jobs
LIST_TARGET = 4e-3            # seconds for one list_jobs() of N_LIST jobs
MEM_TARGET_BYTES = 256        # bytes per interval job
CRON_EXPRS = ("*/5 * * * *", "0 9 * * 1-5")
REG_TARGET_SPEEDUP = 10.0  # vexmora registration at least this many times faster
MEM_TARGET_RATIO = 0.5     # vexmora bytes per job at most this fraction of APScheduler's


def noop():
    pass


# ---- the libraries, as black boxes -----------------------------------------------------


class Lib:
    """Creates a scheduler and registers jobs the way a user of that library would."""

    def __init__(self, name: str, variant: str = ""):
        self.name, self.variant = name, variant
        if name == "apscheduler":
            bl.quiet_peer_logging()
            from apscheduler.schedulers.background import BackgroundScheduler
            from apscheduler.executors.pool import ThreadPoolExecutor
            from apscheduler.triggers.cron import CronTrigger
            self._cls, self._pool, self._cron = BackgroundScheduler, ThreadPoolExecutor, CronTrigger
        elif name == "schedule":
            import schedule
            self._mod = schedule
        else:
            import vexmora
            self._mod = vexmora

    def new(self):
        if self.name == "apscheduler":
            s = self._cls(executors={"default": self._pool(4)})
            if self.variant != "not-started":
                s.start(paused=True)
            return s
        if self.name == "schedule":
            return self._mod.Scheduler()
        return self._mod.Scheduler(max_workers=4)

    def close(self, s):
        if self.name == "apscheduler" and s.running:
            s.shutdown(wait=False)
        elif self.name == "vexmora":
            s.shutdown()

    def register(self, s, kind: str, n: int, fn=noop):
        """Registers n jobs of `kind` ('interval' or a cron expression); returns seconds taken."""
        if self.name == "vexmora":
            if kind == "interval":
                every = s.every
                t0 = time.perf_counter()
                for _ in range(n):
                    every("5s", fn)
            else:
                cron = s.cron
                t0 = time.perf_counter()
                for _ in range(n):
                    cron(kind, fn)
        elif self.name == "apscheduler":
            add = s.add_job
            if kind == "interval":
                t0 = time.perf_counter()
                for _ in range(n):
                    add(fn, "interval", seconds=5)
            else:
                from_crontab = self._cron.from_crontab
                t0 = time.perf_counter()
                for _ in range(n):
                    add(fn, from_crontab(kind))
        else:
            if kind != "interval":
                raise ValueError("schedule has no cron expressions")
            every = s.every
            t0 = time.perf_counter()
            for _ in range(n):
                every(5).seconds.do(fn)
        return time.perf_counter() - t0

    def listing(self, s):
        if self.name == "vexmora":
            return s.list_jobs()
        return s.get_jobs()


# ---- children --------------------------------------------------------------------------


def child(p: dict) -> dict:
    lib = Lib(p["lib"], p.get("variant", ""))
    what = p["what"]
    if what == "register":
        times = []
        for _ in range(p["reps"]):
            s = lib.new()
            times.append(lib.register(s, p["kind"], p["n"]))
            lib.close(s)
            del s
            gc.collect()
        return {"per_job": [t / p["n"] for t in times]}
    if what == "memory":
        s = lib.new()
        lib.register(s, p["kind"], 100)  # warm up code paths and caches outside the count
        gc.collect()
        before = bl.rss_bytes()
        took = lib.register(s, p["kind"], p["n"])
        gc.collect()
        after = bl.rss_bytes()
        result = {"rss_before": before, "rss_after": after,
                  "per_job": (after - before) / p["n"], "register_s": took}
        sys.stdout.write(bl.RESULT_PREFIX + json.dumps(result) + "\n")
        sys.stdout.flush()
        os._exit(0)  # `s` stays alive up to here; skip tearing down 100,000 jobs
    if what == "scale":
        # As a user has it: the collector on, a fresh process, one shared callback.
        s = lib.new()
        took = lib.register(s, "interval", p["n"])
        t0 = time.perf_counter()
        jobs = lib.listing(s)
        listed = time.perf_counter() - t0
        result = {"register_s": took, "list_s": listed, "count": len(jobs),
                  "gc_enabled": gc.isenabled()}
        sys.stdout.write(bl.RESULT_PREFIX + json.dumps(result) + "\n")
        sys.stdout.flush()
        os._exit(0)  # skip tearing down a million jobs and dictionaries
    if what == "list":
        s = lib.new()
        lib.register(s, "interval", p["n"])
        times, count = [], 0
        for _ in range(p["reps"]):
            t0 = time.perf_counter()
            jobs = lib.listing(s)
            times.append(time.perf_counter() - t0)
            count = len(jobs)
            del jobs
        lib.close(s)
        return {"times": times, "count": count}
    raise ValueError(what)


# ---- parent ----------------------------------------------------------------------------

LABEL = {
    ("vexmora", ""): "vexmora",
    ("apscheduler", ""): "APScheduler (started paused)",
    ("apscheduler", "not-started"): "APScheduler (not started)",
    ("schedule", ""): "schedule",
}


def target_text(ok: bool, text: str) -> str:
    return f"{text}: {bl.verdict(ok)}"


def main(argv) -> int:
    quick = "--quick" in argv
    reps = 1 if quick else 5
    n_mem = N_MEMORY // 10 if quick else N_MEMORY
    report = bl.Report("registry", "Registration, memory and list_jobs()")
    vers = bl.versions()
    print(f"{bl.machine_line()}\nversions: {vers}\n", flush=True)
    report.parts.insert(3, f"versions: {vers}\n")
    results = {"versions": vers}

    # Registration cost.
    rows, reg = [], {}
    kinds = [("interval", "every 5s")] + [(e, f"cron '{e}'") for e in CRON_EXPRS]
    for kind, kind_label in kinds:
        per = {}
        for lib, variant in (("vexmora", ""), ("apscheduler", ""), ("apscheduler", "not-started"),
                             ("schedule", "")):
            if lib == "schedule" and kind != "interval":
                continue
            r = bl.run_child("bench_registry.py", {"what": "register", "lib": lib,
                             "variant": variant, "kind": kind, "n": N_REGISTER, "reps": reps},
                             timeout=180)
            # Best of the repetitions: a 10,000-job loop takes milliseconds, and on a shared
            # machine a single preemption would otherwise decide the figure.
            per[(lib, variant)] = (min(r["per_job"]), bl.median(r["per_job"]))
        aps = min(per[("apscheduler", "")][0], per[("apscheduler", "not-started")][0])
        for key, (t, t_med) in per.items():
            speedup = aps / t
            target = (f"≥{REG_TARGET_SPEEDUP:g}×: {bl.verdict(speedup >= REG_TARGET_SPEEDUP)}"
                      if key[0] == "vexmora" else "")
            rows.append([kind_label, LABEL[key], bl.fmt_time(t), bl.fmt_time(t_med),
                         bl.fmt_time(t * N_REGISTER), f"{speedup:.2f}×", target])
        reg[kind] = {f"{k[0]}{'/' + k[1] if k[1] else ''}": v for k, v in per.items()}
    results["register_per_job_s"] = reg
    report.add(f"Registration cost ({N_REGISTER:,} jobs in a tight loop, {reps} runs each)",
               ["schedule", "library", "per job (best)", "per job (median)",
                f"{N_REGISTER:,} jobs (best)", "speed vs APScheduler", "target"], rows,
               ["'speed vs APScheduler' = the cheaper of APScheduler's two set-ups / this row, "
                "best runs compared; higher is better.",
                "APScheduler: add_job(fn, 'interval', seconds=5) and "
                "add_job(fn, CronTrigger.from_crontab(expr)); schedule: every(5).seconds.do(fn)."])

    # Memory per job.
    rows, mem = [], {}
    for kind, kind_label in (("interval", "every 5s"), (CRON_EXPRS[0], f"cron '{CRON_EXPRS[0]}'")):
        per = {}
        for lib in ("vexmora", "apscheduler", "schedule"):
            if lib == "schedule" and kind != "interval":
                continue
            r = bl.run_child("bench_registry.py", {"what": "memory", "lib": lib, "kind": kind,
                             "n": n_mem}, timeout=300)
            per[lib] = r
        aps = per["apscheduler"]["per_job"]
        for lib, r in per.items():
            ratio = r["per_job"] / aps
            target = (f"≤{MEM_TARGET_RATIO:g}× APS: {bl.verdict(ratio <= MEM_TARGET_RATIO)}"
                      if lib == "vexmora" else "")
            rows.append([kind_label, LABEL[(lib, "")].split(" (")[0], f"{r['per_job']:.0f} B",
                         bl.fmt_bytes(r["rss_after"] - r["rss_before"]), f"{ratio:.2f}×",
                         target])
        mem[kind] = {k: v["per_job"] for k, v in per.items()}
    results["memory_per_job_bytes"] = mem
    report.add(f"Memory per registered job (RSS growth over {n_mem:,} jobs, fresh process each)",
               ["schedule", "library", "per job", "RSS growth", "vs APScheduler", "target"], rows,
               ["One shared no-op callback for all jobs, so this is the scheduler's own cost "
                "per job; returned ids/Job objects are not kept by the caller.",
                "APScheduler started paused (jobs are in its MemoryJobStore)."])

    # list_jobs().
    rows, lst = [], {}
    for lib, call in (("vexmora", "list_jobs()"), ("apscheduler", "get_jobs()"),
                      ("schedule", "get_jobs()")):
        r = bl.run_child("bench_registry.py", {"what": "list", "lib": lib, "n": N_LIST,
                         "reps": 5}, timeout=120)
        t = bl.median(r["times"])
        lst[lib] = t
        rows.append([LABEL[(lib, "")], call, str(r["count"]), bl.fmt_time(t),
                     bl.fmt_time(t / max(1, r["count"]))])
    results["list_s"] = lst
    report.add(f"Listing {N_LIST:,} interval jobs (median of 5 calls)",
               ["library", "call", "jobs", "per call", "per job"], rows,
               ["vexmora builds a fresh sorted list of 16-key dicts (a copy taken under one "
                "lock); APScheduler and schedule return references to their existing job "
                "objects, so this is a reference point, not a like-for-like race.",
                f"Target for vexmora: ≤{LIST_TARGET * 1e3:g} ms: "
                + bl.verdict(lst["vexmora"] <= LIST_TARGET) + "."])

    # Scale: vexmora alone.
    n_scale = N_SCALE // 10 if quick else N_SCALE
    r = bl.run_child("bench_registry.py", {"what": "scale", "lib": "vexmora", "n": n_scale},
                     timeout=300)
    results["scale"] = r
    per_job = mem["interval"]["vexmora"]
    rows = [
        [f"register {n_scale:,} interval jobs", bl.fmt_time(r["register_s"]),
         target_text(r["register_s"] <= SCALE_REGISTER_TARGET, f"≤{SCALE_REGISTER_TARGET:g} s")],
        [f"list_jobs() of {n_scale:,} jobs, collector on", bl.fmt_time(r["list_s"]),
         target_text(r["list_s"] <= SCALE_LIST_TARGET, f"≤{SCALE_LIST_TARGET:g} s")],
        [f"list_jobs() of {N_LIST:,} jobs (above)", bl.fmt_time(lst["vexmora"]),
         target_text(lst["vexmora"] <= LIST_TARGET, f"≤{LIST_TARGET * 1e3:g} ms")],
        ["memory per interval job (above)", f"{per_job:.0f} B",
         target_text(per_job <= MEM_TARGET_BYTES, f"≤{MEM_TARGET_BYTES} B")],
    ]
    report.add(f"Scale: vexmora alone, {n_scale:,} jobs in a fresh process",
               ["what", "took", "target"], rows,
               ["One run: registration in a tight loop, then the first list_jobs() call, with "
                "the garbage collector enabled as users have it."])

    report.write()
    os.makedirs(bl.OUT_DIR, exist_ok=True)
    with open(os.path.join(bl.OUT_DIR, "registry.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    return 0


if __name__ == "__main__":
    if not bl.child_main(child):
        sys.exit(main(sys.argv[1:]))
