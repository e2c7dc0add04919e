#include "loop_side.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vexmora {

std::string timeout_text(Duration timeout) {
  return "execution exceeded its timeout of " + format_duration(timeout) +
         "; the scheduler stopped waiting on it (the callback may still be running)";
}

void sweep_timeouts(const JobRegistry& registry, Instant now) {
  InFlightTable& in_flight = registry.jobs->in_flight;
  {
    // Most passes watch no deadline: find that out without the jobs mutex.
    std::lock_guard lock(in_flight.mu);
    if (in_flight.watched == 0) return;
  }
  // A run is marked timed out and its slot freed in one critical section (jobs, then
  // in_flight, as dispatch nests them): a fork between the two would leave the child with a
  // slot taken by a run that it cannot see.
  std::vector<JobEntry> ended;  // die after the mutex: they hold callbacks
  std::lock_guard jobs_lock(registry.jobs->mu);
  std::lock_guard lock(in_flight.mu);
  if (in_flight.watched == 0) return;
  for (auto& [run_id, run] : in_flight.map) {
    if (!run.watched() || now < *run.deadline) continue;
    run.timed_out = true;
    --in_flight.watched;
    JobEntry* entry = registry.jobs->find(run.job);
    if (entry == nullptr) continue;
    JobRecord& r = entry->record;
    ++r.timeout_count;
    if (r.running > 0) --r.running;
    if (run.begun && r.started > 0) --r.started;
    ++r.error_count;
    // A job with a deadline has a timeout; the fallback only guards the invariant.
    r.last_error =
        std::make_shared<const std::string>(timeout_text(r.timeout().value_or(Duration{})));
    registry.jobs->add_event(LoopEventKind::Timeout, run.job_id, run.tick);
    if (r.ended && r.running == 0) {
      if (std::optional<JobEntry> gone = registry.jobs->extract(r.id)) {
        ended.push_back(std::move(*gone));
      }
    }
  }
}

std::vector<JobId> take_due(const JobRegistry& registry, Instant now) {
  std::lock_guard lock(registry.jobs->mu);
  return registry.jobs->due(now);
}

namespace {

// The tick of one due entry: reschedules it and, unless it is at max_instances (then the
// tick is coalesced), counts it as running and appends its request, run `run_id`, to `out`.
// A search-again instant of a cron job without a match is no tick: the job is searched
// again and nothing runs. A job that ends without a run goes to `gone` (to die after the
// mutexes).
// Requires the jobs mutex and the in-flight mutex (`in_flight` is the table's own): the
// running count and a run record change in one critical section, as in sweep_timeouts.
// Inlined into the pass's loop: called once per run, it is most of the loop's work.
[[gnu::always_inline]] inline void dispatch_entry(const JobRegistry& registry,
                                                  InFlightTable& in_flight, JobEntry& entry,
                                                  Instant now, PassState* pass,
                                                  uint64_t run_id, std::vector<RunRequest>* out,
                                                  std::vector<JobEntry>* gone) {
  JobRecord& r = entry.record;
  const Instant due = entry.next_run;
  bool extra = false;
  NextRun on_grid;
  if (after_tick_on_grid(r.schedule, due_state(entry), due, pass->clocks, &on_grid)) {
    // On time on a grid (no bounds or jitter to apply): no search, nothing missed.
    registry.jobs->set_next_run(entry, on_grid.next_run);
    r.next_run_at = on_grid.next_run_at;
  } else {
    AfterTick after = after_tick(r.schedule, due_state(entry), due, r.next_run_at,
                                 pass->clocks, &pass->memo, registry.jobs->loop_started);
    extra = after.extra_run;
    if (after.missed.count > 0) {
      r.missed_count += after.missed.count;
      registry.jobs->add_event(LoopEventKind::Missed, r.id, after.missed.first,
                               after.missed.count);
    }
    if (entry.extras && entry.extras->needless()) entry.extras.reset();
    if (after.next.ends) {
      // Without a run the job may go at once, and `entry` with it.
      end_job(*registry.jobs, entry, after.run ? nullptr : gone);
    } else {
      registry.jobs->set_next_run(entry, after.next.due);
      r.next_run_at = std::move(after.next.due_at);
    }
    if (!after.run) return;
  }

  if (r.running >= r.max_instances()) {
    ++r.coalesced_count;
    registry.jobs->add_event(LoopEventKind::Coalesced, r.id, due,
                             r.running > r.started ? r.running - r.started : 0);
    return;
  }
  ++r.running;
  out->push_back(RunRequest{.job_id = r.id,
                            .run_id = run_id,
                            .tick = due,
                            .extra_run = extra,
                            .job = entry.handle,
                            .fork_epoch = registry.jobs->fork_epoch});
  RunRequest& request = out->back();
  // Only a run that can time out needs a record: the loop watches its deadline, and it is
  // how the worker learns that the run timed out. Other runs are finished by their handle.
  if (r.timeout()) {
    const Instant deadline = add(now, *r.timeout());
    in_flight.map.insert_or_assign(run_id, InFlightRun{r.id, entry.handle, deadline, due});
    ++in_flight.watched;
    request.has_deadline = true;
  }
}

// Both clocks once for a pass: the due times computed from them are texts in whole seconds,
// the same whether read now or a few microseconds on. A pass in parts reads them once.
void read_pass_clocks(PassState* pass) {
  if (pass->clocks_read) return;
  pass->clocks = read_due_clocks();
  pass->clocks_read = true;
}

}  // namespace

