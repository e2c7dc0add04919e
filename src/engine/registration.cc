#include "registration.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "next_due.h"

namespace vexmora {

JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options) {
  JobOptions kept = options;
  if (kept.max_instances == 0) kept.max_instances = 1;
  // The profile of this thread's last registration serves the next one made alike, which
  // is what a loop of registrations makes: one profile for all its jobs. Immutable, so that
  // schedulers and threads may share it.
  thread_local std::shared_ptr<const JobProfile> last;
  if (last == nullptr || last->name != name || last->options != kept) {
    last = std::make_shared<const JobProfile>(JobProfile{std::move(name), kept});
  }
  JobRecord r;
  r.id = JobId::random();
  r.profile = last;
  r.schedule = std::move(schedule);
  return r;
}

namespace {

void insert_job(const JobRegistry& registry, JobRecord&& record, PyHandle callback,
                NextDue first, std::unique_ptr<JobExtras> extras) {
  if (first.ends) return;  // no tick before its end: no job
  record.next_run_at = std::move(first.due_at);
  JobEntry entry{std::move(record), first.due, std::move(callback), {}, 0, std::move(extras)};
  // A replaced entry is destroyed after the mutex is released: dropping its callback may
  // run Python code that calls back into the scheduler.
  const Instant next_run = entry.next_run;
  std::optional<JobEntry> replaced;
  bool due_before_planned;
  {
    std::lock_guard lock(registry.jobs->mu);
    due_before_planned = next_run < registry.jobs->planned_wake;
    replaced = registry.jobs->put(std::move(entry));
  }
  // After the jobs mutex: the stop mutex is never taken while a map is held.
  if (due_before_planned && registry.jobs->waker) registry.jobs->waker->nudge();
}

}  // namespace

void add_job(const JobRegistry& registry, JobRecord&& record, PyHandle callback) {
  NextDue first = first_due(record.schedule, nullptr, read_due_clocks());
  insert_job(registry, std::move(record), std::move(callback), std::move(first), nullptr);
}

void add_job(const JobRegistry& registry, JobRecord&& record, PyHandle callback,
             AddOptions options) {
  const DueClocks clocks = read_due_clocks();
  // A job with neither bound nor jitter needs no extras (run_now makes them when asked); a
  // start already past bounds nothing.
  if (options.not_before && *options.not_before <= clocks.wall) options.not_before.reset();
  std::unique_ptr<JobExtras> extras;
  if (options.end || options.not_before || !options.jitter.is_zero() ||
      options.extra_run_callback.get()) {
    extras = std::make_unique<JobExtras>();
    extras->extra_run_callback = std::move(options.extra_run_callback);
    if (options.end) extras->due.end = mono_at(*options.end, clocks);
    extras->due.not_before = options.not_before;
    extras->due.jitter = options.jitter;
  }
  NextDue first = first_due(record.schedule, extras ? &extras->due : nullptr, clocks,
                            options.first_in);
  insert_job(registry, std::move(record), std::move(callback), std::move(first),
             std::move(extras));
}

Result<std::monostate> remove_job(const JobRegistry& registry, std::string_view job_id) {
  std::optional<JobEntry> removed;
  if (const std::optional<JobId> id = JobId::parse(job_id)) {
    std::lock_guard lock(registry.jobs->mu);
    removed = registry.jobs->extract(*id);
  }
  if (!removed) return SchedulerError{ErrorKind::JobNotFound, std::string(job_id)};
  return std::monostate{};  // `removed` (and its callback) dies here, outside the mutex
}

namespace {

// Moves a job's due time, and wakes a sleeping loop when that is before it planned to wake.
// Requires the jobs mutex; returns whether to nudge (after the mutex).
bool move_due(JobTable& table, JobEntry& entry, Instant next_run) {
  if (entry.record.enabled) {
    table.set_next_run(entry, next_run);
  } else {
    entry.next_run = next_run;
  }
  return entry.record.enabled && next_run < table.planned_wake;
}

// Gives a job the due time `next` (its text included) decided for it, or ends it. Requires
// the jobs mutex; returns whether to nudge (after the mutex).
bool take_next_due(JobTable& table, JobEntry& entry, NextDue&& next,
                   std::vector<JobEntry>* gone) {
  if (next.ends) {
    end_job(table, entry, gone);
    return false;
  }
  entry.record.next_run_at = std::move(next.due_at);
  return move_due(table, entry, next.due);
}

}  // namespace

