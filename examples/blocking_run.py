"""A worker process whose main thread belongs to the scheduler.

run() blocks until shutdown() is called, here by a job after ten heartbeats; from another
thread or a signal handler thread it works the same way. Ctrl+C does not end run().
"""
import vexmora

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


scheduler.run()
print("scheduler stopped; jobs:", [job["name"] for job in scheduler.list_jobs()])
