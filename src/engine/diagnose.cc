/*
 * Builds one-sentence explanations for interval and cron texts that their parsers rejected.
 * why_invalid_interval splits the trimmed text into a trailing run of ASCII letters, taken as the
 * unit, and the count before it. It then sorts the unit into the accepted letters, which go to
 * interval_count_problem, and known misspellings and foreign units, which get their own advice.
 * why_invalid_cron handles @ shorthands and the field count, then re-runs parse_cron_field on each
 * field and asks field_problem about the first one rejected. field_problem tries names, then
 * unsupported special characters, then each comma-separated item in turn.
 */
#include "diagnose.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "cron.h"
#include "interval.h"
#include "unicode_space.h"

namespace vexmora {

namespace {

bool is_digits(std::string_view s) {
  // Empty text is not digits, so whole_number rejects both "" and a lone "+".
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 'text', in single quotes.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 0x7F from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "[+]digits" as a number, saturating at UINT64_MAX; empty for any other text.
std::optional<uint64_t> whole_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!is_digits(s)) return std::nullopt;
  uint64_t value = 0;
  for (const char c : s) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Stops before value * 10 + digit would pass UINT64_MAX, so a huge count reads as UINT64_MAX
    // instead of wrapping to a small number.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// "1.5" as a count of thousandths (1500); empty unless it is digits with one decimal point
// and at most three decimals, small enough to compute with.
std::optional<uint64_t> thousandths(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view whole = s.substr(0, dot);
  std::string decimals(s.substr(dot + 1));
  // At most 12 whole digits keeps the later * 1000 and * 3600 below 2^64: 10^12 * 1000 * 3600 is
  // about 3.6e18.
  if ((!whole.empty() && !is_digits(whole)) || (!decimals.empty() && !is_digits(decimals)) ||
      (whole.empty() && decimals.empty()) || decimals.size() > 3 || whole.size() > 12) {
    return std::nullopt;
  }
  // Padding makes the decimals thousandths: "1.5" gives 1 * 1000 + 500 = 1500, ".25" gives 250 and
  // "3." gives 3000; both whole_number calls see only digits here.
  decimals.resize(3, '0');
  return (whole.empty() ? 0 : *whole_number(whole)) * 1000 + *whole_number(decimals);
}

constexpr std::string_view kUnits = "the units are s (seconds), m (minutes) and h (hours)";

std::string interval_count_problem(std::string_view count, std::string_view unit,
                                   uint64_t factor) {
  const std::string u(unit);
  if (count.empty()) {
    return "the count is missing: write a whole number before the unit, such as '10" + u + "'";
  }
  // "10 s" leaves the count "10 " with its trailing space, and the advice is built from the
  // trimmed "10".
  if (count.back() == ' ' || count.back() == '\t' || unicode_space_suffix(count) != 0) {
    const std::string_view tight = trim_unicode_space(count);
    return "no space between the count and the unit: write '" + std::string(tight) + u + "'";
  }
  if (count.front() == '-') return "the count must be a positive whole number";
  // A decimal count is turned into milliseconds of the unit: "1.5m" is 1500 * 60 = 90000, a whole
  // 90 seconds, so the advice is "90s"; "0.5h" gives 1800 seconds, "30m"; "1.5s" gives 1500, not
  // whole, so the second sentence.
  if (const std::optional<uint64_t> milli = thousandths(count)) {
    const uint64_t millis = *milli * factor;
    if (millis >= 1000 && millis % 1000 == 0) {
      return "the count must be a whole number: write '" + interval_text_for(millis / 1000) +
             "'";
    }
    return "the count must be a whole number, and an interval is at least 1s";
  }
  // Only rejected texts reach here, so a nonzero whole count is reported as too large.
  if (const std::optional<uint64_t> n = whole_number(count)) {
    if (*n == 0) return "the count must be at least 1";
    return "the interval is too large: at most " + std::to_string(INT64_MAX) + " seconds";
  }
  return "the count must be a whole number written in the digits 0-9";
}

}  // namespace

// Picks the largest unit that divides evenly: 86400 gives "24h", 120 gives "2m", 90 gives "90s".
std::string interval_text_for(uint64_t seconds) {
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
  return std::to_string(seconds) + "s";
}

std::string why_invalid_interval(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return "the interval is empty: write a whole count and a unit, such as '10s'";
  size_t letters = 0;
  while (letters < t.size() && is_ascii_letter(t[t.size() - 1 - letters])) ++letters;
  const std::string_view unit = t.substr(t.size() - letters);
  const std::string_view count = t.substr(0, t.size() - letters);
  if (unit.empty()) {
    // The suggestion is rebuilt from the parsed number, so "+010" is advised as "10s", "10m" or
    // "10h".
    if (const std::optional<uint64_t> n = whole_number(t)) {
      const std::string c = std::to_string(*n);
      return "the unit is missing: write '" + c + "s', '" + c + "m' or '" + c + "h'";
    }
    return "expected a whole count followed by a unit; " + std::string(kUnits);
  }
  // Exact lowercase units mean the count is at fault; the factor is the unit's length in seconds.
  if (unit == "s") return interval_count_problem(count, "s", 1);
  if (unit == "m") return interval_count_problem(count, "m", 60);
  if (unit == "h") return interval_count_problem(count, "h", 3600);

  const std::string name = lower(unit);
  const std::string_view tight = trim_unicode_space(count);
  const std::optional<uint64_t> n = whole_number(tight);
  const auto in_hours = [&](const char* what, uint64_t hours) {
    std::string s = std::string(what) + " are not a unit: write ";
    // The guard keeps the converted count, in seconds, within 64 bits: "3d" gives "write '72h'",
    // while a zero or overflowing count gets the generic example.
    if (n && *n > 0 && *n <= UINT64_MAX / (hours * 3600)) {
      return s + "'" + std::to_string(*n * hours) + "h'";
    }
    return s + "hours, such as '" + std::to_string(hours) + "h'";
  };
  if (name == "d" || name == "day" || name == "days") return in_hours("days", 24);
  if (name == "w" || name == "week" || name == "weeks") return in_hours("weeks", 168);
  if (name == "ms" || name == "us" || name == "ns" || name == "msec" || name == "millis") {
    return "units below a second are not supported: an interval is a whole number of "
           "seconds, at least '1s'";
  }
  // Runs after the lowercase name checks, so "5D" and "5MS" get the days and sub-second answers
  // rather than this one.
  if (unit == "S" || unit == "M" || unit == "H") {
    return "units are lowercase: write '" + std::string(tight) + name + "'";
  }
  static constexpr std::array<std::pair<std::string_view, char>, 10> kSpelled{{
      {"sec", 's'}, {"secs", 's'}, {"second", 's'}, {"seconds", 's'}, {"min", 'm'},
      {"mins", 'm'}, {"minute", 'm'}, {"minutes", 'm'}, {"hour", 'h'}, {"hours", 'h'},
  }};
  // Only exact spellings listed here get the one-letter advice; anything else falls through to the
  // final message.
  for (const auto& [spelled, letter] : kSpelled) {
    if (name == spelled) {
      return "the unit is one letter: write '" + std::string(tight) + letter + "'";
    }
  }
  if (name == "hr" || name == "hrs") {
    return "the unit is one letter: write '" + std::string(tight) + "h'";
  }
  return "'" + std::string(unit) + "' is not a unit; " + std::string(kUnits);
}

// ---- cron ----

namespace {

struct FieldInfo {
  const char* name;
  uint32_t low;
  uint32_t high;
};

// Order matches the five fields of an expression. day-of-week allows 7 because 7 also names
// Sunday.
constexpr std::array<FieldInfo, 5> kFields{{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12},
    {"day-of-week", 0, 7},
}};

// Index order gives Sunday 0, matching days_of_week; months are numbered index + 1 below.
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed",
                                                    "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};

// The field with day and month names replaced by their numbers ("MON-FRI" -> "1-5"); empty
// when a run of letters is not such a name.
std::optional<std::string> numbers_for_names(std::string_view field) {
  std::string out;
  // Non-letters are copied as they are, and each maximal run of letters is replaced by the number
  // of its name.
  for (size_t i = 0; i < field.size();) {
    if (!is_ascii_letter(field[i])) {
      out += field[i++];
      continue;
    }
    size_t end = i;
    while (end < field.size() && is_ascii_letter(field[end])) ++end;
    const std::string word = lower(field.substr(i, end - i));
    std::optional<int> number;
    // No word is both a day and a month name, so at most one of the two loops sets number.
    for (size_t k = 0; k < kDayNames.size(); ++k) {
      if (word == kDayNames[k]) number = static_cast<int>(k);
    }
    for (size_t k = 0; k < kMonthNames.size(); ++k) {
      if (word == kMonthNames[k]) number = static_cast<int>(k + 1);
    }
    if (!number) return std::nullopt;
    out += std::to_string(*number);
    i = end;
  }
  return out;
}

std::string number_problem(std::string_view s, const FieldInfo& f) {
  if (s.empty()) return "a number is missing";
  // A leading '-' means a negative number or a range with no start, such as "-5".
  if (s.front() == '-') return quoted(s) + " is not a number (ranges are written a-b)";
  if (const std::optional<uint64_t> n = whole_number(s)) {
    std::string text = std::to_string(*n) + " is outside " + std::to_string(f.low) + "-" +
                       std::to_string(f.high);
    // Only the hour field has high 23 and only the minute field has high 59, so these hints reach
    // just those fields.
    if (f.high == 23 && *n == 24) text += " (midnight is 0)";
    if (f.high == 59 && *n == 60) text += " (the next hour's 0 is the minute after 59)";
    return text;
  }
  return quoted(s) + " is not a number";
}

bool number_in_range(std::string_view s, const FieldInfo& f) {
  const std::optional<uint64_t> n = whole_number(s);
  return n && *n >= f.low && *n <= f.high;
}

// What is wrong with one item of a field's list.
std::optional<std::string> item_problem(std::string_view item, const FieldInfo& f) {
  if (item.empty()) return "an item of the list is empty (two commas in a row, or one at an end)";
  std::string_view range = item;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    const std::string_view step = item.substr(slash + 1);
    const std::optional<uint64_t> n = whole_number(step);
    if (!n || *n == 0 || *n > UINT32_MAX) {
      return "the step '" + std::string(step) + "' must be a whole number of at least 1";
    }
  }
  if (range == "*") return std::nullopt;
  // Requiring dash > 0 sends "-5" to the single-number check below, where number_problem explains
  // the leading '-'.
  if (const size_t dash = range.find('-'); dash != std::string_view::npos && dash > 0) {
    const std::string_view a = range.substr(0, dash);
    const std::string_view b = range.substr(dash + 1);
    if (!number_in_range(a, f)) return number_problem(a, f);
    if (!number_in_range(b, f)) return number_problem(b, f);
    // Both ends passed number_in_range, so both dereferences hold a value.
    if (*whole_number(a) > *whole_number(b)) {
      return "the range " + std::string(range) + " runs backwards: write it from low to high, " +
             "or as a list";
    }
    return std::nullopt;
  }
  if (!number_in_range(range, f)) return number_problem(range, f);
  return std::nullopt;
}