Result<std::monostate> set_paused(const JobRegistry& registry, const JobId& job_id,
                                  bool paused) {
  const DueClocks clocks = read_due_clocks();
  bool nudge = false;
  std::vector<JobEntry> gone;  // dies after the mutex: it holds the callback
  {
    std::lock_guard lock(registry.jobs->mu);
    JobEntry* entry = registry.jobs->find(job_id);
    if (entry == nullptr || entry->record.ended) {
      return SchedulerError{ErrorKind::JobNotFound, job_id.text()};
    }
    if (paused || entry->record.enabled) {
      registry.jobs->set_enabled(*entry, !paused);
    } else {
      NextDue next = on_resume(entry->record.schedule, due_state(*entry), entry->next_run,
                               entry->record.next_run_at, clocks);
      if (!next.ends) registry.jobs->set_enabled(*entry, true);
      nudge = take_next_due(*registry.jobs, *entry, std::move(next), &gone);
    }
  }
  // After the jobs mutex: the stop mutex is never taken while a map is held.
  if (nudge && registry.jobs->waker) registry.jobs->waker->nudge();
  return std::monostate{};
}

Result<std::monostate> run_now(const JobRegistry& registry, const JobId& job_id) {
  const Instant now = monotonic_now();
  bool nudge = false;
  {
    std::lock_guard lock(registry.jobs->mu);
    JobEntry* entry = registry.jobs->find(job_id);
    if (entry == nullptr || !entry->record.enabled) {
      return SchedulerError{ErrorKind::JobNotFound, job_id.text()};
    }
    if (!entry->extras) entry->extras = std::make_unique<JobExtras>();
    nudge = move_due(*registry.jobs, *entry,
                     extra_run_now(&entry->extras->due, entry->next_run, now));
  }
  if (nudge && registry.jobs->waker) registry.jobs->waker->nudge();
  return std::monostate{};
}

Result<std::monostate> set_schedule(const JobRegistry& registry, const JobId& job_id,
                                    Schedule schedule) {
  const DueClocks clocks = read_due_clocks();
  // The first due time is worked out before the mutex (a cron search takes a while), on a
  // copy of the job's state: its bounds and jitter never change, and the rest is replaced.
  std::optional<DueState> state;
  {
    std::lock_guard lock(registry.jobs->mu);
    JobEntry* entry = registry.jobs->find(job_id);
    if (entry == nullptr || entry->record.ended) {
      return SchedulerError{ErrorKind::JobNotFound, job_id.text()};
    }
    if (entry->extras) state = entry->extras->due;
  }
  NextDue first = first_due(schedule, state ? &*state : nullptr, clocks);
  bool nudge = false;
  Schedule replaced;            // dies after the mutex
  std::vector<JobEntry> gone;   // likewise
  {
    std::lock_guard lock(registry.jobs->mu);
    JobEntry* entry = registry.jobs->find(job_id);
    if (entry == nullptr || entry->record.ended) {
      return SchedulerError{ErrorKind::JobNotFound, job_id.text()};
    }
    replaced = std::exchange(entry->record.schedule, std::move(schedule));
    if (entry->extras) {
      if (state) {
        entry->extras->due = *state;
      } else {  // made by a run_now() since: its extra run goes with the old schedule
        entry->extras->due.after_extra_run.reset();
      }
    }
    nudge = take_next_due(*registry.jobs, *entry, std::move(first), &gone);
  }
  if (nudge && registry.jobs->waker) registry.jobs->waker->nudge();
  return std::monostate{};
}

}  // namespace vexmora
