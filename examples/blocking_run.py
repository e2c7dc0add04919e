"""A worker process whose main thread belongs to the scheduler.

run() blocks until shutdown() is called: here by a job after ten heartbeats, or on Ctrl+C
(SIGINT) or `kill` (SIGTERM). A handler installed with signal.signal() cannot do it: Python
runs signal handlers on the main thread only, and the main thread is inside run() until
run() returns (a Ctrl+C is then raised as KeyboardInterrupt out of run(), and SIGTERM ends
the process at once, without a shutdown).

So the main thread blocks the two signals before any thread is started, which makes every
thread inherit the block, the scheduler's own threads included; the kernel then keeps the
signals pending until a thread of this script takes them with signal.sigwait() and calls
shutdown(). run() returns once the runs in progress have ended, and the script carries on.
"""
import signal
import threading

import vexmora

STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# First, before this script or a library it imports starts a thread: the kernel may hand a
# signal to any thread that does not block it, and Python would then act on it only once
# run() has returned.
signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

scheduler = vexmora.Scheduler(max_workers=2)
beats = 0


@scheduler.every("1s")
def heartbeat() -> None:
    global beats
    beats += 1
    print(f"heartbeat {beats}", flush=True)
    if beats == 10:
        scheduler.shutdown()  # safe from inside a job: run() returns once this job ends


@scheduler.cron("*/5 * * * *", max_retries=3, retry_backoff=2.0, timeout=60)
def sync_inventory() -> None:
    print("syncing inventory", flush=True)


def stop_on_signal() -> None:
    received = signal.sigwait(STOP_SIGNALS)
    print(f"{signal.Signals(received).name}: shutting down", flush=True)
    scheduler.shutdown()


# A daemon thread, so that it does not keep the process alive when a job ends run().
threading.Thread(target=stop_on_signal, name="stop-on-signal", daemon=True).start()
scheduler.run()
print("scheduler stopped; jobs:", [job["name"] for job in scheduler.list_jobs()])
