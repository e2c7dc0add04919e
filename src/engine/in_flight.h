// Runs in flight: the request a loop hands a worker, and the in-flight table of the runs that
// can time out (run id -> InFlightRun), with the pooled memory of its nodes.
//
// The loop adds records as it dispatches and marks them timed out; workers look them up as a
// run begins and drop them as it ends. InFlightTable::mu guards the map and the watched count;
// whoever also changes a job's slot count takes the jobs mutex first (see registry.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "fast_mutex.h"
#include "job_id.h"
#include "job_record.h"

namespace vexmora {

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

}  // namespace vexmora
