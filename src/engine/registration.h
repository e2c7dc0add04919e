// The registration side: adding, removing, pausing, resuming, running now and rescheduling a
// job. Called by the faces with the interpreter lock held; each takes the jobs mutex for its
// change, drops what it replaces after it, and nudges a sleeping loop (the stop mutex) only
// once the jobs mutex is released.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "job_id.h"
#include "job_record.h"
#include "job_table.h"
#include "py_handle.h"
#include "schedule.h"

namespace vexmora {

JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options);

// Computes the first due time (clocks read before the lock) and inserts the entry.
void add_job(const JobRegistry& registry, JobRecord&& record, PyHandle callback);
// The same with bounds, jitter or a first run of its own (see AddOptions); an interval's
// grid is anchored at its first run.
void add_job(const JobRegistry& registry, JobRecord&& record, PyHandle callback,
             AddOptions options);

// `job_id` is the text as the caller passed it; JobNotFound carries it unchanged.
Result<std::monostate> remove_job(const JobRegistry& registry, std::string_view job_id);

// Pauses or resumes a job. A resumed job starts from a clean state (see on_resume): a due
// time that passed while it was paused moves to the first tick of its schedule after now
// (the ticks in between are neither run nor counted), a one-off job's to now, and a pending
// extra run is dropped. A job left with no tick before its end ends, and goes once its
// runs have ended.
Result<std::monostate> set_paused(const JobRegistry& registry, const JobId& job_id, bool paused);

// Makes an enabled job due now for one extra run; its schedule then goes on as before (the
// tick it was waiting for still comes). JobNotFound for a job that is gone, paused or ended.
Result<std::monostate> run_now(const JobRegistry& registry, const JobId& job_id);

// Gives a job a new schedule, keeping its id, options, bounds and counters; its next run is
// the new schedule's first (counted from its start while that is ahead), and a pending extra
// run is dropped. A new schedule with no tick before the job's end ends it. JobNotFound for a
// job that is gone or ended.
Result<std::monostate> set_schedule(const JobRegistry& registry, const JobId& job_id,
                                    Schedule schedule);

}  // namespace vexmora
