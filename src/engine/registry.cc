#include "registry.h"

#include <absl/time/clock.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace vexmora {

// ---- stop signal ----

void StopSignal::request() {
  {
    std::lock_guard lock(mu);
    stop_requested.store(true, std::memory_order_release);
  }
  wake.notify_all();
}

void StopSignal::nudge() {
  {
    std::lock_guard lock(mu);
    nudges.fetch_add(1, std::memory_order_release);
  }
  wake.notify_all();
}

void StopSignal::wait_until(Instant deadline, std::optional<uint64_t> seen_nudges) {
  std::unique_lock lock(mu);
  while (!stop_requested && !(seen_nudges && nudges != *seen_nudges)) {
    const Instant now = monotonic_now();
    if (now >= deadline) return;
    const __int128 left = nanos_between(deadline, now);
    // wait_for on the steady clock; cap a single wait so the nanosecond count cannot overflow.
    const int64_t chunk = left > INT64_C(86'400'000'000'000) ? INT64_C(86'400'000'000'000)
                                                             : static_cast<int64_t>(left);
    wake.wait_for(lock, std::chrono::nanoseconds(chunk));
  }
}

// ---- job table ----

namespace {

// Every live JobTable, for the fork handlers. Never destroyed: tables may outlive static
// destruction on threads that run on while the process exits.
struct TableList {
  std::mutex mu;
  std::vector<JobTable*> tables;  // guarded by mu
};

TableList& table_list() {
  static TableList* list = new TableList;
  return *list;
}

}  // namespace

JobTable::JobTable() {
  TableList& list = table_list();
  std::lock_guard lock(list.mu);
  list.tables.push_back(this);
}

JobTable::~JobTable() {
  TableList& list = table_list();
  std::lock_guard lock(list.mu);
  std::erase(list.tables, this);
}

void tables_before_fork() {
  TableList& list = table_list();
  list.mu.lock();  // held until after the fork: no table comes or goes meanwhile
  // In the usual lock order: every jobs mutex, then every in_flight mutex; the stop mutexes
  // (taken by nobody who holds a map) last.
  for (JobTable* t : list.tables) t->mu.lock();
  for (JobTable* t : list.tables) t->in_flight.mu.lock();
  for (JobTable* t : list.tables) {
    if (t->waker) t->waker->mu.lock();
  }
}

void tables_after_fork_in_parent() {
  TableList& list = table_list();
  for (JobTable* t : list.tables) {
    if (t->waker) t->waker->mu.unlock();
    t->in_flight.mu.unlock();
    t->mu.unlock();
  }
  list.mu.unlock();
}

void tables_after_fork_in_child() {
  TableList& list = table_list();
  for (JobTable* t : list.tables) {
    InFlightTable& in_flight = t->in_flight;
    // Every run counted as running here is the parent's (only runs with a timeout have a
    // record, so the counts are cleared rather than taken back run by run).
    t->forget_running();
    ++t->fork_epoch;
    in_flight.map.clear();
    in_flight.watched = 0;
    t->planned_wake = Instant::max();  // no loop sleeps here
    if (t->waker) {
      // Not destroyed first: destroying a condition variable waits for its waiters, and
      // the parent's waiters never leave in this process.
      new (&t->waker->wake) std::condition_variable;
      t->waker->mu.unlock();
    }
    in_flight.mu.unlock();
    t->mu.unlock();
  }
  list.mu.unlock();
}

EntrySlab::~EntrySlab() {
  for (size_t i = 0; i < generations_.size(); ++i) {
    if (live(i)) (*this)[i].~JobEntry();
  }
}

JobEntry& EntrySlab::emplace(JobEntry&& entry) {
  size_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = generations_.size();
    if (index >= UINT32_MAX) throw std::bad_alloc();  // 2^32 jobs: memory ran out first
    if ((index & kChunkMask) == 0) {
      // Not value-initialised: its pages are touched only as entries fill them.
      chunks_.push_back(std::unique_ptr<Chunk>(new Chunk));
    }
    generations_.push_back(0);
    callbacks_.push_back(nullptr);
  }
  const uint32_t generation = generations_[index] + 1;  // odd: live
  entry.handle = JobHandle{static_cast<uint32_t>(index), generation};
  JobEntry* placed = new (storage(index)) JobEntry(std::move(entry));
  generations_[index] = generation;
  callbacks_[index] = placed->callback.get();
  ++live_;
  return *placed;
}

