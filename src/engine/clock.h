// Instants, durations and the clocks they come from.
//
// Scheduling runs on the monotonic clock; wall-clock time is only used for the
// Unix-second texts shown to users, for local civil time and for jitter seeds.
//
//   Instant   a monotonic reading: signed 64-bit seconds + nanoseconds [0, 1e9)
//   Duration  a non-negative span: unsigned 64-bit seconds + nanoseconds [0, 1e9)
//
// Adding a Duration to an Instant saturates at Instant::max() instead of
// overflowing, so "effectively never" is representable.
#pragma once

#include <time.h>

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora {

inline constexpr uint32_t kNanosPerSecond = 1'000'000'000;

struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;

  constexpr bool is_zero() const { return seconds == 0 && nanos == 0; }
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static constexpr Instant max() { return Instant{INT64_MAX, kNanosPerSecond - 1}; }
  static constexpr Instant min() { return Instant{INT64_MIN, 0}; }
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  // Written out: the loop compares due times several times per run, and the defaulted
  // ordering above is not always inlined.
  friend constexpr bool operator<(const Instant& a, const Instant& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
  }
  friend constexpr bool operator>(const Instant& a, const Instant& b) { return b < a; }
  friend constexpr bool operator<=(const Instant& a, const Instant& b) { return !(b < a); }
  friend constexpr bool operator>=(const Instant& a, const Instant& b) { return !(a < b); }
};

// CLOCK_MONOTONIC.
Instant monotonic_now();

// CLOCK_REALTIME as (seconds, nanos) since the Unix epoch; seconds may be negative.
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
};
WallTime wall_now();

// Whole Unix seconds of the wall clock, 0 when it reads before 1970. Inline: every interval
// tick's reschedule reads it.
inline uint64_t wall_unix_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

// instant + d, saturating at Instant::max(). Inline: every reschedule steps a grid by it.
inline Instant add(Instant instant, Duration d) {
  uint32_t nanos = instant.nanos + d.nanos;  // < 2e9: both parts are below 1e9
  int64_t carry = 0;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    carry = 1;
  }
  int64_t seconds;
  if (d.seconds > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(instant.seconds, static_cast<int64_t>(d.seconds), &seconds) ||
      __builtin_add_overflow(seconds, carry, &seconds)) {
    // Past the largest instant, or a span too large for 64 signed bits: only a negative
    // instant can bring it back in range, which the 128-bit sum decides.
    const __int128 wide = __int128{instant.seconds} + d.seconds + carry;
    if (wide > INT64_MAX) return Instant::max();
    seconds = static_cast<int64_t>(wide);
  }
  return Instant{seconds, nanos};
}

// Whole seconds from `earlier` to `later` (later >= earlier), rounded down, without a
// division: every reschedule turns a due time into Unix seconds by it.
inline uint64_t whole_seconds_between(Instant later, Instant earlier) {
  // The difference is below 2^64 and modular arithmetic gives it exactly.
  const uint64_t seconds =
      static_cast<uint64_t>(later.seconds) - static_cast<uint64_t>(earlier.seconds);
  return later.nanos < earlier.nanos ? seconds - 1 : seconds;
}

// a - b in nanoseconds as a signed 128-bit count.
__int128 nanos_between(Instant a, Instant b);

// A nanosecond count (non-negative) as a Duration, saturating at the largest Duration.
Duration duration_from_nanos(unsigned __int128 nanos);
unsigned __int128 to_nanos(Duration d);

// Seconds given as a double (finite, >= 0), rounded to the nearest nanosecond.
// Empty when the value does not fit (2^64 seconds or more).
std::optional<Duration> duration_from_seconds(double seconds);

// The duration in seconds as a double: whole seconds + nanos / 1e9.
double to_seconds(Duration d);

// Whole Unix seconds as users see them: decimal text, with "-" before 1970. Due times are
// computed on every run but read only when jobs are listed, so they are kept as numbers and
// written out there. 128 bits: a far due time is the wall clock plus up to 2^64 s. Aligned
// to 8 bytes rather than 16 (x86-64 and AArch64 load it either way): every job keeps two,
// and 16-byte alignment would pad each, and the job's record, by 8 bytes.
struct __attribute__((packed, aligned(8))) UnixSeconds {
  __int128 value = 0;

  std::string text() const;
  friend constexpr bool operator==(const UnixSeconds&, const UnixSeconds&) = default;
  // Against the text, for tests and checks that speak in texts.
  friend bool operator==(const UnixSeconds& seconds, std::string_view text) {
    return seconds.text() == text;
  }
};
std::ostream& operator<<(std::ostream& out, const UnixSeconds& seconds);

// std::optional's reading side in the space of the value alone: absence is a value that
// the type never holds otherwise (`Absent::value()`). For the times that every job's record
// keeps, where std::optional's flag would pad each by 8 bytes.
template <class T, class Absent>
class Compact {
 public:
  constexpr Compact() = default;
  constexpr Compact(std::nullopt_t) {}
  constexpr Compact(const T& value) : value_(value) {}
  constexpr Compact(const std::optional<T>& value) : value_(value ? *value : Absent::value()) {}

  constexpr bool has_value() const { return !(value_ == Absent::value()); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const T& operator*() const { return value_; }
  constexpr const T* operator->() const { return &value_; }
  constexpr void reset() { value_ = Absent::value(); }
  friend constexpr bool operator==(const Compact&, const Compact&) = default;

 private:
  T value_ = Absent::value();
};

struct NoUnixSeconds {  // below any reading of a clock, and any sum of one
  static constexpr UnixSeconds value() {
    return UnixSeconds{static_cast<__int128>(static_cast<unsigned __int128>(1) << 127)};
  }
};
using MaybeUnixSeconds = Compact<UnixSeconds, NoUnixSeconds>;

// Display form used in messages, exact and without rounding:
//   2s, 2.5s, 1.000001s, 250ms, 1.5ms, 100µs, 7ns
std::string format_duration(Duration d);

}  // namespace vexmora
