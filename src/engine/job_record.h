// A job as the table keeps it: its record (what a listing shows), its options and profile,
// the extras only some jobs have, and the entry that holds them with the job's callback.
//
// Plain data: whoever holds an entry or record in the table holds the jobs mutex
// (JobTable::mu, see registry.h); a snapshot's copies are the caller's own.
#pragma once

#include <absl/time/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clock.h"
#include "job_id.h"
#include "next_due.h"
#include "py_handle.h"
#include "schedule.h"

namespace vexmora {

// Validated per-job tuning.
struct JobOptions {
  Duration retry_backoff{0, 500'000'000};
  std::optional<Duration> timeout;
  uint32_t max_retries = 0;
  uint32_t max_instances = 1;

  friend bool operator==(const JobOptions&, const JobOptions&) = default;
};

// What a job is registered with and keeps unchanged: its name and options. Jobs registered
// alike share one, as they share a parsed cron schedule (see new_job_record): a loop that
// registers many jobs gives them all the same, and a million copies of a name and four
// options would take a quarter of the table.
struct JobProfile {
  std::string name;  // the callback's __name__, or "job"
  JobOptions options;
};

// One job's state. Copied whole only by snapshots, so what is large and never changes
// (a cron schedule) or rarely set (an error text) is shared rather than copied.
struct JobRecord {
  JobId id;
  std::shared_ptr<const JobProfile> profile;  // never null in the table
  Schedule schedule;
  MaybeUnixSeconds last_run_at;                   // set by finish_run; see precise_last_run
  MaybeUnixSeconds next_run_at;                   // of next_run; absent: cron no match
  std::shared_ptr<const std::string> last_error;  // null: absent
  uint64_t run_count = 0;
  uint64_t error_count = 0;
  uint64_t coalesced_count = 0;
  uint64_t timeout_count = 0;
  uint64_t missed_count = 0;  // ticks stepped over because the loop handled one too late
  uint32_t running = 0;
  bool enabled = true;  // false while paused, and once a one-off job's run was dispatched
  bool ended = false;   // its schedule has no more runs: the job goes when its last run ends
  // Of `running`, the runs whose call a worker has begun (the others wait in the queue for
  // one). Kept only while the table has a listener, which tells a coalesced tick's cause by
  // it; never more than the workers.
  uint16_t started = 0;

  const std::string& name() const { return profile->name; }
  Duration retry_backoff() const { return profile->options.retry_backoff; }
  const std::optional<Duration>& timeout() const { return profile->options.timeout; }
  uint32_t max_retries() const { return profile->options.max_retries; }
  uint32_t max_instances() const { return profile->options.max_instances; }
};

// What only some jobs need (vexmora_plus's bounds, jitter and extra runs), kept out of line
// so that a plain job pays one pointer for it.
struct JobExtras {
  DueState due;  // what decides its due times beside the schedule (next_due.h)
  // Called for the runs that run_now() asks for, in place of the job's callback: a job that
  // runs each tick in one process of many claims its ticks, while an extra run asked for
  // in this process has no tick to claim (vexmora_plus).
  PyHandle extra_run_callback;

  // Nothing left that a plain job lacks: the job can do without its extras.
  bool needless() const { return due.empty() && extra_run_callback.get() == nullptr; }
};

// A job's place in its table, through which runs find the job again without a lookup by
// id: the index of a slot and the slot's generation, which changes when the job goes, so
// that the handle of a removed job finds nothing, even once the slot holds another job.
struct JobHandle {
  uint32_t index = 0;
  uint32_t generation = 0;  // live slots have 1 or more: a default handle finds nothing
};

struct JobEntry {
  JobRecord record;
  Instant next_run;
  PyHandle callback;    // released after the jobs mutex, see remove_job
  JobHandle handle;     // set by JobTable::put
  // Where JobTable keeps the entry among the due ones (enabled entries only): a heap slot,
  // or with JobTable::kInLane a position in its lane.
  size_t due_slot = 0;
  std::unique_ptr<JobExtras> extras;  // null for most jobs

  bool has_extra_run_callback() const {
    return extras && extras->extra_run_callback.get() != nullptr;
  }
};

// How a job is added when more than its schedule decides its runs.
struct AddOptions {
  std::optional<Duration> first_in;     // the first run this long from now (intervals)
  std::optional<absl::Time> not_before; // no tick before this (the first is searched from it)
  std::optional<absl::Time> end;        // no tick after this
  Duration jitter;                      // a random delay of up to this for each tick
  PyHandle extra_run_callback;          // see JobExtras
};

// The state beside the schedule that decides the entry's due times, or null when it has none.
inline DueState* due_state(JobEntry& entry) {
  return entry.extras ? &entry.extras->due : nullptr;
}

}  // namespace vexmora
