/*
 * Sets the stop flag or bumps the nudge count under the mutex before notifying, so a waiter that
 * tested both under that mutex cannot miss the wake-up; wait_until retests after every wake.
 */
#include "stop_signal.h"

#include <chrono>

namespace vexmora {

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
  // Any change from the caller's count ends the wait; without `seen_nudges`, only a stop or the
  // deadline does.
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

}  // namespace vexmora
