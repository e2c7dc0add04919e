/*
 * Checks parse_cron and parse_cron_field against tables of expressions. Each accepted row starts
 * with every field at its full range and both day flags false, and overrides only what the text
 * narrows. The parsed sets and flags are then compared field by field. Rejected texts must fail
 * with ErrorKind::InvalidCron, carrying the text exactly as passed. Other tests pin the message
 * wording and how outer whitespace is trimmed from the kept expression while inner whitespace
 * stays.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cron.h"

namespace vexmora {
namespace {

using Values = std::vector<uint32_t>;

// Builds first, first+step, ... up to last inclusive; span(1, 31, 2) gives 1, 3, ..., 31. The step
// must be nonzero or the loop never ends.
Values span(uint32_t first, uint32_t last, uint32_t step = 1) {
  Values out;
  for (uint32_t v = first; v <= last; v += step) out.push_back(v);
  return out;
}

// These are the sets a bare '*' should produce, with weekday 0 standing for Sunday as the '7 is
// Sunday' rows show.
const Values kAllMinutes = span(0, 59);
const Values kAllHours = span(0, 23);
const Values kAllDays = span(1, 31);
const Values kAllMonths = span(1, 12);
const Values kAllWeekdays = span(0, 6);

// Table rows set only the members the text narrows; every other member keeps its full-range
// default, and the flags stay false.
struct ParsedCase {
  std::string_view text;
  Values minutes = kAllMinutes;
  Values hours = kAllHours;
  Values days_of_month = kAllDays;
  Values months = kAllMonths;
  Values days_of_week = kAllWeekdays;
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;
};

const ParsedCase kParsedCases[] = {
    {.text = "* * * * *"},
    {.text = "0 9 * * 1-5",
     .minutes = {0},
     .hours = {9},
     .days_of_week = {1, 2, 3, 4, 5},
     .day_of_week_restricted = true},
    // Steps, ranges with steps, steps wider than their range.
    {.text = "*/15 * * * *", .minutes = {0, 15, 30, 45}},
    {.text = "10-50/20 * * * *", .minutes = {10, 30, 50}},
    {.text = "0-59/60 * * * *", .minutes = {0}},
    {.text = "*/100 * * * *", .minutes = {0}},
    {.text = "*/4294967295 * * * *", .minutes = {0}},
    {.text = "5/15 * * * *", .minutes = {5}},
    {.text = "59 23 31 12 6",
     .minutes = {59},
     .hours = {23},
     .days_of_month = {31},
     .months = {12},
     .days_of_week = {6},
     .day_of_month_restricted = true,
     .day_of_week_restricted = true},
    // A step over "*" counts from the field's low bound.
    {.text = "0 0 */2 * *",
     .minutes = {0},
     .hours = {0},
     .days_of_month = span(1, 31, 2),
     .day_of_month_restricted = true},
    {.text = "0 0 * */3 *", .minutes = {0}, .hours = {0}, .months = {1, 4, 7, 10}},
    {.text = "0 */5 * * *", .minutes = {0}, .hours = {0, 5, 10, 15, 20}},
    // Lists: sorted, duplicates dropped, items of every form.
    {.text = "1,1,1 * * * *", .minutes = {1}},
    {.text = "5,1-3 * * * *", .minutes = {1, 2, 3, 5}},
    {.text = "50-59/3,*/20,7 1,2-4/2 31,1-2 12,1 *",
     .minutes = {0, 7, 20, 40, 50, 53, 56, 59},
     .hours = {1, 2, 4},
     .days_of_month = {1, 2, 31},
     .months = {1, 12},
     .day_of_month_restricted = true},
    // Numbers: a leading "+" and leading zeros.
    {.text = "+5 * * * *", .minutes = {5}},
    {.text = "007 * * * *", .minutes = {7}},
    {.text = "+00-+059/+015 * * * *", .minutes = {0, 15, 30, 45}},
    // 7 is Sunday.
    {.text = "0 0 * * 7",
     .minutes = {0},
     .hours = {0},
     .days_of_week = {0},
     .day_of_week_restricted = true},
    {.text = "0 0 * * 0,7",
     .minutes = {0},
     .hours = {0},
     .days_of_week = {0},
     .day_of_week_restricted = true},
    {.text = "0 0 * * */2",
     .minutes = {0},
     .hours = {0},
     .days_of_week = {0, 2, 4, 6},
     .day_of_week_restricted = true},
    {.text = "0 0 * * */7",
     .minutes = {0},
     .hours = {0},
     .days_of_week = {0},
     .day_of_week_restricted = true},
    {.text = "0 0 * * 1-7",
     .minutes = {0},
     .hours = {0},
     .days_of_week = kAllWeekdays,
     .day_of_week_restricted = true},
    {.text = "0 0 * * 5-7",
     .minutes = {0},
     .hours = {0},
     .days_of_week = {0, 5, 6},
     .day_of_week_restricted = true},
    // The flags follow the text, not the values.
    {.text = "0 0 */1 * 1",
     .minutes = {0},
     .hours = {0},
     .days_of_week = {1},
     .day_of_month_restricted = true,
     .day_of_week_restricted = true},
    {.text = "* * 1-31 * 0-6", .day_of_month_restricted = true, .day_of_week_restricted = true},
    // Fields split at any run of White_Space.
    {.text = "0\u2003*\u00a0*\t\t* \u3000 *", .minutes = {0}},
};

