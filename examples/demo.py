"""A few seconds of vexmora: interval and cron jobs, retries and a timeout, then the job table.

Run with `make demo` (or `python examples/demo.py` once vexmora is installed).
"""
import random
import sys
import time
from collections.abc import Mapping

import vexmora

scheduler = vexmora.Scheduler(max_workers=4)
started = time.monotonic()


def log(message: str) -> None:
    print(f"[{time.monotonic() - started:5.2f}s] {message}", flush=True)


@scheduler.every("1s")
def heartbeat() -> None:
    log("heartbeat")


@scheduler.every("2s", max_retries=2, retry_backoff=0.1)
def flaky_upload() -> None:
    if random.random() < 0.7:
        log("flaky_upload: failing (will be retried)")
        raise ConnectionError("upstream refused the connection")
    log("flaky_upload: ok")


@scheduler.every("1s", timeout=0.3)
def slow_report() -> None:
    log("slow_report: starting a 0.8 s task with a 0.3 s timeout")
    time.sleep(0.8)


@scheduler.cron("* * * * *")
def every_minute() -> None:
    log("every_minute: the top of a local minute")


# Failed attempts print their tracebacks on stderr, as uncaught exceptions do; the demo
# hides them to keep its output readable.
class _Quiet:
    def write(self, _text: str) -> int:
        return 0

    def flush(self) -> None:
        pass


sys.stderr = _Quiet()
scheduler.start_background()
time.sleep(5.5)
scheduler.shutdown()
sys.stderr = sys.__stderr__

COLUMNS = [
    ("name", 12), ("schedule", 16), ("run_count", 9), ("error_count", 11),
    ("timeout_count", 13), ("coalesced_count", 15), ("running", 7), ("next_run_at", 11),
    ("last_error", 60),
]


def cell(value: object, width: int) -> str:
    text = "-" if value is None else str(value)
    return text if len(text) <= width else text[: width - 1] + "…"


print()
print("  ".join(name.ljust(width) for name, width in COLUMNS))
print("  ".join("-" * width for _, width in COLUMNS))
for entry in sorted(scheduler.list_jobs(), key=lambda e: e["name"]):
    row: Mapping[str, object] = entry
    print("  ".join(cell(row[name], width).ljust(width) for name, width in COLUMNS))