std::optional<RunRequest> dispatch_due(const JobRegistry& registry, const JobId& job_id,
                                       Instant now) {
  std::vector<JobEntry> gone;  // dies after the mutexes: it holds callbacks
  std::lock_guard jobs_lock(registry.jobs->mu);
  JobEntry* found = registry.jobs->find(job_id);
  // Tested again under the lock: another loop of the same scheduler may have handled this
  // tick since `take_due` copied the id out, and handling it twice would run it twice and
  // skip the next tick.
  if (found == nullptr || !found->record.enabled || now < found->next_run) return std::nullopt;
  InFlightTable& in_flight = registry.jobs->in_flight;
  std::lock_guard in_flight_lock(in_flight.mu);
  std::vector<RunRequest> out;
  PassState pass;
  read_pass_clocks(&pass);
  dispatch_entry(registry, in_flight, *found, now, &pass, registry.next_run_id->fetch_add(1),
                 &out, &gone);
  if (out.empty()) return std::nullopt;  // coalesced
  return out.front();
}

bool dispatch_all_due(const JobRegistry& registry, Instant now, std::vector<RunRequest>* out,
                      std::vector<JobEntry*>* scratch, size_t limit, PassState* pass) {
  std::vector<JobEntry> gone;  // dies after the mutexes: it holds callbacks
  std::lock_guard jobs_lock(registry.jobs->mu);
  const bool more = registry.jobs->due_entries(now, scratch, limit);
  if (scratch->empty()) return false;
  PassState own;
  if (pass == nullptr) pass = &own;
  read_pass_clocks(pass);
  uint64_t run_id = registry.next_run_id->fetch_add(scratch->size());  // unique, maybe unused
  InFlightTable& in_flight = registry.jobs->in_flight;
  std::lock_guard in_flight_lock(in_flight.mu);
  // Moving k entries costs about k·log2(n) steps one by one, a rebuild about 2n: the rebuild
  // wins once k passes n/8 or so (1,000 jobs due together among 1,000: 10,000 against 2,000).
  struct Rebuild {  // also when a dispatch throws (out of memory): the heap stays whole
    JobTable* table;
    ~Rebuild() {
      if (table != nullptr) table->restore_heap_order();
    }
  } rebuild{scratch->size() >= 8 && scratch->size() * 8 >= registry.jobs->heap_size()
                ? registry.jobs.get()
                : nullptr};
  if (rebuild.table != nullptr) rebuild.table->defer_heap_order();
  // Each entry is due and enabled: the lock has been held since they were found, and
  // handling one never disables or moves another.
  for (JobEntry* entry : *scratch) {
    dispatch_entry(registry, in_flight, *entry, now, pass, run_id++, out, &gone);
  }
  return more;
}

Instant next_wake(const JobRegistry& registry, Instant cap) {
  Instant wake_at = cap;
  {
    std::lock_guard lock(registry.jobs->mu);
    if (std::optional<Instant> earliest = registry.jobs->earliest()) {
      wake_at = std::min(wake_at, *earliest);
    }
    // Deadlines below can only make the loop wake earlier than this.
    registry.jobs->planned_wake = wake_at;
  }
  InFlightTable& in_flight = registry.jobs->in_flight;
  std::lock_guard lock(in_flight.mu);
  if (in_flight.watched == 0) return wake_at;
  for (const auto& [run_id, run] : in_flight.map) {
    if (run.watched() && *run.deadline < wake_at) wake_at = *run.deadline;
  }
  return wake_at;
}

bool take_events_flag(const JobRegistry& registry) {
  std::atomic<bool>& flag = registry.jobs->events_pending;
  return flag.load(std::memory_order_relaxed) && flag.exchange(false, std::memory_order_acq_rel);
}

std::vector<LoopEvent> take_events(const JobRegistry& registry, PyHandle* listener) {
  std::lock_guard lock(registry.jobs->mu);
  if (registry.jobs->listener.get()) *listener = registry.jobs->listener.clone();
  return std::exchange(registry.jobs->pending_events, {});
}

}  // namespace vexmora
