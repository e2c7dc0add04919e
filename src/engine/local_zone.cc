#include "local_zone.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace vexmora {

namespace {

struct ZoneCache {
  std::mutex mu;
  bool loaded = false;            // guarded by mu
  std::optional<std::string> tz;  // guarded by mu: TZ as last read; empty when unset
  absl::TimeZone zone;            // guarded by mu
};

// Never destroyed: loops and workers may still ask for the zone while the process exits.
ZoneCache& cache() {
  static ZoneCache* c = new ZoneCache;
  return *c;
}

bool same_tz(const std::optional<std::string>& known, const char* value) {
  return value == nullptr ? !known.has_value() : known.has_value() && *known == value;
}

}  // namespace

void refresh_local_zone() {
  ZoneCache& c = cache();
  // Called at every registration: no allocation unless TZ changed.
  const char* value = std::getenv("TZ");
  {
    std::lock_guard lock(c.mu);
    if (c.loaded && same_tz(c.tz, value)) return;
  }
  std::optional<std::string> tz;
  if (value != nullptr) tz.emplace(value);
  // Loading reads a zone file: done outside the mutex, so the loop never waits on the disk.
  const absl::TimeZone zone = absl::LocalTimeZone();
  std::lock_guard lock(c.mu);
  c.zone = zone;
  c.tz = std::move(tz);
  c.loaded = true;
}

absl::TimeZone local_zone() {
  ZoneCache& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (c.loaded) return c.zone;
  }
  refresh_local_zone();
  std::lock_guard lock(c.mu);
  return c.zone;
}

void local_zone_before_fork() { cache().mu.lock(); }

void local_zone_after_fork() { cache().mu.unlock(); }

}  // namespace vexmora
