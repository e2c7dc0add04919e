// The workers' side of the tables: a run's start (begin_run), the lookup of what it calls
// (lookup_for_run), its attempts' settling and its end (finish_run). Called by the workers;
// the lookups clone Python references and need the interpreter lock. Each takes the jobs
// mutex, then the in-flight mutex for a run that has a record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clock.h"
#include "in_flight.h"
#include "job_table.h"
#include "py_handle.h"

namespace vexmora {

struct RunOutcome {
  RunOutcome() = default;
  RunOutcome(bool succeeded, std::string failure = {})
      : success(succeeded),
        error(succeeded ? nullptr : std::make_shared<const std::string>(std::move(failure))) {}

  bool success = true;
  // The failure text when !success, made once: the job's record keeps this same text. Null
  // on success, so that the per-run path builds and drops no string.
  std::shared_ptr<const std::string> error;
};

struct RunSettings {
  PyHandle callback;
  PyHandle listener;  // empty unless the scheduler has one
  bool tell_successes = false;
  uint32_t max_retries = 0;
  Duration retry_backoff;
  // With a listener: the run's tick in Unix seconds, read once so that every attempt of the
  // run tells the same time.
  double scheduled = 0;
  // With a listener, of a run that can time out: its record's table and id, through which
  // an attempt that ends learns whether the run timed out meanwhile (then its outcome is
  // told as "late", not as the run's). Null otherwise.
  InFlightTable* in_flight = nullptr;
  uint64_t run_id = 0;
};

// Called with a listener as an attempt of a run with a run record ends, before its outcome
// is told: false when the run has timed out. Otherwise, when `final` (no retry follows), the
// run's deadline is dropped, so that a timeout can no longer overtake the outcome being told.
bool settle_attempt(InFlightTable& in_flight, uint64_t run_id, bool final);

// Called as a worker takes a request with a deadline, before its first call. False when the
// run timed out while it waited in the queue: its record is dropped and it must not be
// called at all, or a pool that was stuck would work off a backlog of stale runs in a burst
// (past max_instances).
bool begin_run(const JobRegistry& registry, uint64_t run_id);

// Looks the job of a run up and copies what the run needs; an extra run (run_now) gets the
// job's extra-run callback when it has one. Requires the interpreter lock (the callback
// reference is cloned). Empty when the job is gone.
std::optional<RunSettings> lookup_for_run(const JobRegistry& registry, const RunRequest& request);

// Records the outcome of a run, unless the run timed out or the job is gone.
void finish_run(const JobRegistry& registry, const RunRequest& request,
                const RunOutcome& outcome);

// finish_run for `finished`, then lookup_for_run for `next` (a run without a deadline: it
// needs no begin_run), in one hold of the jobs mutex: a worker that goes from one run to
// the next takes it once between them instead of twice.
// The settings go into `*settings` (every field replaced); false, and `*settings` left as
// it was, when the job of `next` is gone. Requires the interpreter lock. The worker keeps
// one RunSettings from run to run rather than an optional.
bool finish_run_and_look_up(const JobRegistry& registry, const RunRequest& finished,
                            const RunOutcome& outcome, const RunRequest& next,
                            RunSettings* settings);

}  // namespace vexmora
