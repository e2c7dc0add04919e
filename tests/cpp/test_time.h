// Time helpers for the tests: zones pinned by name, instants written in RFC 3339.
//
//   time_at("2025-11-02T01:30:30-04:00")   an absolute time, offset explicit
//   pinned_zone("America/New_York")        loaded from the zone database, never the machine's
#pragma once

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "clock.h"

namespace vexmora {

// How gtest shows instants and durations in failure messages.
inline void PrintTo(const Instant& i, std::ostream* os) {
  *os << i.seconds << "s+" << i.nanos << "ns";
}
inline void PrintTo(const Duration& d, std::ostream* os) {
  *os << d.seconds << "s+" << d.nanos << "ns";
}

inline absl::TimeZone pinned_zone(std::string_view name) {
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(std::string(name), &zone)) {
    ADD_FAILURE() << "time zone " << name << " is not installed";
  }
  return zone;
}

inline absl::Time time_at(std::string_view rfc3339) {
  absl::Time t;
  std::string error;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(rfc3339), &t, &error)) {
    ADD_FAILURE() << "bad time '" << rfc3339 << "': " << error;
  }
  return t;
}

}  // namespace vexmora
