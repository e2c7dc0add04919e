// The cron search against the plain minute scan, on fuzzer-chosen expressions, instants and
// zones (the eight of cron_differential_test.cc).
//
// Input layout (FuzzedDataProvider): choices are taken from the end of the input; in text
// mode the expression is the remaining bytes at the front, so a seed reads
// "<expression><choice bytes>". Otherwise a small grammar builds the expression from the
// choices, "*" more likely on the coarse fields so that most expressions match within weeks.
//
// The plain scan looks at every candidate minute, so it is bounded: when the search finds a
// minute within kScanned candidates the two must agree exactly; beyond that the scan must
// find nothing in its first kScanned candidates nor in the day before the search's answer,
// and that answer must be a candidate (on the minute grid, inside the window) that matches.
// Only a claim of no match at all is checked over the whole window.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron.h"
#include "cron_reference.h"
#include "cron_text.h"

namespace {

using vexmora::CronSchedule;
using vexmora::Instant;
using vexmora::NextRun;

constexpr std::array<const char*, 8> kZones = {
    "America/New_York", "Europe/London",    "Australia/Lord_Howe", "Asia/Kathmandu",
    "America/St_Johns", "Pacific/Chatham", "Antarctica/Troll",    "UTC"};
constexpr int64_t kWindow = 2'108'160;  // candidates the search looks at (4 * 366 days)
constexpr int64_t kScanned = 14 * 1440;
constexpr int64_t kBeforeAnswer = 1440;
constexpr int64_t kCycleSeconds = int64_t{146'097} * 86'400;

struct Zone {
  absl::TimeZone zone;
  std::vector<absl::Time> transitions;  // from 1850 to the end of the zone's table
};

const std::vector<Zone>& zones() {
  static const std::vector<Zone> loaded = [] {
    std::vector<Zone> out;
    for (const char* name : kZones) {
      Zone z;
      if (!absl::LoadTimeZone(name, &z.zone)) {
        std::fprintf(stderr, "cron_differential_fuzz: time zone %s is not installed\n", name);
        std::abort();
      }
      absl::TimeZone::CivilTransition tr;
      absl::Time t = absl::FromCivil(absl::CivilSecond(1850, 1, 1, 0, 0, 0), absl::UTCTimeZone());
      while (z.zone.NextTransition(t, &tr)) {
        const absl::Time next = z.zone.At(tr.to).trans;
        if (next <= t) break;
        z.transitions.push_back(t = next);
      }
      out.push_back(std::move(z));
    }
    return out;
  }();
  return loaded;
}

std::string field(FuzzedDataProvider& in, int low, int high, int star_in_8, int max_items) {
  if (in.ConsumeIntegralInRange(0, 7) < star_in_8) return "*";
  return vexmora::random_cron_items(
      [&in](int64_t a, int64_t b) { return in.ConsumeIntegralInRange<int64_t>(a, b); }, low,
      high, max_items);
}

std::string grammar_expression(FuzzedDataProvider& in) {
  std::string text = field(in, 0, 59, 2, 4);
  text += ' ' + field(in, 0, 23, 3, 3);
  text += ' ' + field(in, 1, 31, 5, 3);
  text += ' ' + field(in, 1, 12, 6, 3);
  text += ' ' + field(in, 0, 7, 5, 3);
  return text;
}

absl::Time pick_instant(FuzzedDataProvider& in, const Zone& z) {
  absl::Time t;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // near a transition, sometimes carried a 400-year cycle past the zone's table
      if (!z.transitions.empty()) {
        t = z.transitions[in.ConsumeIntegralInRange<size_t>(0, z.transitions.size() - 1)];
        if (in.ConsumeBool()) t += absl::Seconds(kCycleSeconds);
        t += absl::Seconds(in.ConsumeIntegralInRange<int64_t>(-3 * 86'400, 3 * 86'400));
        break;
      }
      [[fallthrough]];
    case 1:  // 1890-2110
      t = absl::FromUnixSeconds(in.ConsumeIntegralInRange<int64_t>(-2'500'000'000, 4'450'000'000));
      break;
    case 2: {  // a local time near the end of a month
      const int64_t year = in.ConsumeIntegralInRange<int64_t>(1890, 2470);
      const absl::CivilSecond edge(year, in.ConsumeIntegralInRange(1, 13), 0, 22, 0, 0);
      t = z.zone.At(edge + in.ConsumeIntegralInRange(0, 4 * 3600)).pre;
      break;
    }
    default:  // 2435-3000
      t = absl::FromUnixSeconds(
          in.ConsumeIntegralInRange<int64_t>(14'700'000'000, 32'500'000'000));
      break;
  }
  // Whole seconds, or a nanosecond short of the next one, or anywhere within the second.
  const int64_t seconds = absl::ToUnixSeconds(t);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return absl::FromUnixSeconds(seconds);
    case 1:
      return absl::FromUnixSeconds(seconds) + absl::Nanoseconds(999'999'999);
    default:
      return absl::FromUnixSeconds(seconds) +
             absl::Nanoseconds(in.ConsumeIntegralInRange(0, 999'999'999));
  }
}

