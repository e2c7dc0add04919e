// The job table: the entries in an EntrySlab, the id index over them, and the enabled ones
// ordered by due time (a lane and a heap), with the table-wide state the loop and workers
// share (listener, pending loop events, fork epoch, planned wake). JobRegistry bundles it
// with the run id counter.
//
// Called by the registration side, the loop's side and the workers' side, always under
// JobTable::mu (everything below it is guarded by it unless said otherwise); the in-flight
// table it holds has its own mutex, taken after this one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "clock.h"
#include "fast_mutex.h"
#include "in_flight.h"
#include "job_id.h"
#include "job_record.h"
#include "py_handle.h"
#include "stop_signal.h"

namespace vexmora {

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
  // Every table is listed process-wide while it exists, for the fork handlers (fork.h).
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

// A job left without a tick within its bounds: never due again, and gone once its runs have
// ended; at once when none runs and none is being dispatched (`gone` set: the entry goes
// there, to die after the mutex). Requires the mutex.
void end_job(JobTable& table, JobEntry& entry, std::vector<JobEntry>* gone);

}  // namespace vexmora