// SCOPED_TRACE labels each failure with its expression. ASSERT_TRUE ends the test on a parse
// failure, so the dereferences below never read an error result.
TEST(ParseCron, FieldsParseToValueSetsAndFlags) {
  for (const ParsedCase& c : kParsedCases) {
    SCOPED_TRACE(::testing::Message() << "expression '" << c.text << "'");
    const Result<CronSchedule> parsed = parse_cron(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->minutes, c.minutes);
    EXPECT_EQ(parsed->hours, c.hours);
    EXPECT_EQ(parsed->days_of_month, c.days_of_month);
    EXPECT_EQ(parsed->months, c.months);
    EXPECT_EQ(parsed->days_of_week, c.days_of_week);
    EXPECT_EQ(parsed->day_of_month_restricted, c.day_of_month_restricted);
    EXPECT_EQ(parsed->day_of_week_restricted, c.day_of_week_restricted);
  }
}

// Rejected inputs are wrong field counts, out-of-range or reversed bounds such as 22-2, and names
// or symbols from other dialects. So are empty list items, zero, negative or overflowing steps
// (4294967296 is one past uint32) and numbers other than ASCII digits with at most one '+'. U+200B
// and U+180E are not taken as field separators.
constexpr std::string_view kRejectedExpressions[] = {
    // Field count.
    "", "   ", "0 * * *", "0 0 * * * *", " * * * * * * ", "@daily",
    // Out of range, reversed.
    "60 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 32 * *", "0 0 * 0 *", "0 0 * 13 *", "0 0 * * 8",
    "0 22-2 * * *", "0-60 * * * *", "*/5 0-24 * * *",
    // Dialects that are not supported.
    "0 0 * JAN *", "0 0 * * MON", "0 0 ? * *", "0 0 L * *", "0 0 1W * *", "0 0 * * 5#2",
    "0 0 * * 5L",
    // Lists.
    "1,,2 * * * *", ",5 * * * *", "5, * * * *", ", * * * *",
    // Steps.
    "*/0 * * * *", "1/2/3 * * * *", "*/ * * * *", "/5 * * * *", "*/-1 * * * *",
    "*/4294967296 * * * *", "*/1.5 * * * *",
    // Ranges.
    "1-2-3 * * * *", "-5 * * * *", "5- * * * *", "*-5 * * * *", "5-* * * * *", "** * * * *",
    // Numbers.
    "+ * * * *", "- * * * *", "++5 * * * *", "4294967296 * * * *", "99999999999 * * * *",
    "1.5 * * * *", "0x1 * * * *",
    "\uff15 * * * *",   // fullwidth 5
    "0\u200b * * * *",  // zero-width space is not a separator
    "0 0 * * \u180e1",  // nor is U+180E
};

// The error text must equal the input byte for byte, keeping the outer spaces of ' * * * * * * '.
// If parsing unexpectedly succeeds, the failure message shows the expression it produced.
TEST(ParseCron, RejectsEveryMalformedExpressionWithTextUntrimmed) {
  for (const std::string_view text : kRejectedExpressions) {
    SCOPED_TRACE(::testing::Message() << "expression '" << text << "'");
    const Result<CronSchedule> parsed = parse_cron(text);
    ASSERT_FALSE(parsed.ok()) << "parsed as '" << parsed->expression << "'";
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidCron);
    EXPECT_EQ(parsed.error().text, text);
  }
}

// The input has four fields. The message quotes it with its outer spaces, then gives the
// five-field hint.
TEST(ParseCron, ErrorMessageQuotesExpressionAsPassed) {
  const Result<CronSchedule> parsed = parse_cron(" 0 * * * ");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            "invalid cron expression ' 0 * * * ': expected 5 fields like '0 * * * *' "
            "(minute hour day-of-month month day-of-week)");
}

// Leading and trailing whitespace, including U+3000, U+00A0, U+2029 and newline, is dropped from
// the kept expression. Inner separators such as tabs, doubled spaces and U+2003 stay as written.
TEST(ParseCron, KeepsExpressionTrimmedWithInnerWhitespaceAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view expression;
  };
  constexpr Case kCases[] = {
      {"  0 * * * *  ", "0 * * * *"},
      {"0  *\t* * *", "0  *\t* * *"},
      {"\u3000\u00a00 9 * * 1-5\u2029\n", "0 9 * * 1-5"},
      {"0\u2003*\u00a0* * *", "0\u2003*\u00a0* * *"},
  };
  for (const Case& c : kCases) {
    const Result<CronSchedule> parsed = parse_cron(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->expression, c.expression);
  }
}

TEST(ParseCronField, HonoursTheBoundsItIsGiven) {
  EXPECT_EQ(parse_cron_field("*", 3, 5), (Values{3, 4, 5}));
  EXPECT_EQ(parse_cron_field("*/2", 3, 8), (Values{3, 5, 7}));
  EXPECT_EQ(parse_cron_field("7", 0, 7), (Values{7}));  // folding 7 is parse_cron's business
  EXPECT_EQ(parse_cron_field("2", 3, 5), std::nullopt);
  EXPECT_EQ(parse_cron_field("4-6", 3, 5), std::nullopt);
  EXPECT_EQ(parse_cron_field("", 0, 59), std::nullopt);
}

}  // namespace
}  // namespace vexmora
