"""Instructions per run, counted by valgrind's callgrind: repeatable on a noisy machine.

Each scenario registers 1,000 jobs with a no-op callback (`def job(): pass`) on a scheduler
with two workers in background mode, and runs in two fresh processes under callgrind: one
until the jobs have run K1 ticks, one until K2 ticks (every job once per tick). Both pay the
same start-up, registration and shutdown, so the difference of their instruction counts
divided by the difference of their runs is the cost of one run. It is split by thread: the
loop thread and the worker threads (those that call into Python). The main thread counts the
runs from the scheduler's listing a few times a second, which costs only it.

Scenarios:
  callback alone    the callback called from C (itertools), no scheduler: the part of every
                    run's count that is the Python call itself
  vexmora every     Scheduler.every("1s", fn)
  vexmora cron      Scheduler.cron("* * * * *", fn)             (ticks are a minute apart)
  plus every        vexmora_plus every(1, fn, first_run=<one datetime for all>)
  plus every+listen the same every 5 s, with a listener taking every event (its cost)
  plus cron tz      vexmora_plus cron("* * * * *", fn, tz="America/New_York")

The figures are compared with bench/instr_baseline.json, the counts of the commit named in
it. Run: `make bench-instr` (or `python bench/bench_instr.py [--no-cron] [scenario ...]`).
"""
from __future__ import annotations

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

JOBS = 1_000
HERE = Path(__file__).resolve().parent

CHILD = textwrap.dedent(
    """
    import collections, itertools, sys, time
    kind, ticks = sys.argv[1], int(sys.argv[2])
    target = JOBS * ticks

    def job():
        pass

    if kind == "callback alone":
        collections.deque(itertools.starmap(job, itertools.repeat((), target)), maxlen=0)
        print(target)
        sys.exit(0)
    if "cron" in kind:
        # Registered early in a minute, so that the first tick finds every job registered
        # (registering under callgrind takes seconds).
        import time
        while not 1 <= time.time() % 60 <= 30:
            time.sleep(0.2)
    if kind.startswith("vexmora "):
        import vexmora
        s = vexmora.Scheduler(max_workers=2)
        for _ in range(JOBS):
            if kind == "vexmora every":
                s.every("1s", job)
            else:
                s.cron("* * * * *", job)
        s.start_background()
        runs = lambda: sum(info["run_count"] for info in s.list_jobs())
    else:
        from datetime import datetime, timedelta, timezone
        import vexmora_plus
        s = vexmora_plus.Scheduler(max_workers=2)
        period = 1
        if kind == "plus every+listen":
            s.add_listener(lambda event: None)
            # Under callgrind a tick of these runs takes longer than a second; a tick that
            # came while the last one's runs went on would be coalesced, not run.
            period = 5
        # One first run for all, as vexmora's registrations (a few ms for all) nearly have,
        # far enough ahead that registering under callgrind (seconds) ends before it.
        first = datetime.now(timezone.utc) + timedelta(seconds=5)
        for _ in range(JOBS):
            if kind == "plus cron tz":
                s.cron("* * * * *", job, tz="America/New_York")
            else:
                s.every(period, job, first_run=first)
        s.start()
        runs = lambda: sum(j.info().run_count for j in s.jobs())
    # Each tick's runs end well before the next tick: the count stops at a whole tick.
    while runs() < target:
        time.sleep(0.25)
    s.shutdown()
    print(runs())
    """
).replace("JOBS", str(JOBS))

SCENARIOS = {
    # name: (ticks of the short run, ticks of the long run)
    "callback alone": (1, 3),
    "vexmora every": (1, 3),
    "vexmora cron": (1, 2),
    "plus every": (1, 3),
    "plus every+listen": (1, 3),
    "plus cron tz": (1, 2),
}