[[noreturn]] void mismatch(const char* what, const CronSchedule& cron, const Zone& z,
                           absl::Time wall, const NextRun& fast, const std::string& plain) {
  std::fprintf(stderr,
               "cron_differential_fuzz: %s: '%s' in %s at %s (Unix %lld ns): search gives %s, "
               "plain scan %s\n",
               what, cron.expression.c_str(), z.zone.name().c_str(),
               absl::FormatTime(absl::RFC3339_full, wall, z.zone).c_str(),
               static_cast<long long>(absl::ToUnixNanos(wall)),
               (fast.next_run_at ? fast.next_run_at->text() : std::string("no match")).c_str(),
               plain.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool text_mode = in.ConsumeBool();
  const Zone& z = zones()[in.ConsumeIntegralInRange<size_t>(0, kZones.size() - 1)];
  const absl::Time wall = pick_instant(in, z);
  const Instant mono{in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40),
                     in.ConsumeIntegralInRange<uint32_t>(0, 999'999'999)};
  std::string text = text_mode ? std::string() : grammar_expression(in);
  if (text_mode) text = in.ConsumeRemainingBytesAsString();
  const vexmora::Result<CronSchedule> parsed = vexmora::parse_cron(text);
  if (!parsed.ok()) return -1;  // not worth keeping in the corpus
  const CronSchedule& cron = *parsed;

  const NextRun fast = vexmora::next_run_after(cron, mono, wall, z.zone);
  const absl::Time start = vexmora::reference_start(wall, z.zone);

  if (!fast.next_run_at) {
    const NextRun plain = vexmora::reference_next_run_after(cron, mono, wall, z.zone);
    if (plain.next_run_at || plain.next_run != fast.next_run) {
      mismatch("no match claimed", cron, z, wall, fast,
               plain.next_run_at ? plain.next_run_at->text() : std::string("no match"));
    }
    return 0;
  }
  const absl::Duration from_start = absl::FromUnixSeconds(static_cast<int64_t>(fast.next_run_at->value)) - start;
  const int64_t index = absl::ToInt64Seconds(from_start) / 60;
  if (from_start < absl::ZeroDuration() || from_start != absl::Minutes(index) ||
      index >= kWindow) {
    mismatch("not a candidate", cron, z, wall, fast, "-");
  }
  if (index < kScanned) {
    // The plain scan stops at the same candidate: compare the whole result.
    const NextRun plain = vexmora::reference_next_run_after(cron, mono, wall, z.zone);
    if (plain.next_run_at != fast.next_run_at || plain.next_run != fast.next_run) {
      mismatch("different", cron, z, wall, fast,
               plain.next_run_at ? plain.next_run_at->text() : std::string("no match"));
    }
    return 0;
  }
  const auto report = [&](const char* what, std::optional<int64_t> found) {
    mismatch(what, cron, z, wall, fast,
             found ? std::to_string(absl::ToUnixSeconds(start + absl::Minutes(*found)))
                   : "no match at the answer");
  };
  if (const auto found = vexmora::reference_first_match(cron, start, 0, kScanned, z.zone)) {
    report("a match skipped", found);
  }
  if (const auto found = vexmora::reference_first_match(
          cron, start, std::max(kScanned, index - kBeforeAnswer), index + 1, z.zone);
      !found || *found != index) {
    report(found ? "a match skipped" : "the answer does not match", found);
  }
  return 0;
}