JobEntry EntrySlab::take(size_t index) {
  JobEntry& entry = (*this)[index];
  JobEntry out(std::move(entry));
  entry.~JobEntry();
  ++generations_[index];  // even: free (and never 0 for a live slot: it wraps to 1 on reuse)
  callbacks_[index] = nullptr;
  free_.push_back(static_cast<uint32_t>(index));
  --live_;
  return out;
}

size_t JobTable::index_find(const JobId& id) const {
  if (index_.empty()) return kNotFound;
  const uint32_t hash = id_hash(id);
  const size_t mask = index_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t bucket = index_[at];
    if (bucket == 0) return kNotFound;
    if (static_cast<uint32_t>(bucket >> 32) == hash &&
        entries_[bucket_slot(bucket)].record.id == id) {
      return at;
    }
  }
}

void JobTable::index_place(uint64_t bucket) {
  const size_t mask = index_.size() - 1;
  size_t at = static_cast<uint32_t>(bucket >> 32) & mask;
  while (index_[at] != 0) at = (at + 1) & mask;
  index_[at] = bucket;
}

void JobTable::index_erase(size_t at) {
  // Backward shift: each following bucket of the run moves into the hole when its home is
  // not between the hole and itself, so that no search stops short at a tombstone-free gap.
  const size_t mask = index_.size() - 1;
  size_t hole = at;
  for (size_t next = (hole + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const size_t home = static_cast<uint32_t>(index_[next] >> 32) & mask;
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = 0;
}

void JobTable::index_grow() {
  std::vector<uint64_t> old = std::exchange(index_, {});
  index_.assign(old.empty() ? 16 : old.size() * 2, 0);
  for (const uint64_t bucket : old) {
    if (bucket != 0) index_place(bucket);
  }
}

std::optional<JobEntry> JobTable::put(JobEntry&& entry) {
  std::optional<JobEntry> replaced;
  // One search of the index: a new id (random ids always are) needs only the one that
  // finds where to insert it.
  const size_t at = index_find(entry.record.id);
  JobEntry* placed;
  if (at == kNotFound) {
    if ((entries_.size() + 1) * 5 > index_.size() * 4) index_grow();
    const uint64_t hash = id_hash(entry.record.id);
    placed = &entries_.emplace(std::move(entry));
    index_place(hash << 32 | (placed->handle.index + 1));
  } else {  // the entry goes on in its slot, with its handle
    placed = &entries_[bucket_slot(index_[at])];
    if (placed->record.enabled) due_erase(placed);
    if (placed->has_extra_run_callback()) --extra_callbacks_;
    entry.handle = placed->handle;
    replaced.emplace(std::move(*placed));
    *placed = std::move(entry);
    entries_.callback(placed->handle.index) = placed->callback.get();
  }
  if (placed->has_extra_run_callback()) ++extra_callbacks_;
  if (placed->record.enabled) due_insert(placed);
  return replaced;
}

std::optional<JobEntry> JobTable::extract(const JobId& id) {
  const size_t at = index_find(id);
  if (at == kNotFound) return std::nullopt;
  const size_t slot = bucket_slot(index_[at]);
  index_erase(at);
  JobEntry& entry = entries_[slot];
  if (entry.record.enabled) due_erase(&entry);
  if (entry.has_extra_run_callback()) --extra_callbacks_;
  return entries_.take(slot);
}

EntrySlab JobTable::take_all() {
  heap_.clear();
  lane_.clear();
  lane_head_ = lane_base_ = lane_live_ = 0;
  lane_tail_at_ = kLaneOpen;
  index_.clear();
  extra_callbacks_ = 0;
  return std::exchange(entries_, EntrySlab{});
}

void JobTable::set_enabled(JobEntry& entry, bool enabled) {
  if (entry.record.enabled == enabled) return;
  entry.record.enabled = enabled;
  if (enabled) {
    due_insert(&entry);
  } else {
    due_erase(&entry);
  }
}

void JobTable::due_insert(JobEntry* entry) {
  if (fits_lane(entry->next_run)) {
    lane_append(entry);
  } else {
    heap_insert(entry);
  }
}

void JobTable::due_erase(JobEntry* entry) {
  if ((entry->due_slot & kInLane) != 0) {
    lane_erase(entry);
  } else {
    heap_erase(entry);
  }
}

void JobTable::lane_append(JobEntry* entry) {
  entry->due_slot = kInLane | (lane_base_ + lane_.size());
  lane_.push_back(entry);
  ++lane_live_;
  lane_tail_at_ = entry->next_run;
}

void JobTable::lane_erase(JobEntry* entry) {
  const size_t index = (entry->due_slot & ~kInLane) - lane_base_;
  lane_[index] = nullptr;
  if (--lane_live_ == 0) {  // empty: it starts over and takes any time
    lane_.clear();
    lane_head_ = lane_base_ = 0;
    lane_tail_at_ = kLaneOpen;
    return;
  }
  if (index != lane_head_) return;
  while (lane_[lane_head_] == nullptr) ++lane_head_;  // a live entry follows
  drop_lane_front();
}

void JobTable::drop_lane_front_now() {
  lane_.erase(lane_.begin(), lane_.begin() + static_cast<ptrdiff_t>(lane_head_));
  lane_base_ += lane_head_;
  lane_head_ = 0;
}

void JobTable::move_due(JobEntry& entry) {
  const Instant next_run = entry.next_run;
  if ((entry.due_slot & kInLane) != 0) {
    // Its place in the lane no longer fits its time.
    lane_erase(&entry);
    due_insert(&entry);
  } else if (fits_lane(next_run)) {
    heap_erase(&entry);
    lane_append(&entry);
  } else if (!heap_order_deferred_) {
    heap_fix(entry.due_slot);
  }
}

bool JobTable::due_entries(Instant now, std::vector<JobEntry*>* out, size_t limit) const {
  out->clear();
  const auto earlier = [](const JobEntry* a, const JobEntry* b) {
    return a->next_run < b->next_run;
  };
  // Walk the part of the heap at or before `now`: a slot's children are never earlier.
  if (!heap_.empty() && heap_[0]->next_run <= now) {
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
      const size_t slot = pending.back();
      pending.pop_back();
      out->push_back(heap_[slot]);
      for (size_t child = 2 * slot + 1; child <= 2 * slot + 2 && child < heap_.size();
           ++child) {
        if (heap_[child]->next_run <= now) pending.push_back(child);
      }
    }
    std::sort(out->begin(), out->end(), earlier);
  }
  // The lane's due part is its head, in order already. The limit applies only without due
  // heap entries: those are found by a walk of the heap, which a second call would repeat.
  const size_t from_heap = out->size();
  if (from_heap > 0) limit = SIZE_MAX;
  size_t room = limit - std::min(limit, from_heap);
  for (JobEntry* const* at = lane_.data() + lane_head_; at != lane_.data() + lane_.size(); ++at) {
    JobEntry* entry = *at;
    if (entry == nullptr) continue;
    if (now < entry->next_run) break;
    if (room-- == 0) return true;
    out->push_back(entry);
  }
  if (from_heap > 0 && out->size() > from_heap) {
    std::inplace_merge(out->begin(), out->begin() + static_cast<ptrdiff_t>(from_heap),
                       out->end(), earlier);
  }
  return false;
}

std::vector<JobId> JobTable::due(Instant now) const {
  std::vector<JobEntry*> found;
  due_entries(now, &found);
  std::vector<JobId> ids;
  ids.reserve(found.size());
  for (const JobEntry* entry : found) ids.push_back(entry->record.id);
  return ids;
}

std::optional<Instant> JobTable::earliest() const {
  std::optional<Instant> found;
  if (!heap_.empty()) found = heap_[0]->next_run;
  if (lane_live_ > 0 && (!found || lane_[lane_head_]->next_run < *found)) {
    found = lane_[lane_head_]->next_run;
  }
  return found;
}

void JobTable::heap_place(size_t slot, JobEntry* entry) {
  heap_[slot] = entry;
  entry->due_slot = slot;
}

void JobTable::heap_insert(JobEntry* entry) {
  heap_.push_back(entry);
  heap_fix(heap_.size() - 1);
}

void JobTable::heap_erase(JobEntry* entry) {
  const size_t slot = entry->due_slot;
  JobEntry* last = heap_.back();
  heap_.pop_back();
  if (last == entry) return;
  heap_place(slot, last);
  if (!heap_order_deferred_) heap_fix(slot);
}

void JobTable::restore_heap_order() {
  heap_order_deferred_ = false;
  // Floyd's construction: every parent sifted down, the last parent first.
  for (size_t slot = heap_.size() / 2; slot-- > 0;) heap_sift_down(slot);
}

void JobTable::heap_sift_down(size_t slot) {
  JobEntry* entry = heap_[slot];
  for (;;) {
    size_t earliest = slot;
    Instant earliest_at = entry->next_run;
    for (size_t child = 2 * slot + 1; child <= 2 * slot + 2 && child < heap_.size(); ++child) {
      if (heap_[child]->next_run < earliest_at) {
        earliest = child;
        earliest_at = heap_[child]->next_run;
      }
    }
    if (earliest == slot) break;
    heap_place(slot, heap_[earliest]);
    slot = earliest;
  }
  heap_place(slot, entry);
}

void JobTable::heap_fix(size_t slot) {
  JobEntry* entry = heap_[slot];
  while (slot > 0) {  // towards the root while earlier than the parent
    const size_t parent = (slot - 1) / 2;
    if (!(entry->next_run < heap_[parent]->next_run)) break;
    heap_place(slot, heap_[parent]);
    slot = parent;
  }
  heap_place(slot, entry);
  heap_sift_down(slot);  // towards the leaves while a child is earlier
}

// ---- registration side ----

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

// A job left without a tick within its bounds: never due again, and gone once its runs have
// ended; at once when none runs and none is being dispatched (`gone` set: the entry goes
// there, to die after the mutex). Requires the mutex.
void end_job(JobTable& table, JobEntry& entry, std::vector<JobEntry>* gone) {
  JobRecord& r = entry.record;
  r.ended = true;
  r.next_run_at.reset();
  table.set_enabled(entry, false);
  if (gone == nullptr || r.running > 0) return;
  if (std::optional<JobEntry> left = table.extract(r.id)) gone->push_back(std::move(*left));
}

DueState* due_state(JobEntry& entry) { return entry.extras ? &entry.extras->due : nullptr; }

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

void* map_bytes(size_t n, size_t size) {
  if (n == 0) return nullptr;
  if (n > SIZE_MAX / size) throw std::bad_alloc();
  void* p = mmap(nullptr, n * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_bytes(void* p, size_t bytes) noexcept {
  if (p != nullptr) munmap(p, bytes);
}

Snapshot snapshot(const JobRegistry& registry) {
  Snapshot records;
  {
    std::lock_guard lock(registry.jobs->mu);
    records.reserve(registry.jobs->size());
    registry.jobs->for_each_entry([&](const JobEntry& entry) { records.push_back(entry.record); });
  }
  // Sorted outside the mutex, by sorting small keys and then moving each record once into
  // place: sorting the records themselves moves each some log2(n) times (a million records
  // of some 250 bytes: most of a listing's time).
  struct Key {
    uint64_t high, low;  // the id's bytes as two big-endian numbers: their order is the ids'
    size_t index;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::array<uint8_t, 16>& b = records[i].id.bytes;
    uint64_t high = 0, low = 0;
    for (size_t k = 0; k < 8; ++k) {
      high = high << 8 | b[k];
      low = low << 8 | b[8 + k];
    }
    keys[i] = Key{high, low, i};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  });
  // Position p takes the record at keys[p].index; each cycle of that permutation is
  // followed once, and a placed position is marked by pointing at itself.
  for (size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == start) continue;
    JobRecord held = std::move(records[start]);
    size_t to = start;
    for (;;) {
      const size_t from = std::exchange(keys[to].index, to);
      if (from == start) {
        records[to] = std::move(held);
        break;
      }
      records[to] = std::move(records[from]);
      to = from;
    }
  }
  return records;
}

// ---- run loop side ----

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

// ---- worker side ----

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
