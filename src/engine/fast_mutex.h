// A mutex for what every run passes through (the job and in-flight tables, the request
// channel): one compare-and-swap to take it and one exchange to give it back while nobody
// waits, where pthread_mutex_lock and its unlock run some 60 instructions between them. A
// run takes such mutexes three times or more (its dispatch, its receipt, its end).
//
// Waiters sleep on the state word (std::atomic::wait: a futex on Linux, after the few
// pauses and yields that the library tries first). Not recursive, no owner check: the same
// contract as std::mutex, and usable with std::lock_guard, std::unique_lock and
// std::condition_variable_any.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexmora {

class FastMutex {
 public:
  FastMutex() = default;
  FastMutex(const FastMutex&) = delete;
  FastMutex& operator=(const FastMutex&) = delete;

  void lock() {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    lock_contended(seen);
  }

  bool try_lock() {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;     // taken, nobody waits
  static constexpr uint32_t kContended = 2;  // taken, and somebody may wait

  // Marks the mutex contended and sleeps until it is free; whoever takes it here leaves it
  // marked contended, since others may still wait (one needless wake-up at worst).
  void lock_contended(uint32_t seen) {
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace vexmora
