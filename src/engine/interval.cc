#include "interval.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "unicode_space.h"

namespace vexmora {

namespace {

// "[+]digits" as an unsigned 64-bit value; empty on any other text or on overflow.
bool parse_count(std::string_view text, uint64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const size_t n = unicode_space_prefix(text)) text.remove_prefix(n);
  while (const size_t n = unicode_space_suffix(text)) text.remove_suffix(n);
  return text;
}

Result<uint64_t> parse_interval(std::string_view text) {
  const SchedulerError error{ErrorKind::InvalidInterval, std::string(text)};
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() < 2) return error;

  // A non-ASCII last character ends in a continuation byte, so it never equals a unit letter.
  uint64_t factor = 0;
  switch (trimmed.back()) {
    case 's':
      factor = 1;
      break;
    case 'm':
      factor = 60;
      break;
    case 'h':
      factor = 3600;
      break;
    default:
      return error;
  }
  uint64_t count = 0;
  if (!parse_count(trimmed.substr(0, trimmed.size() - 1), &count) || count == 0) return error;
  if (count > UINT64_MAX / factor) return error;
  const uint64_t seconds = count * factor;
  // The interval is added to signed 64-bit monotonic seconds; anything larger cannot be.
  if (seconds > static_cast<uint64_t>(INT64_MAX)) return error;
  return seconds;
}

}  // namespace vexmora
