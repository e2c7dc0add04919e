// The job table and the in-flight table, and every operation on them.
//
// Shared pieces of one Scheduler (each reference-counted; every holder keeps its own copy):
//   jobs         JobTable: id -> JobEntry, everything in it guarded by JobTable::mu; it
//                holds the in-flight table (run id -> InFlightRun, guarded by InFlightTable::mu)
//                of the runs that can time out: other runs need no record, their request
//                carries the job's handle
//   next_run_id  atomic counter, fetch-and-add per dispatch
//   stop         StopSignal: stop_requested written under StopSignal::mu (and read without
//                it), condition `wake`
//
// Lock order: the interpreter lock, then jobs, then in_flight. Whoever changes both a run
// record and its job's slot count (dispatch, a timeout, a run's end) nests jobs -> in_flight,
// so that nobody, a forked child included, sees one change without the other. The stop mutex
// is taken only while neither table is held. Nobody waits for the interpreter lock while
// holding jobs (the run loop never takes it at all).
//
// A run, seen from the tables (the timeouts only for a job with a timeout):
//
//   dispatched ──► executing ──► finished          (finish_run records the outcome)
//        │             │
//        │             └──► timed out ──► finished (the loop records the timeout; the
//        │                                          worker's late outcome is dropped)
//        └──► timed out while queued ──► dropped   (begin_run: never called)
#pragma once

#include <absl/time/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"
#include "error.h"
#include "fast_mutex.h"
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

// Whole pages from the system for `n` objects of `size` bytes, and their return.
void* map_bytes(size_t n, size_t size);  // throws std::bad_alloc
void unmap_bytes(void* p, size_t bytes) noexcept;

// Memory for a listing's copy of every record (some 250 bytes a job): a large copy is mapped
// from the system and given back to it on release. From malloc, the first release of a block
// that large raises glibc's mmap and trim thresholds for the whole process; from then on such
// blocks, and everything else below the new threshold, are carved from the threads' arenas,
// which keep what they grow. A small copy comes from the heap (a mapping costs system calls).
template <class T>
struct MappedAllocator {
  using value_type = T;
  static constexpr size_t kMapFrom = size_t{64} << 10;  // bytes

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n < kMapFrom / sizeof(T)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(map_bytes(n, sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n < kMapFrom / sizeof(T)) return std::allocator<T>().deallocate(p, n);
    unmap_bytes(p, n * sizeof(T));
  }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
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

struct StopSignal {
  std::mutex mu;
  // Both written under mu, so that a waiter that tested them under mu cannot miss the
  // notification that follows; atomic, so that the loop reads them on every pass without it.
  std::atomic<bool> stop_requested{false};  // only ever goes false -> true
  std::atomic<uint64_t> nudges{0};          // bumped when a job is due earlier than planned
  std::condition_variable wake;

  bool requested() const { return stop_requested.load(std::memory_order_acquire); }
  // Sets the flag and wakes every waiter (the loops' sleeps, the workers' back-off waits).
  void request();
  // Tells sleeping loops that the job table has a job due before they planned to wake.
  void nudge();
  uint64_t nudge_count() const { return nudges.load(std::memory_order_acquire); }
  // Sleeps until `deadline` (monotonic) or a stop request, whichever comes first; with
  // `seen_nudges`, also until nudge() has been called since that count was read.
  void wait_until(Instant deadline, std::optional<uint64_t> seen_nudges = std::nullopt);
};

struct InFlightRun {
  JobId job_id;
  JobHandle job;
  std::optional<Instant> deadline;  // dispatch pass's now + timeout
  Instant tick;                     // the due time the run was dispatched for
  bool timed_out = false;
  // A worker looked it up to call it (set only while the table has a listener): a timed-out
  // run that is begun still executes, and its job's `started` counts it until it times out.
  bool begun = false;

  bool watched() const { return deadline && !timed_out; }
};

// Memory for the in-flight table's nodes, kept for reuse: a run record is made by the loop
// and dropped by a worker, and from the heap each such pair costs a malloc and a free on
// the per-run path. Not thread-safe: used only under the in-flight mutex.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    while (free_ != nullptr) ::operator delete(std::exchange(free_, free_->next));
  }
  void* take(size_t bytes) {
    if (free_ == nullptr) return ::operator new(std::max(bytes, sizeof(Free)));
    return std::exchange(free_, free_->next);
  }
  void give(void* block) { free_ = new (block) Free{free_}; }

 private:
  struct Free {
    Free* next;
  };
  Free* free_ = nullptr;
};

