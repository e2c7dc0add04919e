"""The exact docstrings of the public surface, as users see them."""

EVERY = 'every($self, interval, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, max_instances=1)\n--\n\nTwo calling conventions:\n- `scheduler.every("5s", hello)`: registers immediately, returns the job id (str).\n- `@scheduler.every("5s")`: returns an `EveryDecorator`, which registers\n  the job once Python applies it to the decorated function.\n\nPer-job tuning, identical in either convention:\n- `max_retries` (default 0): extra attempts on failure before a tick\n  counts as an error.\n- `retry_backoff` (default 0.5s): base delay between retries. The wait\n  doubles per attempt, is capped at 30s, and is jittered so retries\n  don\'t line up. Pass `0` for the old back-to-back behaviour.\n- `timeout` (default `None`): seconds after which the scheduler stops\n  waiting on an execution. It frees the job\'s slot and records the\n  timeout — it does **not** kill the callback, which Python gives no\n  safe way to do from another thread.\n- `max_instances` (default 1): how many runs of this job may overlap.\n  At the limit, a due tick is coalesced (skipped and counted) instead\n  of queueing up.'

CRON = 'cron($self, expression, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, max_instances=1)\n--\n\nSchedules a job from a 5-field Unix cron expression\n(`minute hour day-of-month month day-of-week`), e.g.\n`scheduler.cron("0 9 * * 1-5", fn)` for "weekdays at 9am". Same two\ncalling conventions as `every()`: a direct call returns the job id,\nand `@scheduler.cron("0 * * * *")` returns a decorator. Times are\nevaluated in the system\'s local timezone. An invalid expression\nraises `ValueError` immediately, at registration time.'

LIST_JOBS = "list_jobs($self)\n--\n\nA snapshot of every registered job's current state, as a list of\ndicts with keys: id, name, schedule, enabled, run_count, error_count,\nlast_run_at, next_run_at, max_retries, last_error. Plain dicts\n(rather than a dedicated pyclass) keep this easy to\nprint/inspect/serialize from Python."

REMOVE_JOB = "remove_job($self, job_id)\n--\n\nUnregisters a job by id, so it never runs again. Raises `KeyError`\nif no job with that id exists (mirrors `dict.pop()`'s semantics on a\nmissing key, which is the closest Python analogue)."

RUN = 'run($self)\n--\n\nBlocks the calling thread, executing due jobs until `shutdown()` is\ncalled. Releases the GIL while idle/sleeping so other Python threads\n(e.g. one calling `shutdown()`) can keep running.'

START_BACKGROUND = "start_background($self)\n--\n\nSpawns the same loop used by `run()` on a dedicated OS thread and\nreturns immediately, so the caller (e.g. FastAPI's event loop) never\nblocks."

SHUTDOWN = 'shutdown($self)\n--\n\nSignals a running `run()`/background loop to stop, then (if running\nin background) waits for that thread to actually finish. Safe to\ncall from any thread, including from inside a job callback.'

JOBDECORATOR = 'Returned by `every()`/`cron()` when called without a `callback`, i.e.\nwhen used as a decorator (`@scheduler.every("5s")` or\n`@scheduler.cron("0 * * * *")`). Python applies a decorator by calling it\nwith the decorated function, which is exactly what `__call__` here does:\nregister the job, then hand the original function back unchanged so it\nkeeps working as a normal, directly-callable function.'

