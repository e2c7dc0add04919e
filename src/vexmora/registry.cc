/*
 * Keeps the scheduler's job table and the bookkeeping for runs in flight, and serves three
 * callers: registration, the run loop and the workers. JobTable pairs its id map with a due index
 * of (next_run, address of the map's key) for enabled jobs, so each put, extract and set_next_run
 * updates both together. The loop takes due ids, calls dispatch_due for each, sweeps expired
 * deadlines and sleeps until next_wake, on a StopSignal that add_job nudges. Workers look up a
 * callback and report back through finish_run. The in-flight mutex may be taken while the jobs
 * mutex is held, but never the other way round.
 */
#include "registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vexmora {

// ---- stop signal ----

bool StopSignal::requested() {
  // Reads under the same mutex that request() writes under, so the flag is never read
  // half-updated.
  std::lock_guard lock(mu);
  return stop_requested;
}

void StopSignal::request() {
  {
    std::lock_guard lock(mu);
    stop_requested = true;
  }
  // Notifies after the lock is released, so a woken waiter does not block again on the mutex.
  wake.notify_all();
}

void StopSignal::nudge() {
  {
    std::lock_guard lock(mu);
    // A counter rather than a flag: a waiter that read nudge_count() before a nudge still sees the
    // count change, so the nudge is not lost.
    ++nudges;
  }
  wake.notify_all();
}

uint64_t StopSignal::nudge_count() {
  std::lock_guard lock(mu);
  return nudges;
}

void StopSignal::wait_until(Instant deadline, std::optional<uint64_t> seen_nudges) {
  std::unique_lock lock(mu);
  // Loops because wait_for can wake spuriously or by timeout; it returns on stop, on a nudge count
  // differing from seen_nudges, or when the deadline passes.
  while (!stop_requested && !(seen_nudges && nudges != *seen_nudges)) {
    const Instant now = monotonic_now();
    if (now >= deadline) return;
    // Positive here because now < deadline; a deadline two days away is slept in two one-day
    // chunks, with the clock re-read between them.
    const __int128 left = nanos_between(deadline, now);
    // wait_for on the steady clock; cap a single wait so the nanosecond count cannot overflow.
    const int64_t chunk = left > INT64_C(86'400'000'000'000) ? INT64_C(86'400'000'000'000)
                                                             : static_cast<int64_t>(left);
    wake.wait_for(lock, std::chrono::nanoseconds(chunk));
  }
}

// ---- job table ----

