/*
 * Reads the monotonic and wall clocks, converts between Duration, nanosecond counts and doubles,
 * and writes durations and 128-bit Unix seconds as exact decimal text. Conversions into Duration
 * saturate or return empty rather than wrap.
 */
#include "clock.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <ostream>

namespace vexmora {

Instant monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

WallTime wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

__int128 nanos_between(Instant a, Instant b) {
  // Both parts are widened before subtracting, so extreme seconds cannot overflow. The nanosecond
  // part may be negative: {2,100} - {1,900} gives 1e9 - 800 = 999999200.
  return (__int128{a.seconds} - b.seconds) * kNanosPerSecond +
         (int64_t{a.nanos} - int64_t{b.nanos});
}

Duration duration_from_nanos(unsigned __int128 nanos) {
  const unsigned __int128 seconds = nanos / kNanosPerSecond;
  // Counts past the largest Duration clamp to it.
  if (seconds > UINT64_MAX) return Duration{UINT64_MAX, kNanosPerSecond - 1};
  return Duration{static_cast<uint64_t>(seconds), static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

unsigned __int128 to_nanos(Duration d) {
  return static_cast<unsigned __int128>(d.seconds) * kNanosPerSecond + d.nanos;
}

std::optional<Duration> duration_from_seconds(double seconds) {
  // NaN fails the >= test, so it is rejected together with negative values.
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) return std::nullopt;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // 2^64 is exact as a double, and any smaller double floors to a value that fits in uint64_t.
  if (seconds >= kTwoTo64) return std::nullopt;
  const double whole = std::floor(seconds);
  uint64_t secs = static_cast<uint64_t>(whole);
  double frac_nanos = std::nearbyint((seconds - whole) * 1e9);
  uint64_t nanos = static_cast<uint64_t>(frac_nanos);
  // Rounding can carry a whole second. For 1.9999999999, the fraction rounds to 1e9 nanos, so the
  // result is {2, 0}.
  if (nanos >= kNanosPerSecond) {
    if (secs == UINT64_MAX) return std::nullopt;
    ++secs;
    nanos -= kNanosPerSecond;
  }
  return Duration{secs, static_cast<uint32_t>(nanos)};
}

double to_seconds(Duration d) { return static_cast<double>(d.seconds) + d.nanos / 1e9; }

namespace {

// whole + ("." + rest as `digits` digits with trailing zeros removed, if rest != 0) + unit
std::string with_fraction(uint64_t whole, uint64_t rest, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (rest != 0) {
    std::string frac = std::to_string(rest);
    // Left-pads to `digits` places, since rest is below 10^digits. For rest 5000 at 6 digits this
    // gives "005000", which trims to "005".
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  if (d.seconds >= 1) return with_fraction(d.seconds, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return std::to_string(d.nanos) + "ns";
}

std::string UnixSeconds::text() const {
  // Digits from the end of a buffer that holds any 128-bit value and its sign.
  char buffer[41];
  char* end = buffer + sizeof buffer;
  char* at = end;
  unsigned __int128 magnitude =
      value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  // 64-bit division while the value fits: the common case, and far cheaper.
  while (magnitude > UINT64_MAX) {
    *--at = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  uint64_t small = static_cast<uint64_t>(magnitude);
  do {
    *--at = static_cast<char>('0' + static_cast<int>(small % 10));
    small /= 10;
  } while (small != 0);
  if (value < 0) *--at = '-';
  return std::string(at, end);
}

std::ostream& operator<<(std::ostream& out, const UnixSeconds& seconds) {
  return out << seconds.text();
}

}  // namespace vexmora
