#include "backoff.h"

#include <cmath>

namespace vexmora {

Duration backoff_base(uint32_t k, Duration retry_backoff) {
  const uint32_t exponent = k == 0 ? 0 : (k - 1 < 32 ? k - 1 : 32);
  uint64_t m = uint64_t{1} << exponent;
  if (m > 4'294'967'295u) m = 4'294'967'295u;
  const unsigned __int128 seconds = static_cast<unsigned __int128>(retry_backoff.seconds) * m;
  Duration d = kBackoffCap;
  if (seconds <= UINT64_MAX) {
    d = duration_from_nanos(seconds * kNanosPerSecond +
                            static_cast<unsigned __int128>(retry_backoff.nanos) * m);
  }
  return d < kBackoffCap ? d : kBackoffCap;
}

Duration backoff_delay(uint32_t k, uint64_t run_id, Duration retry_backoff, WallTime wall) {
  const uint64_t t = wall.seconds < 0
                         ? 0
                         : static_cast<uint64_t>(wall.seconds) ^ static_cast<uint64_t>(wall.nanos);
  if (retry_backoff.is_zero()) return Duration{};
  const Duration d = backoff_base(k, retry_backoff);
  Duration h{d.seconds / 2, d.nanos / 2};
  if (d.seconds % 2 == 1) h.nanos += kNanosPerSecond / 2;

  uint64_t x = t ^ ((run_id + k) * 0x9E3779B97F4A7C15ull);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;

  // u * h in double seconds, back to whole nanoseconds: nearest, ties to even (nearbyint
  // under the default rounding mode). h is at most 15 s, so the count fits easily.
  const double jitter_nanos = std::nearbyint(u * to_seconds(h) * 1e9);
  const Duration jitter = duration_from_nanos(static_cast<uint64_t>(jitter_nanos));
  return duration_from_nanos(to_nanos(h) + to_nanos(jitter));
}

}  // namespace vexmora