JobEntry* JobTable::find(const std::string& id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<JobEntry> JobTable::put(std::string id, JobEntry entry) {
  std::optional<JobEntry> replaced;
  // Extracting first lets the index entry, which points at this node's key, be erased while that
  // key still exists.
  auto node = map_.extract(id);
  if (!node.empty()) {
    due_index_.erase({node.mapped().next_run, &node.key()});
    replaced.emplace(std::move(node.mapped()));
  }
  auto [it, inserted] = map_.emplace(std::move(id), std::move(entry));
  // Disabled jobs stay out of the index, so due() and earliest() never report them.
  if (it->second.record.enabled) due_index_.emplace(it->second.next_run, &it->first);
  return replaced;
}

JobTable::Map::node_type JobTable::extract(const std::string& id) {
  auto node = map_.extract(id);
  // The returned node owns the key whose address was indexed, so the index entry must go before
  // the caller drops the node.
  if (!node.empty()) due_index_.erase({node.mapped().next_run, &node.key()});
  return node;
}

void JobTable::set_next_run(const std::string& id, JobEntry& entry, Instant next_run) {
  // `id` must be the map's own key of `entry`: the index stores its address.
  due_index_.erase({entry.next_run, &id});
  // The old pair was erased under the old time; erasing after this assignment would miss it.
  entry.next_run = next_run;
  if (entry.record.enabled) due_index_.emplace(next_run, &id);
}

std::vector<std::string> JobTable::due(Instant now) const {
  std::vector<std::string> ids;
  // The index is ordered by time, so the scan stops at the first entry later than now; ids are
  // copied because the key pointers are valid only under the jobs mutex.
  for (auto it = due_index_.begin(); it != due_index_.end() && it->first <= now; ++it) {
    ids.push_back(*it->second);
  }
  return ids;
}

std::optional<Instant> JobTable::earliest() const {
  if (due_index_.empty()) return std::nullopt;
  return due_index_.begin()->first;
}

// ---- ids ----

namespace {

// Fills `buf` from getrandom, retrying partial reads and EINTR. Returns 0, or the errno that
// stopped it; ENOSYS/EPERM mean the interface is not there and /dev/urandom should be used.
int fill_from_getrandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    // Flags 0 reads the urandom source and blocks until it is initialised.
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int fill_from_urandom(unsigned char* buf, size_t len) {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  size_t got = 0;
  int err = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A zero-byte read would otherwise loop forever, so it ends the fill as EIO.
    if (n == 0) {
      err = EIO;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return err;
}

}  // namespace

std::string new_job_id() {
  unsigned char b[16];
  int err = fill_from_getrandom(b, sizeof b);
  // Only a missing or forbidden getrandom falls back; any other error is reported.
  if (err == ENOSYS || err == EPERM) err = fill_from_urandom(b, sizeof b);
  if (err != 0) {
    throw InternalError("could not retrieve random bytes for uuid: " + os_error_text(err));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

// ---- registration side ----

JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options) {
  JobRecord r;
  r.id = new_job_id();
  r.name = std::move(name);
  r.schedule = std::move(schedule);
  r.retry_backoff = options.retry_backoff;
  r.timeout = options.timeout;
  r.max_retries = options.max_retries;
  // A max_instances of 0 would let no run start, so it becomes 1.
  r.max_instances = options.max_instances == 0 ? 1 : options.max_instances;
  return r;
}

void add_job(const JobRegistry& registry, JobRecord record, PyHandle callback) {
  // Computed before taking the lock, so the mutex is not held during schedule arithmetic.
  NextRun first = first_run(record.schedule, monotonic_now());
  record.next_run_at = std::move(first.next_run_at);
  std::string id = record.id;
  JobEntry entry{std::move(record), first.next_run, std::move(callback)};
  // A replaced entry is destroyed after the mutex is released: dropping its callback may
  // run Python code that calls back into the scheduler.
  const Instant next_run = entry.next_run;
  std::optional<JobEntry> replaced;
  bool due_before_planned;
  {
    std::lock_guard lock(registry.jobs->mu);
    // planned_wake is what next_wake last chose; only a job due earlier than that needs the loop
    // woken to re-plan.
    due_before_planned = next_run < registry.jobs->planned_wake;
    replaced = registry.jobs->put(std::move(id), std::move(entry));
  }
  // After the jobs mutex: the stop mutex is never taken while a map is held.
  if (due_before_planned && registry.jobs->waker) registry.jobs->waker->nudge();
}

Result<std::monostate> remove_job(const JobRegistry& registry, const std::string& job_id) {
  JobTable::Map::node_type removed;
  {
    std::lock_guard lock(registry.jobs->mu);
    removed = registry.jobs->extract(job_id);
  }
  // An id absent from the table yields JobNotFound.
  if (removed.empty()) return SchedulerError{ErrorKind::JobNotFound, job_id};
  return std::monostate{};  // `removed` (and its callback) dies here, outside the mutex
}

std::vector<JobRecord> snapshot(const JobRegistry& registry) {
  std::vector<JobRecord> records;
  {
    std::lock_guard lock(registry.jobs->mu);
    records.reserve(registry.jobs->map().size());
    // Records are copied under the lock and sorted by id after it is released, giving a stable
    // order whatever the map's order.
    for (const auto& [id, entry] : registry.jobs->map()) records.push_back(entry.record);
  }
  std::sort(records.begin(), records.end(),
            [](const JobRecord& a, const JobRecord& b) { return a.id < b.id; });
  return records;
}

// ---- run loop side ----

std::string timeout_text(Duration timeout) {
  return "execution exceeded its timeout of " + format_duration(timeout) +
         "; the scheduler stopped waiting on it (the callback may still be running)";
}

void sweep_timeouts(const JobRegistry& registry, Instant now) {
  std::vector<std::pair<uint64_t, std::string>> expired;
  {
    std::lock_guard lock(registry.in_flight->mu);
    // The watched count lets the sweep skip scanning when no run has a deadline.
    if (registry.in_flight->watched == 0) return;
    for (auto& [run_id, run] : registry.in_flight->map) {
      if (run.watched() && *run.deadline <= now) {
        run.timed_out = true;
        --registry.in_flight->watched;
        // Job ids are collected so that job counters are changed only after the in-flight mutex is
        // released, keeping the lock order.
        expired.emplace_back(run_id, run.job_id);
      }
    }
  }
  if (expired.empty()) return;
  std::lock_guard lock(registry.jobs->mu);
  for (const auto& [run_id, job_id] : expired) {
    JobEntry* entry = registry.jobs->find(job_id);
    // The job may have been removed since the run started.
    if (entry == nullptr) continue;
    JobRecord& r = entry->record;
    ++r.timeout_count;
    // Guards the counter against going below zero.
    if (r.running > 0) --r.running;
    ++r.error_count;
    // A job with a deadline has a timeout; the fallback only guards the invariant.
    r.last_error = timeout_text(r.timeout.value_or(Duration{}));
  }
}

std::vector<std::string> take_due(const JobRegistry& registry, Instant now) {
  std::lock_guard lock(registry.jobs->mu);
  return registry.jobs->due(now);
}

std::optional<RunRequest> dispatch_due(const JobRegistry& registry, const std::string& job_id,
                                       Instant now) {
  std::lock_guard jobs_lock(registry.jobs->mu);
  auto it = registry.jobs->map().find(job_id);
  // The job may have been removed or paused since take_due listed it.
  if (it == registry.jobs->map().end() || !it->second.record.enabled) return std::nullopt;
  JobEntry& entry = it->second;
  JobRecord& r = entry.record;

  // Rescheduled from the previous due time before the instance check, so a coalesced tick still
  // advances the job.
  NextRun next = reschedule(r.schedule, entry.next_run, monotonic_now());
  registry.jobs->set_next_run(it->first, entry, next.next_run);
  r.next_run_at = std::move(next.next_run_at);

  // With max_instances 1 and one run still going, this tick is counted as coalesced and skipped.
  if (r.running >= r.max_instances) {
    ++r.coalesced_count;
    return std::nullopt;
  }
  ++r.running;
  std::optional<Instant> deadline;
  if (r.timeout) deadline = add(now, *r.timeout);
  // fetch_add gives each run a distinct id, even across threads.
  const uint64_t run_id = registry.next_run_id->fetch_add(1);
  {
    std::lock_guard in_flight_lock(registry.in_flight->mu);
    InFlightTable& table = *registry.in_flight;
    auto [slot, inserted] = table.map.insert_or_assign(run_id, InFlightRun{job_id, deadline, false});
    if (slot->second.watched()) ++table.watched;
  }
  return RunRequest{job_id, run_id};
}

Instant next_wake(const JobRegistry& registry, Instant cap) {
  // The cap bounds the sleep when no job is enabled.
  Instant wake_at = cap;
  {
    std::lock_guard lock(registry.jobs->mu);
    if (std::optional<Instant> earliest = registry.jobs->earliest()) {
      wake_at = std::min(wake_at, *earliest);
    }
    // Deadlines below can only make the loop wake earlier than this.
    registry.jobs->planned_wake = wake_at;
  }
  std::lock_guard lock(registry.in_flight->mu);
  // With no watched run, the job time stands.
  if (registry.in_flight->watched == 0) return wake_at;
  for (const auto& [run_id, run] : registry.in_flight->map) {
    if (run.watched() && *run.deadline < wake_at) wake_at = *run.deadline;
  }
  return wake_at;
}

// ---- worker side ----

std::optional<RunSettings> lookup_for_run(const JobRegistry& registry, const std::string& job_id) {
  std::lock_guard lock(registry.jobs->mu);
  const JobEntry* entry = registry.jobs->find(job_id);
  if (entry == nullptr) return std::nullopt;
  // The cloned callback stays usable after the lock is released, even if the job is removed
  // meanwhile.
  return RunSettings{entry->callback.clone(), entry->record.max_retries,
                     entry->record.retry_backoff};
}

void finish_run(const JobRegistry& registry, uint64_t run_id, const RunOutcome& outcome) {
  InFlightRun run;
  {
    std::lock_guard lock(registry.in_flight->mu);
    auto node = registry.in_flight->map.extract(run_id);
    // No entry means the run is not recorded as in flight, so there is nothing to account for.
    if (node.empty()) return;
    run = std::move(node.mapped());
    if (run.watched()) --registry.in_flight->watched;
  }
  if (run.timed_out) return;  // the loop already recorded this run as a timeout
  // The clock is read before the jobs mutex is taken, keeping the locked section short.
  const uint64_t now_seconds = wall_unix_seconds();
  std::lock_guard lock(registry.jobs->mu);
  JobEntry* entry = registry.jobs->find(run.job_id);
  if (entry == nullptr) return;
  JobRecord& r = entry->record;
  if (r.running > 0) --r.running;
  if (outcome.success) {
    ++r.run_count;
    r.last_error.reset();
  } else {
    ++r.error_count;
    r.last_error = outcome.error;
  }
  // Stored as whole Unix seconds in decimal text.
  r.last_run_at = std::to_string(now_seconds);
}

}  // namespace vexmora
