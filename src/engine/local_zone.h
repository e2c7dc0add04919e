// The process's local time zone as the scheduler sees it: a cached absl::TimeZone.
//
// The zone comes from the TZ environment variable (else /etc/localtime). Reading the
// environment while another thread changes it is a data race: setenv() may move the table
// that getenv() walks. Python changes the environment (os.environ, os.putenv) only while it
// holds the interpreter lock, so TZ is read only by threads that hold that lock, through
// refresh_local_zone(); the run loop, which never takes the lock, uses the cached zone.
//
//   os.environ["TZ"] = "Asia/Kathmandu"; time.tzset()
//   scheduler.cron(...)         // a registration or a loop start refreshes ...
//   local_zone()                // ... so cron due times from then on use Asia/Kathmandu
#pragma once

#include <absl/time/time.h>

namespace vexmora {

// Re-reads TZ and reloads the zone if TZ changed since the last refresh. Call only where the
// environment cannot change concurrently (with the interpreter lock held, in the module).
void refresh_local_zone();

// The zone found by the last refresh; refreshes first if there was none yet.
absl::TimeZone local_zone();

// Around fork(): the cache's mutex is held across it, so the child gets a whole cache.
void local_zone_before_fork();
void local_zone_after_fork();

}  // namespace vexmora
