"""The stable ABI's cost: the module built against the limited API (as the wheels are) next to
the same source built against the running Python's full API, measured in one run.

Both are built from this checkout into build/bench-abi/ (the wheel's default, `cp310-abi3`,
and `-C wheel.py-api=`, which builds for this interpreter only) and each is measured:
  - instructions per run under callgrind, as `make bench-instr` counts them (vexmora every,
    plus every), the median of three measurements;
  - registration: nanoseconds per `every("1s", fn)` over 10,000 jobs, the median of
    several processes, the two builds taking turns;
  - listing: milliseconds per `list_jobs()` of those 10,000 jobs, the same way.
Run: `make bench-abi`. The wheels stay per-version if the stable ABI costs more than 5%.
"""
from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = ROOT / "build" / "bench-abi"
sys.path.insert(0, str(HERE))

import bench_instr  # noqa: E402  (beside this file)

BUILDS = {"stable ABI": "cp310", "full API": ""}
REPEATS = 7
LIMIT = 0.05

TIMING = textwrap.dedent(
    """
    import gc, time, vexmora
    def job():
        pass
    s = vexmora.Scheduler(max_workers=1)
    gc.collect()
    t0 = time.perf_counter_ns()
    for _ in range(10_000):
        s.every("1s", job)
    register = (time.perf_counter_ns() - t0) / 10_000
    listings = []
    for _ in range(5):
        t0 = time.perf_counter_ns()
        s.list_jobs()
        listings.append((time.perf_counter_ns() - t0) / 1e6)
    print(register, min(listings))
    """
)


def build(name: str, py_api: str) -> Path:
    target = OUT / name.replace(" ", "-")
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
         "--upgrade", "--target", str(target), "-C", f"wheel.py-api={py_api}",
         "-C", f"build-dir={OUT}/build-{target.name}", str(ROOT)],
        check=True)
    modules = sorted(p.name for p in target.glob("vexmora*.so"))
    print(f"{name:<12} {', '.join(modules)}", flush=True)
    return target


def with_path(target: Path) -> dict[str, str]:
    return {**os.environ, "PYTHONPATH": str(target)}


def main() -> int:
    OUT.mkdir(parents=True, exist_ok=True)
    targets = {name: build(name, api) for name, api in BUILDS.items()}
    print(f"Python {sys.version.split()[0]}; callgrind, 1,000 jobs, 2 workers; "
          f"registration and listing: 10,000 jobs, median of {REPEATS} processes")
    figures: dict[str, dict[str, float]] = {name: {} for name in BUILDS}
    with tempfile.TemporaryDirectory(prefix="bench-abi-") as out_dir:
        for name, target in targets.items():
            os.environ["PYTHONPATH"] = str(target)  # the callgrind children inherit it
            for kind in ("vexmora every", "plus every"):
                # Counts of one build differ by several percent from run to run (how the
                # runs fall into the workers' batches): the median of three.
                figures[name][kind] = statistics.median(
                    bench_instr.measure(kind, out_dir)["total"] for _ in range(3))
        os.environ.pop("PYTHONPATH")
    samples: dict[str, list[tuple[float, float]]] = {name: [] for name in BUILDS}
    for _ in range(REPEATS):
        for name, target in targets.items():  # taking turns: the machine's drift hits both
            done = subprocess.run([sys.executable, "-c", TIMING], env=with_path(target),
                                  check=True, capture_output=True, text=True, timeout=300)
            register, listing = map(float, done.stdout.split())
            samples[name].append((register, listing))
    for name in BUILDS:
        figures[name]["register ns/job"] = statistics.median(s[0] for s in samples[name])
        figures[name]["list 10k ms"] = statistics.median(s[1] for s in samples[name])
    rows = ["vexmora every", "plus every", "register ns/job", "list 10k ms"]
    print(f"{'figure':<18}{'full API':>10}{'stable ABI':>12}{'change':>9}")
    worst = 0.0
    for row in rows:
        full, stable = figures["full API"][row], figures["stable ABI"][row]
        change = stable / full - 1
        if row in ("vexmora every", "plus every"):
            worst = max(worst, change)
        print(f"{row:<18}{full:>10.1f}{stable:>12.1f}{change:>+9.1%}")
    verdict = "within" if worst <= LIMIT else "OVER"
    print(f"per-run instructions: stable ABI at most {worst:+.1%}, {verdict} the {LIMIT:.0%} "
          "limit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
