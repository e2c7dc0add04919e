// The stop signal of one scheduler: its stop request and the nudges by which a registration
// wakes a sleeping loop early. The loops sleep on it, the workers wait on it between retries,
// the face requests the stop and registrations nudge.
//
// Its mutex is a leaf: taken only while neither table mutex is held (see registry.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "clock.h"

namespace vexmora {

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

}  // namespace vexmora
