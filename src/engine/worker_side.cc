#include "worker_side.h"

#include <time.h>

#include <memory>
#include <mutex>
#include <utility>

namespace vexmora {

bool begin_run(const JobRegistry& registry, uint64_t run_id) {
  InFlightTable& in_flight = registry.jobs->in_flight;
  std::lock_guard lock(in_flight.mu);
  auto it = in_flight.map.find(run_id);
  if (it == in_flight.map.end() || !it->second.timed_out) return true;
  in_flight.map.erase(it);  // its timeout is all that is counted of it
  return false;
}

bool settle_attempt(InFlightTable& in_flight, uint64_t run_id, bool final) {
  std::lock_guard lock(in_flight.mu);
  auto it = in_flight.map.find(run_id);
  if (it == in_flight.map.end()) return true;
  InFlightRun& run = it->second;
  if (run.timed_out) return false;
  if (final && run.watched()) {
    run.deadline.reset();
    --in_flight.watched;
  }
  return true;
}

namespace {

// With a listener: counts the run as begun on its job (`started`) and, for a run with a run
// record, marks the record and hands its place to the settings. A run that timed out in
// between begin_run and here still executes: begun, but no longer counted in `started`.
// Requires the jobs mutex.
[[gnu::noinline]] void note_begun(JobTable& table, const RunRequest& request, JobRecord& r,
                                  RunSettings* settings) {
  settings->listener = table.listener.clone();
  if (request.has_deadline) {
    settings->in_flight = &table.in_flight;
    settings->run_id = request.run_id;
    std::lock_guard lock(table.in_flight.mu);
    auto it = table.in_flight.map.find(request.run_id);
    if (it == table.in_flight.map.end()) return;
    it->second.begun = true;
    if (it->second.timed_out) return;
  }
  if (r.started != UINT16_MAX) ++r.started;
}

// lookup_for_run's work, into `*settings`; requires the jobs mutex.
// Inlined, as record_outcome and finish below: each is called once per run, and their
// entries and exits cost as much as some of their bodies.
[[gnu::always_inline]] inline bool settings_into(JobTable& table, const RunRequest& request,
                                                RunSettings* settings) {
  JobEntry* entry = table.find(request.job);
  if (entry == nullptr) return false;
  const PyHandle& callback =
      request.extra_run && entry->extras && entry->extras->extra_run_callback.get()
          ? entry->extras->extra_run_callback
          : entry->callback;
  settings->callback = callback.clone();
  settings->in_flight = nullptr;
  if (table.listener.get()) {
    note_begun(table, request, entry->record, settings);
  } else {
    settings->listener = PyHandle();
  }
  settings->tell_successes = table.listener_wants_successes;
  settings->max_retries = entry->record.max_retries();
  settings->retry_backoff = entry->record.retry_backoff();
  settings->scheduled = 0;
  return true;
}

// finish_run's work; requires the jobs mutex. The entry of a job that ended goes to `ended`.
[[gnu::always_inline]] inline void record_outcome(
    JobTable& table, const RunRequest& request, bool success,
    const std::shared_ptr<const std::string>& error, const timespec& now,
    std::unique_ptr<JobEntry>* ended) {
  if (request.fork_epoch != table.fork_epoch) return;  // the parent's run
  if (request.has_deadline) {
    InFlightTable& in_flight = table.in_flight;
    std::lock_guard lock(in_flight.mu);
    auto node = in_flight.map.extract(request.run_id);
    if (node.empty()) return;
    if (node.mapped().watched()) --in_flight.watched;
    if (node.mapped().timed_out) return;  // the loop already recorded this run as a timeout
  }
  JobEntry* entry = table.find(request.job);
  if (entry == nullptr) return;
  JobRecord& r = entry->record;
  if (r.running > 0) --r.running;
  if (r.started > 0) --r.started;
  if (success) {
    ++r.run_count;
    r.last_error.reset();
  } else {
    ++r.error_count;
    r.last_error = error;
  }
  // Whole seconds, or with precise_last_run nanoseconds; 0 when the clock reads before 1970.
  const __int128 seconds = now.tv_sec < 0 ? 0 : now.tv_sec;
  r.last_run_at = UnixSeconds{table.precise_last_run
                                  ? seconds * kNanosPerSecond + (now.tv_sec < 0 ? 0 : now.tv_nsec)
                                  : seconds};
  if (r.ended && r.running == 0) {
    if (std::optional<JobEntry> gone = table.extract(r.id)) {
      *ended = std::make_unique<JobEntry>(std::move(*gone));
    }
  }
}

}  // namespace

std::optional<RunSettings> lookup_for_run(const JobRegistry& registry, const RunRequest& request) {
  RunSettings settings;
  std::lock_guard lock(registry.jobs->mu);
  if (!settings_into(*registry.jobs, request, &settings)) return std::nullopt;
  return settings;
}

namespace {

// finish_run, and with `next` also the lookup of next into `*settings`, under one hold of
// the jobs mutex; whether `next`'s job was found.
[[gnu::always_inline]] inline bool finish(const JobRegistry& registry,
                                          const RunRequest& finished,
                                          const RunOutcome& outcome, const RunRequest* next,
                                          RunSettings* settings) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Dies after the mutex: it holds the callback. A pointer, since a job ends at most once
  // and the entry is large: every run constructs and destroys this.
  std::unique_ptr<JobEntry> ended;
  // The run record goes and the slot is freed in one critical section, for the same reason
  // as in sweep_timeouts.
  std::lock_guard jobs_lock(registry.jobs->mu);
  record_outcome(*registry.jobs, finished, outcome.success, outcome.error, now, &ended);
  return next != nullptr && settings_into(*registry.jobs, *next, settings);
}

}  // namespace

void finish_run(const JobRegistry& registry, const RunRequest& request,
                const RunOutcome& outcome) {
  finish(registry, request, outcome, nullptr, nullptr);
}

bool finish_run_and_look_up(const JobRegistry& registry, const RunRequest& finished,
                            const RunOutcome& outcome, const RunRequest& next,
                            RunSettings* settings) {
  return finish(registry, finished, outcome, &next, settings);
}

}  // namespace vexmora