// Hands single objects at least as large as `Floor` (the map's nodes) to a NodePool; every
// other allocation (the bucket arrays) goes to the heap.
template <class T, size_t Floor>
struct PooledAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = PooledAllocator<U, Floor>;
  };
  NodePool* pool;

  explicit PooledAllocator(NodePool* p) noexcept : pool(p) {}
  template <class U>
  PooledAllocator(const PooledAllocator<U, Floor>& other) noexcept : pool(other.pool) {}
  static constexpr bool pooled(size_t n) { return n == 1 && sizeof(T) >= Floor; }
  T* allocate(size_t n) {
    if (pooled(n)) return static_cast<T*>(pool->take(sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (pooled(n)) return pool->give(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const PooledAllocator<U, Floor>& other) const noexcept {
    return pool == other.pool;
  }
};

struct InFlightTable {
  using Value = std::pair<const uint64_t, InFlightRun>;
  using Map = std::unordered_map<uint64_t, InFlightRun, std::hash<uint64_t>,
                                 std::equal_to<uint64_t>, PooledAllocator<Value, sizeof(Value)>>;
  FastMutex mu;
  NodePool pool;  // before the map, which gives its nodes back to it as it is destroyed
  Map map{0, std::hash<uint64_t>(), std::equal_to<uint64_t>(),
          PooledAllocator<Value, sizeof(Value)>(&pool)};  // guarded by mu
  size_t watched = 0;  // guarded by mu: records with a deadline that have not timed out
};

// Events that the loop sees (it never takes the interpreter lock) and a worker delivers to
// the scheduler's listener. Only a scheduler with a listener collects them.
enum class LoopEventKind : uint8_t { Timeout, Coalesced, Missed };

struct LoopEvent {
  LoopEventKind kind;
  JobId job_id;
  Instant tick;        // the tick concerned; of Missed, the first tick stepped over
  // Missed: how many ticks were stepped over. Coalesced: how many of the job's runs in
  // progress still wait for a worker (0: all of them are executing).
  uint64_t count = 1;
};

// The entries by slot index, in chunks that never move: the due order and the runs'
// handles point into them, and a table of many jobs pays no allocation, allocator header or
// map node per job. A slot's generation is odd while it holds an entry and changes when the
// entry goes, so that a handle of the entry that left finds nothing, even once the slot
// holds another. Not thread-safe: the table's mutex guards it.
class EntrySlab {
 public:
  EntrySlab() = default;
  EntrySlab(EntrySlab&& other) noexcept { swap(other); }
  EntrySlab& operator=(EntrySlab&& other) noexcept {
    EntrySlab(std::move(other)).swap(*this);
    return *this;
  }
  ~EntrySlab();  // destroys the entries it still holds

  size_t size() const { return live_; }
  size_t slot_count() const { return generations_.size(); }
  bool live(size_t index) const { return (generations_[index] & 1) != 0; }
  uint32_t generation(size_t index) const { return generations_[index]; }
  JobEntry& operator[](size_t index) const {
    return *std::launder(reinterpret_cast<JobEntry*>(storage(index)));
  }
  // The entry's callback, kept beside the others for the collector's walk (see JobTable).
  _object*& callback(size_t index) { return callbacks_[index]; }
  const std::vector<_object*>& callbacks() const { return callbacks_; }

  // Moves `entry` into a free slot and sets its handle; returns the entry in its place.
  JobEntry& emplace(JobEntry&& entry);
  // Moves the entry out of its slot and frees the slot.
  JobEntry take(size_t index);

 private:
  // 512 entries a chunk: some 100 KiB, below malloc's threshold for a mapping of its own,
  // so that a chunk freed with one scheduler is reused by the next rather than mapped
  // afresh (and its pages faulted in again).
  static constexpr size_t kChunkBits = 9;
  static constexpr size_t kChunkMask = (size_t{1} << kChunkBits) - 1;
  struct Chunk {
    alignas(JobEntry) unsigned char bytes[sizeof(JobEntry) << kChunkBits];
  };
  // Where slot `index`'s entry lives (or will, once emplaced).
  unsigned char* storage(size_t index) const {
    return chunks_[index >> kChunkBits]->bytes + (index & kChunkMask) * sizeof(JobEntry);
  }
  void swap(EntrySlab& other) noexcept {
    chunks_.swap(other.chunks_);
    generations_.swap(other.generations_);
    callbacks_.swap(other.callbacks_);
    free_.swap(other.free_);
    std::swap(live_, other.live_);
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<uint32_t> generations_;  // by slot; odd while live
  std::vector<_object*> callbacks_;    // by slot; the live entries' PyObjects (they hold them)
  std::vector<uint32_t> free_;         // slots to reuse
  size_t live_ = 0;
};

// The job table plus the enabled entries ordered by due time, so that a pass finds due jobs
// and the next wake-up without visiting every job. Entries live in an EntrySlab, found by id
// through an open-addressed index; the order points at them and each entry knows its place
// in it.
//
// The order has two parts. The lane is a queue of entries whose due times only grow from
// head to tail: an entry due no earlier than the lane's last goes to its tail, in O(1).
// Jobs on one period, or on one cron expression, are rescheduled in the order they come
// due, each to a time after all others', so in the usual case every reschedule is such an
// append and a pass takes its due entries from the head in order, without sorting. Any
// other entry goes to a binary heap. Due entries are the lane's head merged with the
// heap's top; removing from the lane leaves a gap that the head steps over.
class JobTable {
 public:
  // Every table is listed process-wide while it exists, for the fork handlers below.
  JobTable();
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  FastMutex mu;
  // The scheduler's in-flight table. It lives as long as the job table, so that a forked
  // child can free the slots of the runs that exist only in its parent.
  InFlightTable in_flight;
  // The scheduler's stop signal, through which a registration wakes a sleeping loop when
  // the new job is due before the loop planned to wake. Set once, before any sharing.
  std::shared_ptr<StopSignal> waker;

  // All below require `mu`.
  size_t size() const { return entries_.size(); }
  JobEntry* find(const JobId& id) {
    const size_t at = index_find(id);
    return at == kNotFound ? nullptr : &entries_[bucket_slot(index_[at])];
  }
  JobEntry* find(JobHandle handle) {
    // A real handle's generation is odd; a free slot's is even (0 included, which the
    // default handle has).
    if (handle.index >= entries_.slot_count() || (handle.generation & 1) == 0) return nullptr;
    return entries_.generation(handle.index) == handle.generation ? &entries_[handle.index]
                                                                   : nullptr;
  }
  // Inserts or replaces; a replaced entry is handed back so it can die outside the mutex.
  // A replacing entry takes over the handle, so that runs of the job dispatched before it
  // was replaced are counted on the job as it is now (as a lookup by id would).
  std::optional<JobEntry> put(JobEntry&& entry);
  // Takes the entry out (empty when there is none), to die outside the mutex.
  std::optional<JobEntry> extract(const JobId& id);
  // Takes every entry out (they die with the returned slab, outside the mutex).
  EntrySlab take_all();
  void set_next_run(JobEntry& entry, Instant next_run) {
    entry.next_run = next_run;
    if (!entry.record.enabled) return;
    // The usual move, inline: an entry at the lane's head to its tail. The head goes on to
    // the next live entry (there is one: this one, appended), and the live count stays.
    if ((entry.due_slot & kInLane) != 0 &&
        (entry.due_slot & ~kInLane) - lane_base_ == lane_head_ && fits_lane(next_run)) {
      lane_[lane_head_] = nullptr;
      entry.due_slot = kInLane | (lane_base_ + lane_.size());
      lane_.push_back(&entry);
      lane_tail_at_ = next_run;
      while (lane_[lane_head_] == nullptr) ++lane_head_;
      drop_lane_front();
      return;
    }
    move_due(entry);
  }
  // Puts the entry among the due ones or takes it out (a paused or ended job is never due).
  void set_enabled(JobEntry& entry, bool enabled);
  // Enabled jobs due at or before `now`, earliest first.
  std::vector<JobId> due(Instant now) const;
  // The same entries, earliest first, into `out` (cleared first). With a limit, at most that
  // many when none of them waits in the heap; true when due entries were left out.
  bool due_entries(Instant now, std::vector<JobEntry*>* out, size_t limit = SIZE_MAX) const;
  std::optional<Instant> earliest() const;
  // Between these two, set_next_run and set_enabled(false) leave the heap out of order, and
  // restore_heap_order() rebuilds it in one sweep: cheaper than restoring the order after
  // each change when a large part of the heap changes at once (many jobs due together).
  void defer_heap_order() { heap_order_deferred_ = true; }
  void restore_heap_order();
  size_t heap_size() const { return heap_.size(); }
  size_t due_count() const { return heap_.size() + lane_live_; }  // the enabled entries
  // Calls visit(callback) for each job's callback and extra-run callback, stopping at the
  // first nonzero answer, which it returns: the garbage collector's walk. The callbacks are
  // read from one array rather than from the entries: a collection walks a million jobs in
  // milliseconds instead of a cache miss per job.
  template <class Visit>
  int visit_callbacks(Visit&& visit) const {
    for (_object* callback : entries_.callbacks()) {
      if (callback == nullptr) continue;
      if (const int stop = visit(callback)) return stop;
    }
    if (extra_callbacks_ == 0) return 0;
    int stop = 0;
    for_each_entry([&](const JobEntry& entry) {
      if (stop == 0 && entry.has_extra_run_callback()) {
        stop = visit(entry.extras->extra_run_callback.get());
      }
    });
    return stop;
  }
  // Calls f(entry) for every entry, in the order of their slots: about the order in which
  // they were made, and of their addresses.
  template <class F>
  void for_each_entry(F&& f) const {
    for (size_t i = 0; i < entries_.slot_count(); ++i) {
      if (entries_.live(i)) f(std::as_const(entries_[i]));
    }
  }
  // Sets every job's running count to 0 (in a forked child: the runs are the parent's).
  void forget_running() {
    for (size_t i = 0; i < entries_.slot_count(); ++i) {
      if (entries_.live(i)) entries_[i].record.running = entries_[i].record.started = 0;
    }
  }
  // Bumped in a forked child: runs dispatched before the fork belong to the parent, and
  // their ends, should a worker that forked come back in the child, are not counted.
  uint32_t fork_epoch = 0;
  // When the loop that slept last plans to wake; registrations due earlier nudge it.
  Instant planned_wake = Instant::max();
  // When the current loop started: the ticks that came before were not its to miss (a loop
  // started in a process forked after registration, or started late).
  Instant loop_started = Instant::min();

  // The listener told of every run's outcome and of the loop's events (vexmora_plus), or
  // empty (vexmora: nothing is collected, nothing is called).
  PyHandle listener;
  bool listener_wants_successes = true;   // false: only failures and the loop's events
  std::vector<LoopEvent> pending_events;  // collected while `listener` is set
  // Workers name their Python thread objects after their threads ("vexmora-worker-0")
  // instead of leaving the interpreter's "Dummy-1". Set once, before any loop starts.
  bool name_python_threads = false;
  // Set once, before any job is added: every record's last_run_at then holds nanoseconds
  // since the epoch instead of whole seconds (vexmora_plus shows the run's end to the
  // microsecond; vexmora's listing shows whole seconds and leaves it unset). The clock
  // reading is the one finish_run takes anyway, so a run pays nothing for it.
  bool precise_last_run = false;
  // Set with pending_events growing, cleared by the loop that hands them to a worker: the
  // loop tests it without the mutex on every pass.
  std::atomic<bool> events_pending{false};
  void add_event(LoopEventKind kind, const JobId& id, Instant tick, uint64_t count = 1) {
    if (!listener.get()) return;
    pending_events.push_back(LoopEvent{kind, id, tick, count});
    events_pending.store(true, std::memory_order_release);
  }

 private:
  static constexpr size_t kNotFound = SIZE_MAX;
  static constexpr size_t kInLane = size_t{1} << 63;  // in due_slot: a lane position
  static constexpr Instant kLaneOpen{INT64_MIN, 0};    // an empty lane takes any time

  // The id index: open addressing with linear probing over buckets of (32 bits of the id's
  // hash << 32 | slot + 1), 0 for an empty bucket. The hash bits spare a look at the entry
  // for all but the bucket sought, and let the index grow without reading any entry.
  static uint32_t id_hash(const JobId& id) {
    return static_cast<uint32_t>((JobIdHash()(id) * UINT64_C(0x9E3779B97F4A7C15)) >> 32);
  }
  static size_t bucket_slot(uint64_t bucket) { return static_cast<uint32_t>(bucket) - 1; }
  size_t index_find(const JobId& id) const;  // the bucket, or kNotFound
  void index_place(uint64_t bucket);  // into the first empty bucket from its home on
  void index_erase(size_t at);
  void index_grow();
  void due_insert(JobEntry* entry);
  void due_erase(JobEntry* entry);
  void lane_append(JobEntry* entry);
  void lane_erase(JobEntry* entry);
  // Drops the gone part before the head once it is the larger half: each entry is moved at
  // most once per pass of the head over it.
  void drop_lane_front() {
    if (lane_head_ >= 64 && lane_head_ * 2 >= lane_.size()) drop_lane_front_now();
  }
  void drop_lane_front_now();
  bool fits_lane(Instant next_run) const {
    // A job that never comes due (a cron expression without a match) would close the lane
    // to every other entry: it waits in the heap.
    return next_run >= lane_tail_at_ && next_run != Instant::max();
  }
  void move_due(JobEntry& entry);  // set_next_run's other cases
  void heap_insert(JobEntry* entry);
  void heap_erase(JobEntry* entry);
  void heap_fix(size_t slot);  // restores the heap order around one changed slot
  void heap_sift_down(size_t slot);
  void heap_place(size_t slot, JobEntry* entry);

  EntrySlab entries_;
  std::vector<uint64_t> index_;  // a power of two in size, at most 4/5 full; or empty
  size_t extra_callbacks_ = 0;       // entries with an extra-run callback (set before put)
  std::vector<JobEntry*> heap_;      // min-heap on next_run
  bool heap_order_deferred_ = false;
  // The lane: lane_[i] is at position lane_base_ + i (what due_slot holds); null where an
  // entry left. lane_head_ is the first live one while any is live.
  std::vector<JobEntry*> lane_;
  size_t lane_head_ = 0;
  size_t lane_base_ = 0;
  size_t lane_live_ = 0;
  Instant lane_tail_at_ = kLaneOpen;  // the due time last appended: the least the next takes
};

// The bundle that decorators, loops and workers copy.
struct JobRegistry {
  std::shared_ptr<JobTable> jobs = std::make_shared<JobTable>();
  std::shared_ptr<std::atomic<uint64_t>> next_run_id = std::make_shared<std::atomic<uint64_t>>(0);
};

// ---- fork ----
//
// Around fork() (pthread_atfork): the parent's threads may hold a table mutex at the moment
// of fork, and they do not exist in the child, so every table mutex (jobs, in-flight, stop)
// is taken before the fork and let go after it on both sides. In the child, which has no
// loop and no workers, the runs in flight belong to the parent: their records are dropped,
// every job's slots freed (their timeouts are never recorded there) and the fork epoch
// bumped (a worker that forked and comes back in the child does not count its run); the
// stop signals' condition variables, which may count the parent's sleepers, are made anew.

void tables_before_fork();
void tables_after_fork_in_parent();
void tables_after_fork_in_child();

// ---- registration side (called with the interpreter lock held) ----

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

// Copies of every record, sorted by id, taken under one hold of the jobs mutex.
using Snapshot = std::vector<JobRecord, MappedAllocator<JobRecord>>;
Snapshot snapshot(const JobRegistry& registry);

// ---- run loop side (never touches Python) ----

struct RunRequest {
  JobId job_id;
  uint64_t run_id = 0;
  Instant tick;               // the due time it was dispatched for (told to a listener)
  bool has_deadline = false;  // only such a run has a run record (it can time out)
  bool deliver_events = false;  // not a run: hand the loop's pending events to the listener
  bool extra_run = false;       // asked for by run_now()
  JobHandle job;                // the job, found again through it
  uint32_t fork_epoch = 0;      // JobTable::fork_epoch when dispatched
};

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

// ---- worker side ----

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

// "execution exceeded its timeout of 2s; the scheduler stopped waiting on it (...)"
std::string timeout_text(Duration timeout);

}  // namespace vexmora
