"""CPU per run of a plain job through vexmora_plus, against the same job through vexmora.

1,000 no-op jobs every second, each configuration in a fresh process: register, start, wait
2 s, then count the runs and the process's CPU time (every thread) over an 8 s window. The
figure is CPU time per run, the median of three processes per configuration:

- vexmora: `every("1s", fn)`;
- vexmora_plus: `every(1, fn, first_run=<one datetime for all>)`, no listener;
- vexmora_plus + listener: the same with one listener that takes every event and does nothing.

The same three are then counted in instructions per run under callgrind (bench_instr.py),
which repeat where CPU time does not. Target: vexmora_plus within 10% of vexmora in
instructions. The listener's row shows what listening costs.
Run: `make bench-plus` (or as part of `make bench-python`).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap

import bench_instr

JOBS = 1_000
WARMUP_S = 2.0
WINDOW_S = 8.0
REPEATS = 3

CHILD = textwrap.dedent(
    """
    import json, sys, time
    kind, jobs, warmup, window = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    runs = [0]

    def job():
        runs[0] += 1

    if kind == "vexmora":
        import vexmora
        s = vexmora.Scheduler(max_workers=4)
        for _ in range(jobs):
            s.every("1s", job)
        s.start_background()
    else:
        import vexmora_plus
        s = vexmora_plus.Scheduler(max_workers=4)
        from datetime import datetime, timedelta, timezone
        if kind == "plus+listener":
            s.add_listener(lambda event: None)
        # One first run for all: registering through the typed layer takes longer per job,
        # and due times spread over that span would wake the loop more often, which is not
        # the per-run cost this measures (vexmora registers 1,000 jobs within ~2 ms).
        first = datetime.now(timezone.utc) + timedelta(seconds=1)
        for _ in range(jobs):
            s.every(1, job, first_run=first)
        s.start()
    time.sleep(warmup)
    cpu0, runs0 = time.process_time(), runs[0]
    time.sleep(window)
    cpu1, runs1 = time.process_time(), runs[0]
    s.shutdown()
    print(json.dumps({"cpu": cpu1 - cpu0, "runs": runs1 - runs0}))
    """
)


def measure(kind: str) -> float:
    """Median CPU microseconds per run over REPEATS fresh processes."""
    per_run = []
    for _ in range(REPEATS):
        out = subprocess.run(
            [sys.executable, "-c", CHILD, kind, str(JOBS), str(WARMUP_S), str(WINDOW_S)],
            capture_output=True, text=True, timeout=120, check=True,
        )
        result = json.loads(out.stdout.strip().splitlines()[-1])
        per_run.append(result["cpu"] / max(1, result["runs"]) * 1e6)
    return statistics.median(per_run)


def main() -> int:
    rows = {kind: measure(kind) for kind in ("vexmora", "plus", "plus+listener")}
    base = rows["vexmora"]
    print(f"CPU per run, {JOBS:,} jobs every 1 s, median of {REPEATS} processes"
          f" ({os.cpu_count()} cores)")
    print(f"{'configuration':<26}{'µs/run':>10}{'vs vexmora':>12}")
    for kind, micros in rows.items():
        print(f"{kind:<26}{micros:>10.2f}{micros / base:>11.2f}x")
    print(f"a listener adds {rows['plus+listener'] - rows['plus']:.2f} µs per run")
    # CPU time on a shared 2-core machine moves by tens of percent from run to run; the
    # target is judged on instruction counts, which repeat.
    if shutil.which("valgrind") is None:
        print("valgrind missing: no instruction counts, no verdict")
        return 0
    with tempfile.TemporaryDirectory(prefix="bench-plus-") as out_dir:
        counts = {kind: bench_instr.measure(kind, out_dir)["total"]
                  for kind in ("vexmora every", "plus every", "plus every+listen")}
    print("Instructions per run (callgrind, loop + workers, 2 workers)")
    for kind, total in counts.items():
        print(f"{kind:<26}{total:>10.0f}{total / counts['vexmora every']:>11.2f}x")
    ok = counts["plus every"] <= counts["vexmora every"] * 1.10
    print(f"vexmora_plus within 10% of vexmora: {'PASS' if ok else 'FAIL'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