std::string field_problem(std::string_view field, const FieldInfo& f) {
  bool letters = false;
  for (const char c : field) letters = letters || is_ascii_letter(c);
  if (letters) {
    if (const std::optional<std::string> numbers = numbers_for_names(field)) {
      // "MON-FRI" becomes "1-5" and parses, so it is offered as is; "SAT-MON" becomes "6-1", which
      // fails, so only "use numbers" is said. A letter run that is no name, such as "L", falls
      // through to the special-character check.
      const std::optional<std::vector<uint32_t>> ok = parse_cron_field(*numbers, f.low, f.high);
      if (ok) return "day and month names are not supported: use " + *numbers;
      return "day and month names are not supported: use numbers";
    }
  }
  for (const char special : {'?', 'L', 'W', '#'}) {
    if (field.find(special) != std::string_view::npos) {
      return std::string("'") + special + "' is not supported (no ?, L, W or #): use numbers, " +
             "'*', ranges a-b, steps /n and lists";
    }
  }
  // Splitting keeps empty items, so "1,,2" and "1," reach item_problem's empty-item message.
  for (size_t pos = 0;;) {
    const size_t comma = field.find(',', pos);
    const std::string_view item = field.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (std::optional<std::string> problem = item_problem(item, f)) return *problem;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Reached when every item passes on its own, yet the parser rejected the field.
  return "it is not a number, '*', a range a-b, a step /n or a list of them";
}

}  // namespace

