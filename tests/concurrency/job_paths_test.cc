// A job's optional state through the registry's paths (run_now, pause, resume, a loop pass),
// seen from the requests a pass hands to the workers. A pass is given its clocks, so a case
// can stand a year on without waiting for it.
#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cron.h"
#include "fake_object.h"
#include "registry.h"

namespace vexmora {
namespace {

struct Table {
  JobRegistry registry;

  JobId add(Schedule schedule, AddOptions options = {}) {
    JobRecord record = new_job_record("job", std::move(schedule), JobOptions{});
    const JobId id = record.id;
    add_job(registry, std::move(record), fake::new_fake_object(), std::move(options));
    return id;
  }

  // One loop pass at `ahead` past the clocks' readings now.
  std::vector<RunRequest> pass(Duration ahead) {
    PassState state;
    state.clocks = read_due_clocks();
    state.clocks.mono = vexmora::add(state.clocks.mono, ahead);
    state.clocks.wall += absl::Nanoseconds(static_cast<int64_t>(to_nanos(ahead)));
    state.clocks.wall_seconds = whole_unix_seconds(state.clocks.wall);
    state.clocks_read = true;
    std::vector<RunRequest> out;
    std::vector<JobEntry*> scratch;
    dispatch_all_due(registry, state.clocks.mono, &out, &scratch, SIZE_MAX, &state);
    return out;
  }

  std::optional<Instant> next_run(const JobId& id) {
    std::lock_guard lock(registry.jobs->mu);
    const JobEntry* entry = registry.jobs->find(id);
    if (entry == nullptr) return std::nullopt;
    return entry->next_run;
  }
};

constexpr Duration kDay{86'400, 0};

TEST(JobPaths, CronWithoutMatchNeverRuns) {
  Table table;
  const JobId id = table.add(ZonedCron{
      std::make_shared<const CronSchedule>(*parse_cron("0 0 31 2 *")), absl::UTCTimeZone()});
  // Past its search-again instant: searched again, nothing handed to the workers, and the
  // job waits for the next search.
  const Duration year_on{366 * kDay.seconds, 0};
  EXPECT_TRUE(table.pass(year_on).empty());
  ASSERT_TRUE(table.next_run(id).has_value());
  EXPECT_GT(*table.next_run(id), vexmora::add(monotonic_now(), year_on));
  EXPECT_TRUE(table.pass(year_on).empty());
}

TEST(JobPaths, ResumeDropsAPendingExtraRun) {
  Table table;
  const JobId id = table.add(IntervalSchedule{60});
  ASSERT_TRUE(run_now(table.registry, id).ok());
  ASSERT_TRUE(set_paused(table.registry, id, true).ok());
  ASSERT_TRUE(set_paused(table.registry, id, false).ok());
  // The tick a minute on runs once, as a tick of the schedule, and the next is a minute later.
  const std::vector<RunRequest> first = table.pass(Duration{61, 0});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].extra_run);
  finish_run(table.registry, first[0], RunOutcome(true));
  EXPECT_TRUE(table.pass(Duration{61, 0}).empty());
}

TEST(JobPaths, ResumedOneOffJobWhoseTimePassedRuns) {
  Table table;
  const JobId id = table.add(OnceSchedule{absl::Now() - absl::Seconds(10)});
  ASSERT_TRUE(set_paused(table.registry, id, true).ok());
  ASSERT_TRUE(set_paused(table.registry, id, false).ok());
  const std::vector<RunRequest> runs = table.pass(Duration{1, 0});
  ASSERT_EQ(runs.size(), 1u);
  finish_run(table.registry, runs[0], RunOutcome(true));
  EXPECT_FALSE(table.next_run(id).has_value());  // it went with its run
}

TEST(JobPaths, RescheduleKeepsTheStartAndTheEnd) {
  Table table;
  AddOptions bounds;
  bounds.not_before = absl::Now() + absl::Seconds(100);
  const JobId id = table.add(IntervalSchedule{10}, std::move(bounds));
  ASSERT_TRUE(set_schedule(table.registry, id, IntervalSchedule{1}).ok());
  EXPECT_TRUE(table.pass(Duration{50, 0}).empty());  // before its start
  EXPECT_EQ(table.pass(Duration{102, 0}).size(), 1u);

  AddOptions end;
  end.end = absl::Now() + absl::Seconds(30);
  const JobId ending = table.add(IntervalSchedule{10}, std::move(end));
  // No tick of the new schedule before the end: the job ends without a run, and goes.
  ASSERT_TRUE(set_schedule(table.registry, ending, IntervalSchedule{3600}).ok());
  EXPECT_FALSE(table.next_run(ending).has_value());
}

}  // namespace
}  // namespace vexmora
