/*
 * Checks that format_duration picks its unit by size (s from one second up, then ms, µs, ns) and
 * writes the digits exactly, without rounding: {0, 999'999'999} stays '999.999999ms', not '1s'.
 * Trailing zeros are dropped, so {2, 500'000'000} gives '2.5s'. The last case checks that the
 * largest unsigned 64-bit count of seconds prints in full.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "clock.h"
#include "test_time.h"

namespace vexmora {
namespace {

struct DisplayCase {
  Duration duration;
  std::string_view text;
};

constexpr DisplayCase kDisplayCases[] = {
    {{2, 0}, "2s"},
    {{2, 500'000'000}, "2.5s"},
    {{1, 1'000}, "1.000001s"},
    {{1, 1}, "1.000000001s"},
    {{0, 250'000'000}, "250ms"},
    {{0, 1'500'000}, "1.5ms"},
    {{0, 999'999'999}, "999.999999ms"},
    {{0, 100'000}, "100\u00b5s"},
    {{0, 1'001}, "1.001\u00b5s"},
    {{0, 7}, "7ns"},
    {{0, 0}, "0ns"},
    {{18'446'744'073'709'551'615u, 999'999'999}, "18446744073709551615.999999999s"},
};

TEST(FormatDuration, DisplayFormsAreExact) {
  for (const DisplayCase& c : kDisplayCases) {
    EXPECT_EQ(format_duration(c.duration), c.text)
        << c.duration.seconds << " s + " << c.duration.nanos << " ns";
  }
}

}  // namespace
}  // namespace vexmora
