// The run loop's side of the tables: a pass's dispatch of the due jobs, the timeouts it
// sweeps, when it next wakes, and the loop events it hands to a worker for the listener.
// Called by the run loop (which never takes the interpreter lock), except take_events.
// Each takes the jobs mutex, then the in-flight mutex where a run record changes with its
// job's slot count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "in_flight.h"
#include "job_id.h"
#include "job_table.h"
#include "next_due.h"
#include "py_handle.h"

namespace vexmora {

// True (once) when events wait for the listener; the loop then submits a delivery request.
bool take_events_flag(const JobRegistry& registry);

// The pending loop events and a reference to the listener, taken out together. Requires the
// interpreter lock (the listener reference is cloned).
std::vector<LoopEvent> take_events(const JobRegistry& registry, PyHandle* listener);

// Marks in-flight runs whose deadline is <= now as timed out and records the timeouts.
void sweep_timeouts(const JobRegistry& registry, Instant now);

// Ids of enabled jobs with next_run <= now, earliest first.
std::vector<JobId> take_due(const JobRegistry& registry, Instant now);

// Reschedules one due job and, unless it is at max_instances (then the tick is coalesced),
// counts it as running and records the in-flight run. Returns the request to submit.
std::optional<RunRequest> dispatch_due(const JobRegistry& registry, const JobId& job_id,
                                       Instant now);

// What the parts of one loop pass share: the clock readings the due times are computed
// from, and the last cron search made from them.
struct PassState {
  bool clocks_read = false;
  DueClocks clocks;
  CronMemo memo;
};

// dispatch_due for every job due at `now`, earliest first, under one hold of the locks:
// the loop's pass. The requests are appended to `out`; `scratch` is reused between passes.
// With a limit, the pass may stop after that many jobs (see JobTable::due_entries) and
// returns true: the caller hands those over and calls again for the rest, with the same
// `pass` (or none: a pass of its own).
bool dispatch_all_due(const JobRegistry& registry, Instant now, std::vector<RunRequest>* out,
                      std::vector<JobEntry*>* scratch, size_t limit = SIZE_MAX,
                      PassState* pass = nullptr);

// The earliest of `cap`, the enabled jobs' next_run and the live runs' deadlines.
Instant next_wake(const JobRegistry& registry, Instant cap);

// "execution exceeded its timeout of 2s; the scheduler stopped waiting on it (...)"
std::string timeout_text(Duration timeout);

}  // namespace vexmora