std::string why_invalid_cron(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  // Shorthands are matched case-insensitively; an unknown one gets the generic shorthand sentence.
  if (!t.empty() && t.front() == '@') {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShorthands{{
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"}, {"@midnight", "0 0 * * *"},
        {"@hourly", "0 * * * *"},
    }};
    for (const auto& [word, fields] : kShorthands) {
      if (lower(t) == word) {
        return "shorthands such as '" + std::string(word) + "' are not supported: write '" +
               std::string(fields) + "'";
      }
    }
    return "shorthands such as '@daily' are not supported: write the five fields";
  }
  std::vector<std::string_view> fields;
  // Fields are split on any run of Unicode space, not only ASCII spaces and tabs.
  for (size_t pos = 0; pos < t.size();) {
    if (const size_t n = unicode_space_prefix(t.substr(pos))) {
      pos += n;
      continue;
    }
    const size_t begin = pos;
    while (pos < t.size() && unicode_space_prefix(t.substr(pos)) == 0) ++pos;
    fields.push_back(t.substr(begin, pos - begin));
  }
  if (fields.empty()) return "the expression is empty";
  if (fields.size() != kFields.size()) {
    std::string s = "found " + std::to_string(fields.size()) + " field" +
                    (fields.size() == 1 ? "" : "s") + ", expected 5";
    // Six fields most often means a seconds or year field was added.
    if (fields.size() == 6) s += " (a seconds or year field is not supported)";
    return s;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = kFields[i];
    // Fields are checked in order, and only the first rejected one is explained.
    if (parse_cron_field(fields[i], f.low, f.high)) continue;
    return std::string(f.name) + " field '" + std::string(fields[i]) + "': " +
           field_problem(fields[i], f);
  }
  // Every field parsed, so the text was not one its parser rejected, and only this vague sentence
  // is left.
  return "the expression could not be read";
}

}  // namespace vexmora
