// The causes added to rejected schedule texts: each names what is wrong and, where one
// exists, the text to write instead. Every text here is one the parser rejects.
#include "diagnose.h"

#include <gtest/gtest.h>

#include <string>

#include "cron.h"
#include "interval.h"

namespace vexmora {
namespace {

// Pairs a text the parser rejects with the whole cause expected for it; the comparison is exact,
// so any change of wording in the diagnosis must be made here too.
struct Case {
  const char* text;
  const char* why;
};

// Where a valid text exists, the cause names it with the same length of time: '1.5h' is 90
// minutes, so '90m'; '2 days' is 48 hours, so '48h', since hours are the largest unit.
TEST(Diagnose, IntervalCauses) {
  const Case cases[] = {
      {"1d", "days are not a unit: write '24h'"},
      {"2 days", "days are not a unit: write '48h'"},
      {"1w", "weeks are not a unit: write '168h'"},
      {"500ms", "units below a second are not supported: an interval is a whole number of "
                "seconds, at least '1s'"},
      {"10S", "units are lowercase: write '10s'"},
      {"5 minutes", "the unit is one letter: write '5m'"},
      {"2hrs", "the unit is one letter: write '2h'"},
      {"10", "the unit is missing: write '10s', '10m' or '10h'"},
      {"10 s", "no space between the count and the unit: write '10s'"},
      {"1.5h", "the count must be a whole number: write '90m'"},
      {"0.5s", "the count must be a whole number, and an interval is at least 1s"},
      {"0s", "the count must be at least 1"},
      {"-5s", "the count must be a positive whole number"},
      {"s", "the count is missing: write a whole number before the unit, such as '10s'"},
      {"99999999999999999999h", "the interval is too large: at most 9223372036854775807 seconds"},
      {"", "the interval is empty: write a whole count and a unit, such as '10s'"},
      {"10x", "'x' is not a unit; the units are s (seconds), m (minutes) and h (hours)"},
      {"1e3s", "the count must be a whole number written in the digits 0-9"},
      {"10\xc3\xa9", "expected a whole count followed by a unit; the units are s (seconds), m "
                     "(minutes) and h (hours)"},
  };
  for (const Case& c : cases) {
    // The ASSERT ends the whole test at the first text the parser accepts, so a cause is never
    // compared for a valid text.
    ASSERT_FALSE(parse_interval(c.text)) << c.text;
    // Streaming the text into the failure message names the case that broke, since the loop itself
    // has no name per case.
    EXPECT_EQ(why_invalid_interval(c.text), c.why) << c.text;
  }
}

// Each field cause begins with the field's name and its text, and the names follow field order:
// minute, hour, day-of-month, month, day-of-week. A wrong count of fields or a shorthand is
// reported for the whole expression instead.
TEST(Diagnose, CronCauses) {
  const Case cases[] = {
      {"0 9 * * MON-FRI", "day-of-week field 'MON-FRI': day and month names are not supported: "
                          "use 1-5"},
      {"0 0 1 jan,Jul *", "month field 'jan,Jul': day and month names are not supported: use 1,7"},
      {"0 24 * * *", "hour field '24': 24 is outside 0-23 (midnight is 0)"},
      {"60 * * * *", "minute field '60': 60 is outside 0-59 (the next hour's 0 is the minute "
                     "after 59)"},
      {"0 0 0 * *", "day-of-month field '0': 0 is outside 1-31"},
      {"0 0 * * 5-1", "day-of-week field '5-1': the range 5-1 runs backwards: write it from low "
                      "to high, or as a list"},
      {"*/0 * * * *", "minute field '*/0': the step '0' must be a whole number of at least 1"},
      {"1,,2 * * * *", "minute field '1,,2': an item of the list is empty (two commas in a row, "
                       "or one at an end)"},
      {"0 0 L * *", "day-of-month field 'L': 'L' is not supported (no ?, L, W or #): use "
                    "numbers, '*', ranges a-b, steps /n and lists"},
      {"0 0 ? * 1", "day-of-month field '?': '?' is not supported (no ?, L, W or #): use "
                    "numbers, '*', ranges a-b, steps /n and lists"},
      {"x * * * *", "minute field 'x': 'x' is not a number"},
      {"0 9 * *", "found 4 fields, expected 5"},
      {"0 0 9 * * 1", "found 6 fields, expected 5 (a seconds or year field is not supported)"},
      {"@daily", "shorthands such as '@daily' are not supported: write '0 0 * * *'"},
      {"@reboot", "shorthands such as '@daily' are not supported: write the five fields"},
      {"   ", "the expression is empty"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(parse_cron(c.text)) << c.text;
    // The expected causes for names give the numeric form in the same shape: 'MON-FRI' becomes the
    // range 1-5, and the list 'jan,Jul' becomes 1,7.
    EXPECT_EQ(why_invalid_cron(c.text), c.why) << c.text;
  }
}

// Takes the largest unit that divides the seconds exactly: 86400 = 24 × 3600 gives '24h', with no
// days; 90 is not a multiple of 60, so '90s'; 120 = 2 × 60 gives '2m'.
TEST(Diagnose, IntervalTextForSecondsUsesTheLargestWholeUnit) {
  EXPECT_EQ(interval_text_for(86400), "24h");
  EXPECT_EQ(interval_text_for(90), "90s");
  EXPECT_EQ(interval_text_for(120), "2m");
  EXPECT_EQ(interval_text_for(1), "1s");
}

}  // namespace
}  // namespace vexmora
