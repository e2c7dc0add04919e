"""Helpers shared by the comparative benchmarks: child processes, measurements, tables.

Every measurement that could be disturbed by an earlier one runs in a fresh child process
(``python <script> --child '<json>'``); the child prints one ``RESULT <json>`` line that the
parent collects. Every child has a timeout.
"""

from __future__ import annotations

import json
import logging
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.join(HERE, "out")
RESULT_PREFIX = "RESULT "

# ---- child processes -------------------------------------------------------------------


class ChildFailed(RuntimeError):
    pass


def run_child(script: str, params: dict, timeout: float) -> dict:
    """Runs ``script --child params`` in a fresh interpreter and returns its result dict."""
    cmd = [sys.executable, os.path.join(HERE, script), "--child", json.dumps(params)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=HERE)
    except subprocess.TimeoutExpired as e:
        raise ChildFailed(f"{script} {params}: timed out after {timeout:.0f}s") from e
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith(RESULT_PREFIX):
            return json.loads(line[len(RESULT_PREFIX):])
    tail = "\n".join(proc.stderr.strip().splitlines()[-15:])
    raise ChildFailed(f"{script} {params}: exit {proc.returncode}, no result\n{tail}")


def child_main(handler) -> bool:
    """If this process is a child, runs ``handler(params)``, prints the result and returns True."""
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        params = json.loads(sys.argv[2])
        result = handler(params)
        sys.stdout.write(RESULT_PREFIX + json.dumps(result) + "\n")
        sys.stdout.flush()
        return True
    return False


def quiet_peer_logging() -> None:
    """APScheduler logs every missed or skipped run at WARNING through logging's last-resort
    handler (stderr); that output would only slow the process it measures."""
    logging.getLogger("apscheduler").setLevel(logging.CRITICAL)
    logging.getLogger("schedule").setLevel(logging.CRITICAL)


# ---- measurements ----------------------------------------------------------------------

_PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    """Resident set size of this process, from /proc/self/statm."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


def percentile(sorted_values, q: float) -> float:
    """Nearest-rank percentile (q in 0..100) of an already sorted sequence."""
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, math.ceil(q / 100.0 * len(sorted_values)) - 1))
    return sorted_values[k]


def quantile_curve(sorted_values, points: int = 400) -> list:
    """A compact empirical CDF: the values at `points` evenly spaced ranks."""
    n = len(sorted_values)
    if n == 0:
        return []
    if n <= points:
        return list(sorted_values)
    return [sorted_values[min(n - 1, round(i * (n - 1) / (points - 1)))] for i in range(points)]


def median(values) -> float:
    s = sorted(values)
    n = len(s)
    if n == 0:
        return float("nan")
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def sleep_until(deadline: float) -> None:
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))


# ---- formatting ------------------------------------------------------------------------


def fmt_time(seconds) -> str:
    """A duration with a unit that keeps 3 significant digits."""
    if seconds is None or (isinstance(seconds, float) and math.isnan(seconds)):
        return "-"
    s = abs(seconds)
    if s >= 1:
        return f"{seconds:.3g} s"
    if s >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    if s >= 1e-6:
        return f"{seconds * 1e6:.3g} µs"
    if s == 0:
        return "0"
    return f"{seconds * 1e9:.3g} ns"


def fmt_bytes(n) -> str:
    if n is None:
        return "-"
    if abs(n) >= 1 << 20:
        return f"{n / (1 << 20):.1f} MiB"
    if abs(n) >= 1 << 10:
        return f"{n / (1 << 10):.1f} KiB"
    return f"{n:.0f} B"


def fmt_num(x, digits: int = 3) -> str:
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-"
    if isinstance(x, int) or (isinstance(x, float) and x.is_integer() and abs(x) < 1e15):
        return f"{int(x):,}"
    return f"{x:.{digits}g}"


def verdict(ok) -> str:
    if ok is None:
        return "n/a"
    return "PASS" if ok else "FAIL"


def table(title: str, header: list, rows: list, notes: list = ()) -> str:
    """A plain-text table; also appended to the Markdown report by the caller."""
    width = len(header)
    cells = [[str(c) for c in header]] + [([str(c) for c in r] + [""] * width)[:width]
                                          for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]

    def line(r):
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in
                         enumerate(zip(r, widths)))

    out = [title, "=" * len(title), line(cells[0]), "  ".join("-" * w for w in widths)]
    out += [line(r) for r in cells[1:]]
    out += [f"  {n}" for n in notes]
    return "\n".join(out) + "\n"


def markdown_table(title: str, header: list, rows: list, notes: list = ()) -> str:
    out = [f"### {title}", "", "| " + " | ".join(map(str, header)) + " |",
           "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(map(str, r)) + " |" for r in rows]
    if notes:
        out.append("")
        out += [f"- {n}" for n in notes]
    return "\n".join(out) + "\n"


class Report:
    """Collects tables: prints each as it comes and writes them all as Markdown at the end."""

    def __init__(self, name: str, heading: str):
        self.path = os.path.join(OUT_DIR, f"{name}.md")
        self.parts = [f"# {heading}", "", machine_line(), ""]

    def add(self, title, header, rows, notes=()):
        print(table(title, header, rows, notes), flush=True)
        self.parts.append(markdown_table(title, header, rows, notes))

    def write(self):
        os.makedirs(OUT_DIR, exist_ok=True)
        with open(self.path, "w") as f:
            f.write("\n".join(self.parts))
        print(f"(tables also written to {os.path.relpath(self.path)})", flush=True)


def machine_line() -> str:
    import platform
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"Python {platform.python_version()}, {os.cpu_count()} CPUs ({cpu}), "
            f"{time.strftime('%Y-%m-%d %H:%M:%S')}")


def versions() -> dict:
    from importlib.metadata import PackageNotFoundError, version
    out = {}
    for name in ("vexmora", "APScheduler", "schedule"):
        try:
            out[name] = version(name)
        except PackageNotFoundError:
            out[name] = "?"
    return out


def thread_stats() -> dict:
    """Per-thread CPU (ns, from schedstat) and context switches, keyed by thread id."""
    out = {}
    pid = os.getpid()
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"{base}/{tid}/schedstat") as f:
                run_ns = int(f.read().split()[0])
            vol = invol = 0
            with open(f"{base}/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol = int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue  # the thread ended meanwhile
        out[int(tid)] = ("main" if int(tid) == pid else comm, run_ns, vol + invol)
    return out


def thread_groups(before: dict, after: dict) -> dict:
    """CPU seconds and context switches between two thread_stats() snapshots, by thread group
    (the thread name with trailing digits and separators removed)."""
    groups = {}
    for tid, (name, ns, cs) in after.items():
        ns0, cs0 = (before[tid][1], before[tid][2]) if tid in before else (0, 0)
        key = name.rstrip("0123456789").rstrip("-_") or name
        g = groups.setdefault(key, {"threads": 0, "cpu_s": 0.0, "switches": 0})
        g["threads"] += 1
        g["cpu_s"] += (ns - ns0) / 1e9
        g["switches"] += cs - cs0
    return groups


_HZ = os.sysconf("SC_CLK_TCK")


def machine_busy_s() -> float:
    """CPU seconds spent by the whole machine (all processes, all CPUs) since boot."""
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    user, nice, system, idle, iowait, irq, softirq, steal = (int(x) for x in fields[:8])
    return (user + nice + system + irq + softirq + steal) / _HZ


# A separate, tiny process that sleeps to a 5 ms grid during a window and reports how late it
# woke up: the machine's own scheduling jitter and stalls during that window, felt by a
# process that shares nothing with the one measured (not even the interpreter lock).
_PROBE = r"""
import json, sys, time
t0, t1 = float(sys.argv[1]), float(sys.argv[2])
step, mono, late = 0.005, time.monotonic, []
nxt = t0
while mono() < t0 - step:
    time.sleep(min(0.5, t0 - step - mono()))
while nxt < t1:
    d = nxt - mono()
    if d > 0:
        time.sleep(d)
    late.append(mono() - nxt)
    nxt += step
late.sort()
n = len(late)
print(json.dumps({"p50": late[n // 2], "p99": late[int(0.99 * (n - 1))], "max": late[-1],
                  "stalled": sum(1 for x in late if x > 0.010) / n}))
"""


def start_probe(t0: float, t1: float):
    return subprocess.Popen([sys.executable, "-c", _PROBE, repr(t0), repr(t1)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def finish_probe(proc, timeout: float = 10.0):
    try:
        out, _ = proc.communicate(timeout=timeout)
        return json.loads(out)
    except (subprocess.TimeoutExpired, ValueError):
        proc.kill()
        return None
