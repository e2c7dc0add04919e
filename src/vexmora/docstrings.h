// Docstrings of the Python-visible methods and classes. They are part of the interface:
// the signature line and "\n--\n\n" become each method's __text_signature__.
#pragma once

namespace vexmora::doc {

// Nothing follows the separator, so the class keeps only the signature and its __doc__ text is
// empty.
inline constexpr char kScheduler[] = "Scheduler(max_workers=...)\n--\n\n";

// `$self` marks the bound instance, dropped from the signature inspect shows. The defaults here
// must match the ones every_or_cron applies when a parameter is omitted: max_retries 0,
// retry_backoff 0.5, timeout None, max_instances 1.
inline constexpr char kEvery[] =
    "every($self, interval, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, "
    "max_instances=1)\n"
    "--\n"
    "\n"
    "Two calling conventions:\n"
    "- `scheduler.every(\"5s\", hello)`: registers immediately, returns the job id (str).\n"
    "- `@scheduler.every(\"5s\")`: returns an `EveryDecorator`, which registers\n"
    "  the job once Python applies it to the decorated function.\n"
    "\n"
    "Per-job tuning, identical in either convention:\n"
    "- `max_retries` (default 0): extra attempts on failure before a tick\n"
    "  counts as an error.\n"
    "- `retry_backoff` (default 0.5s): base delay between retries. The wait\n"
    "  doubles per attempt, is capped at 30s, and is jittered so retries\n"
    "  don't line up. Pass `0` for the old back-to-back behaviour.\n"
    "- `timeout` (default `None`): seconds after which the scheduler stops\n"
    "  waiting on an execution. It frees the job's slot and records the\n"
    "  timeout — it does **not** kill the callback, which Python gives no\n"
    "  safe way to do from another thread.\n"
    "- `max_instances` (default 1): how many runs of this job may overlap.\n"
    "  At the limit, a due tick is coalesced (skipped and counted) instead\n"
    "  of queueing up.";

// Same parameters as every() except the first; module.cc binds both from one name list, with only
// the first name swapped for "expression".
inline constexpr char kCron[] =
    "cron($self, expression, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, "
    "max_instances=1)\n"
    "--\n"
    "\n"
    "Schedules a job from a 5-field Unix cron expression\n"
    "(`minute hour day-of-month month day-of-week`), e.g.\n"
    "`scheduler.cron(\"0 9 * * 1-5\", fn)` for \"weekdays at 9am\". Same two\n"
    "calling conventions as `every()`: a direct call returns the job id,\n"
    "and `@scheduler.cron(\"0 * * * *\")` returns a decorator. Times are\n"
    "evaluated in the system's local timezone. An invalid expression\n"
    "raises `ValueError` immediately, at registration time.";

// Only self in the signature, matching the METH_NOARGS registration of list_jobs.
inline constexpr char kListJobs[] =
    "list_jobs($self)\n"
    "--\n"
    "\n"
    "A snapshot of every registered job's current state, as a list of\n"
    "dicts with keys: id, name, schedule, enabled, run_count, error_count,\n"
    "last_run_at, next_run_at, max_retries, last_error. Plain dicts\n"
    "(rather than a dedicated pyclass) keep this easy to\n"
    "print/inspect/serialize from Python.";

// `job_id` is the one name scheduler_remove_job binds; the KeyError comes from
// raise_scheduler_error mapping a missing job to KeyError.
inline constexpr char kRemoveJob[] =
    "remove_job($self, job_id)\n"
    "--\n"
    "\n"
    "Unregisters a job by id, so it never runs again. Raises `KeyError`\n"
    "if no job with that id exists (mirrors `dict.pop()`'s semantics on a\n"
    "missing key, which is the closest Python analogue).";

// No parameters beyond self, as with the other METH_NOARGS methods below.
inline constexpr char kRun[] =
    "run($self)\n"
    "--\n"
    "\n"
    "Blocks the calling thread, executing due jobs until `shutdown()` is\n"
    "called. Releases the GIL while idle/sleeping so other Python threads\n"
    "(e.g. one calling `shutdown()`) can keep running.";

// A second start while a loop runs is reported as RuntimeError by raise_scheduler_error.
inline constexpr char kStartBackground[] =
    "start_background($self)\n"
    "--\n"
    "\n"
    "Spawns the same loop used by `run()` on a dedicated OS thread and\n"
    "returns immediately, so the caller (e.g. FastAPI's event loop) never\n"
    "blocks.";

// A failure to join the thread surfaces as InternalFailure naming the OS error.
inline constexpr char kShutdown[] =
    "shutdown($self)\n"
    "--\n"
    "\n"
    "Signals a running `run()`/background loop to stop, then (if running\n"
    "in background) waits for that thread to actually finish. Safe to\n"
    "call from any thread, including from inside a job callback.";

// No signature line, so the type gets no __text_signature__; it cannot be instantiated from
// Python, only returned by every() and cron().
inline constexpr char kJobDecorator[] =
    "Returned by `every()`/`cron()` when called without a `callback`, i.e.\n"
    "when used as a decorator (`@scheduler.every(\"5s\")` or\n"
    "`@scheduler.cron(\"0 * * * *\")`). Python applies a decorator by calling it\n"
    "with the decorated function, which is exactly what `__call__` here does:\n"
    "register the job, then hand the original function back unchanged so it\n"
    "keeps working as a normal, directly-callable function.";

// Passed to PyErr_NewExceptionWithDoc when InternalFailure is first created.
inline constexpr char kInternalFailure[] =
    "Raised when vexmora's native code fails unexpectedly while called from Python.\n"
    "\n"
    "It derives from BaseException, not Exception, so that ordinary `except Exception`\n"
    "handlers let it pass and it usually propagates to the top and ends the interpreter,\n"
    "as SystemExit does.";

}  // namespace vexmora::doc
