#include "interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora {
namespace {

struct IntervalCase {
  std::string_view text;
  std::optional<uint64_t> seconds;  // empty: rejected
};

constexpr std::optional<uint64_t> kRejected;

constexpr IntervalCase kIntervalCases[] = {
    // Units and counts.
    {"10s", 10},
    {"5m", 300},
    {"1h", 3600},
    {"+5m", 300},
    {"007s", 7},
    {"05m", 300},
    {"86400s", 86400},
    {"1440m", 86400},
    {"24h", 86400},
    // Whitespace around the text, ASCII and not.
    {" 10s ", 10},
    {"\t\n\v\f\r10s\r\n", 10},
    {"\u00a010s\u3000", 10},
    {"\u2028 5m \u205f\u0085", 300},
    {"\u1680\u2000\u200a1h\u202f\u2029", 3600},
    // The largest intervals a monotonic reading can take, and the first ones it cannot.
    {"9223372036854775807s", INT64_MAX},
    {"153722867280912930m", 9'223'372'036'854'775'800u},
    {"2562047788015215h", 9'223'372'036'854'774'000u},
    {"9223372036854775808s", kRejected},
    {"153722867280912931m", kRejected},
    {"2562047788015216h", kRejected},
    {"18446744073709551615s", kRejected},
    {"5124095576030431h", kRejected},
    // Overflow of the count itself or of count * unit.
    {"18446744073709551616s", kRejected},
    {"99999999999999999999999s", kRejected},
    {"5124095576030432h", kRejected},
    // Zero.
    {"0s", kRejected},
    {"0m", kRejected},
    {"+0h", kRejected},
    {"00s", kRejected},
    // Too short once trimmed, or a count without digits.
    {"s", kRejected},
    {"h", kRejected},
    {"", kRejected},
    {"   ", kRejected},
    {"\u3000\u3000", kRejected},
    {"+s", kRejected},
    {"-s", kRejected},
    {"++5s", kRejected},
    {"+ 5s", kRejected},
    // Anything but [+]digits followed by one of s, m, h.
    {"10", kRejected},
    {"10 s", kRejected},
    {"10\u00a0s", kRejected},
    {"1.5h", kRejected},
    {"1h30m", kRejected},
    {"-5s", kRejected},
    {"1e3s", kRejected},
    {"1_000s", kRejected},
    {"1,000s", kRejected},
    {"10S", kRejected},
    {"10M", kRejected},
    {"10H", kRejected},
    {"2d", kRejected},
    {"10ms", kRejected},
    {"10\u00e9", kRejected},
    {"\uff11\uff10s", kRejected},  // fullwidth digits
    {std::string_view("10s\0", 4), kRejected},
    // Characters that look blank but are not White_Space are not trimmed.
    {"\u180e10s", kRejected},
    {"\u200b10s", kRejected},
    {"10s\ufeff", kRejected},
    {"10s\u2060", kRejected},
};

TEST(ParseInterval, AcceptsAndRejectsTable) {
  for (const IntervalCase& c : kIntervalCases) {
    SCOPED_TRACE(::testing::Message() << "text '" << c.text << "'");
    const Result<uint64_t> parsed = parse_interval(c.text);
    if (c.seconds) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.seconds);
    } else {
      ASSERT_FALSE(parsed.ok()) << "parsed as " << *parsed;
      EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInterval);
      EXPECT_EQ(parsed.error().text, c.text);
    }
  }
}

TEST(ParseInterval, ErrorQuotesTextUntrimmed) {
  const Result<uint64_t> parsed = parse_interval(" 0s ");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            "invalid interval ' 0s ': expected formats like '10s', '5m' or '1h'");
}

// Every White_Space code point, as UTF-8.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  for (const std::string_view space : kUnicodeSpaces) {
    SCOPED_TRACE(::testing::Message() << "space of " << space.size() << " bytes");
    const std::string inner = std::string("a").append(space).append("b");
    const std::string padded = std::string(space).append(inner).append(space).append(space);
    EXPECT_EQ(trim_unicode_space(padded), inner);
    EXPECT_EQ(trim_unicode_space(std::string(space).append(space)), "");
  }
}

TEST(TrimUnicodeSpace, KeepsLookalikesAndNeighbouringCharacters) {
  // Not White_Space: U+180E, U+200B, U+2060, U+FEFF; U+00A1 and U+2030 share lead bytes
  // with spaces; "\u00e9" ends in a byte that is not a space on its own.
  constexpr std::string_view kKept[] = {"\u180e", "\u200b", "\u2060", "\ufeff",
                                        "\u00a1", "\u2030", "\u00e9", "\u300a"};
  for (const std::string_view kept : kKept) {
    const std::string text = std::string(kept).append("x").append(kept);
    EXPECT_EQ(trim_unicode_space(std::string(" ").append(text).append("\u3000")), text);
  }
}

}  // namespace
}  // namespace vexmora
