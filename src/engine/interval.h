// Interval texts: "10s", "5m", "1h" -> whole seconds.
//
//   parse_interval("5m")    -> 300
//   parse_interval(" 10s ") -> 10        (Unicode White_Space trimmed at both ends)
//   parse_interval("0s")    -> InvalidInterval carrying "0s"
//
// Grammar after trimming: [+]digits unit, unit one of s m h; the count is non-zero and the
// product fits. Intervals too large to add to a monotonic reading are rejected as well.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"

namespace vexmora {

// On failure the error carries `text` exactly as passed.
Result<uint64_t> parse_interval(std::string_view text);

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vexmora
