/*
 * Builds the user-facing message for each SchedulerError kind, quoting the error's text where the
 * kind carries one, and formats an OS error number as its strerror text followed by "(os error
 * N)".
 */
#include "error.h"

#include <cstring>

namespace vexmora {

std::string SchedulerError::message() const {
  switch (kind) {
    case ErrorKind::InvalidInterval:
      return "invalid interval '" + text + "': expected formats like '10s', '5m' or '1h'";
    case ErrorKind::InvalidCron:
      return "invalid cron expression '" + text +
             "': expected 5 fields like '0 * * * *' (minute hour day-of-month month day-of-week)";
    case ErrorKind::AlreadyRunning:
      return "scheduler is already running in the background";
    case ErrorKind::SpawnFailed:
      return "failed to start background thread: " + text;
    case ErrorKind::JobNotFound:
      return "no job registered with id '" + text + "'";
  }
  // Reached only when kind holds a value outside the enumerators; the bare text is returned then.
  return text;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace vexmora