def thread_costs(out_dir: str, prefix: str) -> dict[str, int]:
    """Instructions per role ("main", "loop", "workers") of one callgrind run."""
    costs = {"main": 0, "loop": 0, "workers": 0}
    for path in sorted(glob.glob(os.path.join(out_dir, prefix + ".*-*"))):
        text = Path(path).read_text(errors="replace")
        found = re.search(r"^summary:\s+(\d+)", text, re.MULTILINE)
        if found is None:
            continue
        instructions = int(found.group(1))
        thread = int(path.rsplit("-", 1)[1])
        if thread == 1:
            role = "main"
        elif "PyEval_RestoreThread" in text or "PyGILState_Ensure" in text:
            role = "workers"  # only workers take the interpreter lock
        else:
            role = "loop"
        costs[role] += instructions
    return costs


def count(kind: str, ticks: int, out_dir: str) -> dict[str, int]:
    """Instructions per role of one process, and its runs ("runs")."""
    prefix = f"{kind.replace(' ', '_').replace('+', '_')}_{ticks}"
    out_dir = tempfile.mkdtemp(prefix=prefix, dir=out_dir)  # one folder per process
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--separate-threads=yes",
         f"--callgrind-out-file={out_dir}/{prefix}.%p", sys.executable, "-c", CHILD, kind,
         str(ticks)],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    # The runs counted after shutdown: a tick may have begun before it (vexmora's jobs are
    # due over the time their registration took), and its runs are counted too.
    return {**thread_costs(out_dir, prefix), "runs": int(done.stdout.split()[-1])}


def measure(kind: str, out_dir: str) -> dict[str, float]:
    short, long = SCENARIOS[kind]
    # The two processes run side by side: a cron scenario waits for minutes either way.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        few, many = pool.map(lambda ticks: count(kind, ticks, out_dir), (short, long))
    runs = many["runs"] - few["runs"]
    loop = (many["loop"] - few["loop"]) / runs
    workers = (many["workers"] - few["workers"]) / runs
    if kind == "callback alone":  # called from a loop in the main thread: the floor
        workers = (many["main"] - few["main"]) / runs
    return {"loop": loop, "workers": workers, "total": loop + workers}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenarios", nargs="*", help=f"some of: {', '.join(SCENARIOS)}")
    parser.add_argument("--no-cron", action="store_true", help="skip the cron scenarios "
                        "(they wait for whole minutes)")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()
    unknown = [kind for kind in options.scenarios if kind not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario(s) {unknown}; choose from {list(SCENARIOS)}")
    if shutil.which("valgrind") is None:
        print("bench-instr: valgrind is missing (make system installs it)", file=sys.stderr)
        return 2
    chosen = options.scenarios or [kind for kind in SCENARIOS
                                   if not (options.no_cron and "cron" in kind)]
    baseline_file = HERE / "instr_baseline.json"
    baseline = json.loads(baseline_file.read_text()) if baseline_file.exists() else {}
    before = baseline.get("figures", {})
    print(f"Instructions per run (callgrind), {JOBS:,} jobs, 2 workers, Python "
          f"{sys.version.split()[0]}")
    if baseline:
        print(f"before: {baseline['commit']} ({baseline['note']})")
    header = f"{'scenario':<20}{'loop':>8}{'workers':>9}{'total':>8}   {'before':>8}{'change':>9}"
    print(header)
    results = {}

    def show(kind: str, figures: dict[str, float]) -> None:
        results[kind] = figures
        old = before.get(kind, {}).get("total")
        change = f"{figures['total'] / old - 1:+.0%}" if old else ""
        print(f"{kind:<20}{figures['loop']:>8.0f}{figures['workers']:>9.0f}"
              f"{figures['total']:>8.0f}   {old if old else '':>8}{change:>9}", flush=True)

    with tempfile.TemporaryDirectory(prefix="bench-instr-") as out_dir:
        for kind in [kind for kind in chosen if "cron" not in kind]:
            show(kind, measure(kind, out_dir))
        # The cron scenarios mostly wait for whole minutes: they wait together.
        crons = [kind for kind in chosen if "cron" in kind]
        with concurrent.futures.ThreadPoolExecutor(max(1, len(crons))) as pool:
            for kind, figures in zip(crons, pool.map(lambda k: measure(k, out_dir), crons)):
                show(kind, figures)
    if options.json:
        Path(options.json).write_text(json.dumps(results, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
