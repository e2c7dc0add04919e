// The wait before a retry: doubling per attempt, capped at 30 s, jittered into [d/2, d).
//
//   retry_backoff 0.5 s: retry 1 waits 0.25-0.5 s, retry 2 0.5-1 s, retry 7 on 15-30 s.
//
// The jitter is a xorshift of (wall-clock term) ^ ((run_id + k) * golden ratio), so runs of
// different ids, and different retries of one run, draw independent waits.
#pragma once

#include <cstdint>

#include "clock.h"

namespace vexmora {

inline constexpr Duration kBackoffCap{30, 0};

// The base wait d for attempt k >= 1, before jitter: retry_backoff * 2^(k-1), capped.
Duration backoff_base(uint32_t k, Duration retry_backoff);

// The jittered wait before attempt k >= 1. `wall` is the wall clock at the time of the wait.
Duration backoff_delay(uint32_t k, uint64_t run_id, Duration retry_backoff, WallTime wall);

}  // namespace vexmora
