// Fuzzes the interval parser. Beyond not crashing: an accepted interval is a positive count
// of seconds that an Instant can hold, its canonical text parses to the same count, trimming
// is idempotent and never changes the outcome, and a rejection carries the text unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "interval.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "interval_fuzz: %s for '%.*s'\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vexmora::Result<uint64_t> parsed = vexmora::parse_interval(text);

  const std::string_view trimmed = vexmora::trim_unicode_space(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) {
    fail("trimmed text lies outside the input", text);
  }
  if (vexmora::trim_unicode_space(trimmed) != trimmed) fail("trimming is not idempotent", text);
  const vexmora::Result<uint64_t> again = vexmora::parse_interval(trimmed);
  if (again.ok() != parsed.ok() || (parsed.ok() && *again != *parsed)) {
    fail("the trimmed text parses differently", text);
  }

  if (!parsed.ok()) {
    if (parsed.error().kind != vexmora::ErrorKind::InvalidInterval) fail("wrong error kind", text);
    if (parsed.error().text != text) fail("error text differs from the input", text);
    return 0;
  }
  const uint64_t seconds = *parsed;
  if (seconds == 0 || seconds > static_cast<uint64_t>(INT64_MAX)) fail("out of range", text);
  const std::string canonical = std::to_string(seconds) + "s";
  const vexmora::Result<uint64_t> round_trip = vexmora::parse_interval(canonical);
  if (!round_trip.ok() || *round_trip != seconds) fail("canonical text does not round-trip", text);
  return 0;
}
