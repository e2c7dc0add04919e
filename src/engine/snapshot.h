// The listing's snapshot: a copy of every job's record, sorted by id, in memory mapped from
// the system when large (MappedAllocator). Called by the faces' listings; the copy is taken
// under one hold of the jobs mutex and sorted after it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "job_record.h"
#include "job_table.h"

namespace vexmora {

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

// Copies of every record, sorted by id, taken under one hold of the jobs mutex.
using Snapshot = std::vector<JobRecord, MappedAllocator<JobRecord>>;
Snapshot snapshot(const JobRegistry& registry);

}  // namespace vexmora
