#include "job_table.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace vexmora {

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

void end_job(JobTable& table, JobEntry& entry, std::vector<JobEntry>* gone) {
  JobRecord& r = entry.record;
  r.ended = true;
  r.next_run_at.reset();
  table.set_enabled(entry, false);
  if (gone == nullptr || r.running > 0) return;
  if (std::optional<JobEntry> left = table.extract(r.id)) gone->push_back(std::move(*left));
}

}  // namespace vexmora
