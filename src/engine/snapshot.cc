#include "snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace vexmora {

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

}  // namespace vexmora
