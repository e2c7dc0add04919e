#include "cron.h"

#include <absl/time/civil_time.h>
#include <absl/time/clock.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <string>

#include "interval.h"
#include "local_zone.h"
#include "unicode_space.h"

namespace vexmora {

namespace {

// ---------------------------------------------------------------------------------------------
// Parsing

// "[+]digits" fitting in 32 bits.
std::optional<uint32_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// One list item: "*", "n", "a-b", each optionally followed by "/step".
bool add_item(std::string_view item, uint32_t low, uint32_t high, std::vector<uint32_t>* values) {
  std::string_view range = item;
  uint64_t step = 1;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    const std::optional<uint32_t> s = parse_number(item.substr(slash + 1));
    if (!s || *s == 0) return false;
    step = *s;
  }

  uint64_t start = low;
  uint64_t end = high;
  if (range != "*") {
    if (const size_t dash = range.find('-'); dash != std::string_view::npos) {
      const std::optional<uint32_t> a = parse_number(range.substr(0, dash));
      const std::optional<uint32_t> b = parse_number(range.substr(dash + 1));
      if (!a || !b) return false;
      start = *a;
      end = *b;
    } else {
      const std::optional<uint32_t> n = parse_number(range);
      if (!n) return false;
      start = end = *n;
    }
  }
  if (start < low || end > high || start > end) return false;
  // 64-bit so that a huge step ends the sequence instead of wrapping around.
  for (uint64_t v = start; v <= end; v += step) values->push_back(static_cast<uint32_t>(v));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Calendar arithmetic on local minute numbers: minutes since 1970-01-01 00:00 of local civil
// time, proleptic Gregorian calendar.

constexpr int64_t kMinutesPerDay = 1440;
constexpr int64_t kSecondsPerMinute = 60;
// Candidates: start + i minutes of absolute time, i < kSearchWindow (4 * 366 days).
constexpr int64_t kSearchWindow = 4 * 366 * kMinutesPerDay;
constexpr Duration kNoMatchDelay{365 * 86'400, 0};
// Beyond this distance from 1970 the search declares no match; it keeps every sum below in
// range (the limit lies some 146 billion years away).
constexpr int64_t kFarSeconds = int64_t{1} << 62;

constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  uint32_t month;  // 1-12
  uint32_t day;    // 1-31
};

// Days since 1970-01-01 (era-based, exact for every int64 year in range).
constexpr int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<uint32_t>(y - era * 400);
  const uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<int64_t>(doe) - 719'468;
}

constexpr CivilDate civil_from_days(int64_t z) {
  z += 719'468;
  const int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<uint32_t>(z - era * 146'097);
  const uint32_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint32_t mp = (5 * doy + 2) / 153;
  const uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  const uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr uint32_t days_in_month(int64_t y, uint32_t m) {
  constexpr std::array<uint32_t, 13> kDays{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m != 2) return kDays[m];
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return leap ? 29 : 28;
}

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr uint32_t weekday(int64_t days) {
  return static_cast<uint32_t>(days - floor_div(days + 4, 7) * 7 + 4);
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);
static_assert(weekday(0) == 4 && weekday(-1) == 3 && weekday(3) == 0);

// The schedule's value lists as bit sets: bit v is set when v is allowed. Values a list holds
// outside its field's range can never equal a civil field, so they are left out.
struct CronBits {
  uint64_t minutes = 0;        // bits 0-59
  uint32_t hours = 0;          // bits 0-23
  uint32_t days_of_month = 0;  // bits 1-31
  uint32_t months = 0;         // bits 1-12
  uint32_t days_of_week = 0;   // bits 0-6
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;

  explicit CronBits(const CronSchedule& cron)
      : day_of_month_restricted(cron.day_of_month_restricted),
        day_of_week_restricted(cron.day_of_week_restricted) {
    for (const uint32_t v : cron.minutes) minutes |= v <= 59 ? uint64_t{1} << v : 0;
    for (const uint32_t v : cron.hours) hours |= v <= 23 ? uint32_t{1} << v : 0;
    for (const uint32_t v : cron.days_of_month) {
      days_of_month |= v >= 1 && v <= 31 ? uint32_t{1} << v : 0;
    }
    for (const uint32_t v : cron.months) months |= v >= 1 && v <= 12 ? uint32_t{1} << v : 0;
    for (const uint32_t v : cron.days_of_week) days_of_week |= v <= 6 ? uint32_t{1} << v : 0;
  }

  // Days 1..31 of the month (y, m) that satisfy the day rule, as bits 1-31.
  uint32_t days_in(int64_t y, uint32_t m) const {
    const uint32_t dim = days_in_month(y, m);
    const uint32_t valid = static_cast<uint32_t>(((uint64_t{1} << dim) - 1) << 1);
    if (!day_of_month_restricted && !day_of_week_restricted) return valid;
    uint32_t allowed = day_of_month_restricted ? days_of_month : 0;
    if (day_of_week_restricted) {
      // Bit j of `first_week` says whether day j + 1 has an allowed weekday; the pattern then
      // repeats every 7 days.
      const uint32_t w1 = weekday(days_from_civil(y, m, 1));
      const uint64_t first_week = ((days_of_week >> w1) | (days_of_week << (7 - w1))) & 0x7F;
      const uint64_t month =
          first_week | first_week << 7 | first_week << 14 | first_week << 21 | first_week << 28;
      allowed |= static_cast<uint32_t>(month << 1);
    }
    return allowed & valid;
  }
};

// Bits of `set` at positions >= `from` (from <= 63).
constexpr uint64_t at_or_after(uint64_t set, uint32_t from) {
  return set & ~((uint64_t{1} << from) - 1);
}

// The first local minute number in [from, last] that `bits` matches, if any. It moves field
// by field from the month down, to the next allowed value of each, so it never passes a match.
std::optional<int64_t> next_match(const CronBits& bits, int64_t from, int64_t last) {
  if (from > last || bits.minutes == 0 || bits.hours == 0 || bits.months == 0) {
    return std::nullopt;
  }
  const int64_t from_day = floor_div(from, kMinutesPerDay);
  const auto minute_of_day = static_cast<uint32_t>(from - from_day * kMinutesPerDay);
  CivilDate date = civil_from_days(from_day);
  uint32_t hour = minute_of_day / 60;
  uint32_t minute = minute_of_day % 60;

  // Moves to 00:00 of `day` in the current month, or of the next month's first day when `day`
  // lies past the month's end; false once that midnight is beyond `last`.
  const auto start_day = [&](uint32_t day) {
    date.day = day;
    if (day > days_in_month(date.year, date.month)) {
      date.day = 1;
      if (++date.month > 12) {
        date.month = 1;
        ++date.year;
      }
    }
    hour = 0;
    minute = 0;
    return days_from_civil(date.year, date.month, date.day) * kMinutesPerDay <= last;
  };

  for (;;) {
    if (((bits.months >> date.month) & 1) == 0) {
      const uint64_t later = at_or_after(bits.months, date.month + 1);
      if (later == 0) ++date.year;
      date.month = static_cast<uint32_t>(std::countr_zero(later != 0 ? later : bits.months));
      if (!start_day(1)) return std::nullopt;
    }
    const uint64_t days = at_or_after(bits.days_in(date.year, date.month), date.day);
    if (days == 0) {
      if (!start_day(32)) return std::nullopt;  // the next month
      continue;
    }
    if (const auto day = static_cast<uint32_t>(std::countr_zero(days)); day != date.day) {
      if (!start_day(day)) return std::nullopt;
    }
    const uint64_t hours = at_or_after(bits.hours, hour);
    if (hours == 0) {
      if (!start_day(date.day + 1)) return std::nullopt;
      continue;
    }
    if (const auto h = static_cast<uint32_t>(std::countr_zero(hours)); h != hour) {
      hour = h;
      minute = 0;
    }
    const uint64_t minutes = at_or_after(bits.minutes, minute);
    if (minutes == 0) {
      // Next hour; hour 24 finds no allowed hour above and moves on to the next day.
      ++hour;
      minute = 0;
      continue;
    }
    minute = static_cast<uint32_t>(std::countr_zero(minutes));
    const int64_t found =
        days_from_civil(date.year, date.month, date.day) * kMinutesPerDay + hour * 60 + minute;
    if (found > last) return std::nullopt;
    return found;
  }
}

// Seconds of a local civil time since 1970-01-01 00:00 local.
int64_t local_seconds(const absl::CivilSecond& cs) {
  return days_from_civil(cs.year(), static_cast<uint32_t>(cs.month()),
                         static_cast<uint32_t>(cs.day())) *
             86'400 +
         cs.hour() * 3600 + cs.minute() * 60 + cs.second();
}

// Seconds in 400 Gregorian years, the cycle after which dates and weekdays repeat.
constexpr int64_t kCycleSeconds = int64_t{146'097} * 86'400;
// The zone library writes a daylight-saving rule out as transitions for 400 years past the
// zone's own data, which ends long before 2200-01-01Z (this instant); a last transition
// after it therefore marks a zone whose rule goes on for ever.
constexpr int64_t kRuleTableSeconds = 7'258'118'400;

// The first instant after `at` (Unix seconds) at which the zone's UTC offset changes; `offset`
// is the offset in force at `at`. Empty when it never changes again.
std::optional<int64_t> transition_after(const absl::TimeZone& zone, int64_t at, int64_t offset) {
  absl::TimeZone::CivilTransition next;
  if (zone.NextTransition(absl::FromUnixSeconds(at), &next)) {
    // `from` is the local time at the transition under the offset in force before it.
    return local_seconds(next.from) - offset;
  }
  // Past its last written-out transition such a zone repeats its last 400 years (local times
  // are looked up whole cycles earlier and shifted back), yet reports no transitions there.
  // They are the transitions of the same cycle-shifted instants.
  absl::TimeZone::CivilTransition last;
  if (!zone.PrevTransition(absl::FromUnixSeconds(at), &last)) return std::nullopt;
  const int64_t last_at = absl::ToUnixSeconds(zone.At(last.to).trans);
  if (last_at < kRuleTableSeconds || at < last_at) return std::nullopt;
  const int64_t shift = (floor_div(at - last_at, kCycleSeconds) + 1) * kCycleSeconds;
  if (!zone.NextTransition(absl::FromUnixSeconds(at - shift), &next)) return std::nullopt;
  return local_seconds(next.from) - offset + shift;
}

}  // namespace

std::optional<std::vector<uint32_t>> parse_cron_field(std::string_view text, uint32_t low,
                                                      uint32_t high) {
  std::vector<uint32_t> values;
  for (size_t pos = 0;;) {
    const size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!add_item(item, low, high, &values)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

Result<CronSchedule> parse_cron(std::string_view text) {
  const SchedulerError error{ErrorKind::InvalidCron, std::string(text)};

  std::array<std::string_view, 5> fields;
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (const size_t n = unicode_space_prefix(text.substr(pos))) {
      pos += n;
      continue;
    }
    const size_t begin = pos;
    // Byte steps are safe: a White_Space sequence never starts inside another character.
    while (pos < text.size() && unicode_space_prefix(text.substr(pos)) == 0) ++pos;
    if (count == fields.size()) return error;
    fields[count++] = text.substr(begin, pos - begin);
  }
  if (count != fields.size()) return error;

  static constexpr std::array<std::array<uint32_t, 2>, 5> kBounds{
      {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}}};
  std::array<std::vector<uint32_t>, 5> lists;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::vector<uint32_t>> values =
        parse_cron_field(fields[i], kBounds[i][0], kBounds[i][1]);
    if (!values) return error;
    lists[i] = std::move(*values);
  }

  // 7 is another name for Sunday.
  std::vector<uint32_t>& dow = lists[4];
  if (dow.back() == 7) {
    dow.pop_back();
    if (dow.empty() || dow.front() != 0) dow.insert(dow.begin(), 0);
  }

  CronSchedule cron;
  cron.expression = std::string(trim_unicode_space(text));
  cron.minutes = std::move(lists[0]);
  cron.hours = std::move(lists[1]);
  cron.days_of_month = std::move(lists[2]);
  cron.months = std::move(lists[3]);
  cron.days_of_week = std::move(dow);
  cron.day_of_month_restricted = fields[2] != "*";
  cron.day_of_week_restricted = fields[4] != "*";
  return cron;
}

// The candidates are start + i minutes of absolute time. Between two transitions of the zone
// the UTC offset is constant, so within such a stretch candidate i falls in local minute
// number minute0 + i: the stretch's first matching candidate is its first matching local
// minute, which next_match finds by jumping field by field. Stretches are taken in turn, each
// starting at the transition that ends the one before, until a match or the window's end.
NextRun next_run_after(const CronSchedule& cron, Instant mono_now, absl::Time wall_now,
                       const absl::TimeZone& zone) {
  const NextRun no_match{add(mono_now, kNoMatchDelay), std::nullopt};
  const absl::Time probe = wall_now + absl::Seconds(kSecondsPerMinute);
  const int64_t probe_seconds = absl::ToUnixSeconds(probe);  // rounds down
  if (probe_seconds <= -kFarSeconds || probe_seconds >= kFarSeconds) return no_match;

  // The start is the whole local minute holding `probe`, under the offset in force at `probe`.
  const int64_t probe_offset = zone.At(probe).offset;
  const int64_t start =
      floor_div(probe_seconds + probe_offset, kSecondsPerMinute) * kSecondsPerMinute - probe_offset;

  const CronBits bits(cron);
  const auto run_at = [&](int64_t found) {
    const absl::Duration ahead = absl::FromUnixSeconds(found) - wall_now;
    const int64_t nanos = std::max<int64_t>(0, absl::ToInt64Nanoseconds(ahead));
    return NextRun{add(mono_now, duration_from_nanos(static_cast<unsigned __int128>(nanos))),
                   UnixSeconds{found}};
  };
  for (int64_t i = 0; i < kSearchWindow;) {
    const int64_t at = start + i * kSecondsPerMinute;
    const int64_t offset = zone.At(absl::FromUnixSeconds(at)).offset;
    const int64_t minute0 = floor_div(start + offset, kSecondsPerMinute);
    // The offset of candidate i itself is known; only later ones need the next transition.
    if (next_match(bits, minute0 + i, minute0 + i)) return run_at(at);

    int64_t stretch_end = kSearchWindow;  // first index under another offset
    if (const std::optional<int64_t> change = transition_after(zone, at, offset)) {
      const int64_t first_after =
          floor_div(*change - start + kSecondsPerMinute - 1, kSecondsPerMinute);
      stretch_end = std::clamp(first_after, i + 1, kSearchWindow);
    }
    if (const std::optional<int64_t> local =
            next_match(bits, minute0 + i + 1, minute0 + stretch_end - 1)) {
      return run_at(start + (*local - minute0) * kSecondsPerMinute);
    }
    i = stretch_end;
  }
  return no_match;
}

NextRun next_run_after(const CronSchedule& cron, Instant mono_now) {
  return next_run_after(cron, mono_now, absl::Now(), local_zone());
}

}  // namespace vexmora
