// Why a schedule text was rejected, in a sentence that says what to write instead.
//
// The parsers reject every bad text with one fixed message; these functions look at a
// rejected text again, off the registration path, to add the cause as a note:
//
//   why_invalid_interval("1d")               -> "days are not a unit: write '24h'"
//   why_invalid_interval("500ms")            -> "units below a second are not supported: ..."
//   why_invalid_cron("0 9 * * MON-FRI")      -> "day-of-week field 'MON-FRI': day and month
//                                                names are not supported: use 1-5"
//   why_invalid_cron("0 24 * * *")           -> "hour field '24': 24 is outside 0-23 ..."
//
// Call them only for texts that their parser rejected; for a valid text the answer is a
// vague sentence, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexmora {

std::string why_invalid_interval(std::string_view text);
std::string why_invalid_cron(std::string_view text);

// The interval text for `seconds` (>= 1) in its largest whole unit: 86400 -> "24h".
std::string interval_text_for(uint64_t seconds);

}  // namespace vexmora
