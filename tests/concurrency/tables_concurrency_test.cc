// The job table, the in-flight table and the loop's passes, driven from many threads at once
// without an interpreter: loops that sweep, take and dispatch due jobs, workers that look
// runs up and finish them, threads that register and remove jobs, and threads that take
// snapshots. Built with ThreadSanitizer this is the race check of the concurrent core; built
// plainly it still checks that every run is counted exactly once and every callback
// reference is released exactly once.
#include <absl/time/clock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "fake_object.h"
#include "registry.h"

namespace vexmora {
namespace {

// Passes are run with `now` this far ahead of the clock: every job is due at every pass, and
// a run's deadline (now + its timeout) has passed by the next pass of any loop.
constexpr Duration kAhead{3600, 0};

enum class Kind { Plain, Wide, Failing, TimingOut };

struct JobStats {
  Kind kind = Kind::Plain;
  uint32_t max_instances = 1;
  std::atomic<uint64_t> dispatched{0};  // runs handed to the workers
  std::atomic<uint64_t> reported_success{0};
  std::atomic<uint64_t> reported_failure{0};
};

struct Harness {
  Harness() { registry.jobs->waker = stop; }

  JobRegistry registry;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  RunChannel channel;
  // Written before any thread starts, read-only after: jobs that are never removed.
  std::map<JobId, std::unique_ptr<JobStats>> fixed;

  JobId register_job(Kind kind, uint32_t max_instances = 1) {
    JobOptions options;
    options.max_instances = max_instances;
    options.retry_backoff = Duration{};
    if (kind == Kind::TimingOut) options.timeout = Duration{0, 1};
    JobRecord record = new_job_record("job", IntervalSchedule{1}, options);
    const JobId id = record.id;
    add_job(registry, std::move(record), fake::new_fake_object());
    return id;
  }

  void add_fixed(Kind kind, uint32_t max_instances) {
    auto stats = std::make_unique<JobStats>();
    stats->kind = kind;
    stats->max_instances = max_instances;
    fixed.emplace(register_job(kind, max_instances), std::move(stats));
  }

  JobStats* stats_of(const JobId& id) {
    auto it = fixed.find(id);
    return it == fixed.end() ? nullptr : it->second.get();
  }

  // One pass of a run loop, as run_loop makes it.
  void loop_pass() {
    const Instant now = add(monotonic_now(), kAhead);
    sweep_timeouts(registry, now);
    std::vector<RunRequest> requests;
    std::vector<JobEntry*> scratch;
    dispatch_all_due(registry, now, &requests, &scratch);
    for (const RunRequest& request : requests) {
      if (JobStats* stats = stats_of(request.job_id)) ++stats->dispatched;
    }
    if (!requests.empty()) ASSERT_TRUE(channel.send_all(&requests));
    const uint64_t nudges = stop->nudge_count();
    const Instant after = monotonic_now();
    next_wake(registry, add(after, Duration{0, 100'000}));
    stop->wait_until(add(after, Duration{0, 20'000}), nudges);
  }

  // A worker: drops runs that timed out in the queue, looks each other run up (cloning the
  // callback, as the worker's call site does) and finishes it, failing the runs of failing
  // jobs.
  void worker() {
    while (std::optional<RunRequest> request = channel.receive()) {
      // A run that timed out while queued is dropped uncalled; its timeout was its count.
      if (request->has_deadline && !begin_run(registry, request->run_id)) continue;
      std::optional<RunSettings> settings = lookup_for_run(registry, *request);
      JobStats* stats = stats_of(request->job_id);
      if (!settings) {
        ASSERT_EQ(stats, nullptr) << "a job that is never removed was not found";
        finish_run(registry, *request, RunOutcome{false, "job was removed before it ran"});
        continue;
      }
      const bool success = stats == nullptr || stats->kind != Kind::Failing;
      if (stats != nullptr) ++(success ? stats->reported_success : stats->reported_failure);
      finish_run(registry, *request, RunOutcome{success, success ? "" : "Boom: no"});
    }
  }
};

TEST(TablesConcurrency, EveryRunIsCountedOnceAndEveryReferenceReleasedOnce) {
  constexpr int kLoops = 2;
  constexpr int kWorkers = 3;
  constexpr int kChurners = 2;
  constexpr int kPasses = 1'500;
  const int64_t live_before = fake::live_fake_objects();
  {
    Harness h;
    for (int i = 0; i < 8; ++i) {
      h.add_fixed(Kind::Plain, 1);
      h.add_fixed(Kind::Wide, 3);
      h.add_fixed(Kind::Failing, 2);
      h.add_fixed(Kind::TimingOut, 1);
    }
    for (int i = 0; i < kWorkers; ++i) h.channel.add_receiver();

    std::atomic<int> loops_left{kLoops};
    std::vector<std::thread> workers, others, loops;
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back([&] { h.worker(); });
    for (int i = 0; i < kLoops; ++i) {
      loops.emplace_back([&] {
        for (int pass = 0; pass < kPasses && !::testing::Test::HasFatalFailure(); ++pass) {
          h.loop_pass();
        }
        --loops_left;
      });
    }
    for (int i = 0; i < kChurners; ++i) {
      others.emplace_back([&, seed = i] {
        std::mt19937 rng(seed);
        std::vector<JobId> mine;
        while (loops_left.load() > 0) {
          if (mine.size() < 16 && rng() % 2 == 0) {
            mine.push_back(h.register_job(rng() % 2 == 0 ? Kind::Plain : Kind::TimingOut, 1 + rng() % 2));
          } else if (!mine.empty()) {
            const size_t k = rng() % mine.size();
            EXPECT_TRUE(remove_job(h.registry, mine[k].text()).ok());
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
          }
          EXPECT_FALSE(remove_job(h.registry, JobId::random().text()).ok());
        }
        for (const JobId& id : mine) EXPECT_TRUE(remove_job(h.registry, id.text()).ok());
      });
    }
    others.emplace_back([&] {  // list_jobs(): counters only grow, running stays in bounds
      std::map<JobId, std::pair<uint64_t, uint64_t>> seen;
      while (loops_left.load() > 0) {
        for (const JobRecord& r : snapshot(h.registry)) {
          EXPECT_LE(r.running, r.max_instances());
          if (h.stats_of(r.id) == nullptr) continue;
          auto& [runs, ticks] = seen[r.id];
          EXPECT_GE(r.run_count + r.error_count, runs);
          EXPECT_GE(r.run_count + r.error_count + r.coalesced_count, ticks);
          runs = r.run_count + r.error_count;
          ticks = runs + r.coalesced_count;
        }
      }
    });
    for (std::thread& t : loops) t.join();
    for (std::thread& t : others) t.join();
    h.channel.close();
    for (std::thread& t : workers) t.join();

    {
      std::lock_guard lock(h.registry.jobs->in_flight.mu);
      EXPECT_TRUE(h.registry.jobs->in_flight.map.empty());
      EXPECT_EQ(h.registry.jobs->in_flight.watched, 0u);
    }
    const Snapshot records = snapshot(h.registry);
    ASSERT_EQ(records.size(), h.fixed.size()) << "churned jobs left behind";
    uint64_t timeouts = 0, coalesced = 0;
    for (const JobRecord& r : records) {
      const JobStats& s = *h.stats_of(r.id);
      SCOPED_TRACE(r.id.text());
      EXPECT_EQ(r.running, 0u);
      // Each dispatched run ends once: finished by its worker, or timed out by a loop (and
      // then its worker's late outcome is dropped).
      EXPECT_EQ(r.run_count + r.error_count, s.dispatched);
      switch (s.kind) {
        case Kind::Plain:
        case Kind::Wide:
          EXPECT_EQ(r.run_count, s.reported_success);
          EXPECT_EQ(r.error_count, 0u);
          break;
        case Kind::Failing:
          EXPECT_EQ(r.error_count, s.reported_failure);
          EXPECT_EQ(r.run_count, 0u);
          ASSERT_TRUE(r.last_error);
          EXPECT_EQ(*r.last_error, "Boom: no");
          break;
        case Kind::TimingOut:
          EXPECT_LE(r.run_count, s.reported_success);
          EXPECT_EQ(r.error_count, r.timeout_count);
          break;
      }
      if (s.kind != Kind::TimingOut) {
        EXPECT_EQ(r.timeout_count, 0u);
      }
      timeouts += r.timeout_count;
      coalesced += r.coalesced_count;
    }
    // Both paths were taken, or the test proved little.
    EXPECT_GT(timeouts, 0u);
    EXPECT_GT(coalesced, 0u);
    for (const JobRecord& r : records) EXPECT_TRUE(remove_job(h.registry, r.id.text()).ok());
  }
  EXPECT_EQ(fake::live_fake_objects(), live_before);
  EXPECT_EQ(fake::over_released_fake_objects(), 0);
}

// A registration due before the loops' planned wake-up ends their sleep; a stop ends every
// sleep. Sleepers and registrations race on the stop signal's mutex and condition.
TEST(TablesConcurrency, RegistrationsAndStopWakeSleepingLoops) {
  Harness h;
  constexpr int kSleepers = 3;
  std::atomic<int> asleep{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSleepers; ++i) {
    threads.emplace_back([&] {
      bool first = true;
      while (!h.stop->requested()) {
        const uint64_t nudges = h.stop->nudge_count();
        // With nothing due this plans an hour's sleep; only a nudge or the stop cuts it short.
        const Instant wake_at = next_wake(h.registry, add(monotonic_now(), kAhead));
        if (first) ++asleep;
        h.stop->wait_until(wake_at, nudges);
        if (first && !h.stop->requested()) ++woken;
        first = false;
      }
    });
  }
  const auto poll = [](const std::atomic<int>& n, int want) {
    const Instant deadline = add(monotonic_now(), Duration{20, 0});
    while (n.load() < want && monotonic_now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n.load();
  };
  EXPECT_EQ(poll(asleep, kSleepers), kSleepers);
  // Due in a second, well before the hour planned: one registration wakes every sleeper.
  std::vector<JobId> ids{h.register_job(Kind::Plain)};
  EXPECT_EQ(poll(woken, kSleepers), kSleepers);
  for (int i = 0; i < 200; ++i) ids.push_back(h.register_job(Kind::Plain));
  for (const JobId& id : ids) EXPECT_TRUE(remove_job(h.registry, id.text()).ok());
  h.stop->request();
  for (std::thread& t : threads) t.join();
}

// What a forked child sees of the tables (the handlers are called here without a fork, which
// is all the child's side of them needs): no run of the parent in flight, their slots free,
// a timed-out run's slot not freed twice, and the tables usable afterwards.
TEST(TablesFork, ChildDropsTheParentsRunsAndFreesTheirSlots) {
  Harness h;
  const JobId plain = h.register_job(Kind::Plain, 2);
  const JobId timing_out = h.register_job(Kind::TimingOut, 1);
  const Instant now = add(monotonic_now(), kAhead);
  ASSERT_TRUE(dispatch_due(h.registry, plain, now));
  ASSERT_TRUE(dispatch_due(h.registry, plain, now));
  ASSERT_TRUE(dispatch_due(h.registry, timing_out, now));
  sweep_timeouts(h.registry, add(now, Duration{1, 0}));  // frees the timing-out job's slot

  tables_before_fork();
  tables_after_fork_in_child();

  {
    std::lock_guard lock(h.registry.jobs->in_flight.mu);
    EXPECT_TRUE(h.registry.jobs->in_flight.map.empty());
    EXPECT_EQ(h.registry.jobs->in_flight.watched, 0u);
  }
  for (const JobRecord& r : snapshot(h.registry)) {
    EXPECT_EQ(r.running, 0u) << r.id.text();
    EXPECT_EQ(r.timeout_count, r.id == timing_out ? 1u : 0u);
  }
  EXPECT_TRUE(dispatch_due(h.registry, plain, add(now, Duration{7200, 0})));
  h.stop->nudge();  // the remade condition variable and the released mutexes work
  h.stop->wait_until(monotonic_now());
  for (const JobRecord& r : snapshot(h.registry)) {
    EXPECT_TRUE(remove_job(h.registry, r.id.text()).ok());
  }
}

// At every fork, the slot count of each job with a timeout equals its runs in flight that
// have not timed out: a run's record and its slot change together, never one without the
// other (the child's handler then frees every slot, since all runs are the parent's). Loops and
// workers run flat out while another thread takes the fork handlers' locks over and over.
TEST(TablesFork, SlotsMatchTheRunsInFlightAtEveryFork) {
  Harness h;
  for (int i = 0; i < 4; ++i) {
    h.add_fixed(Kind::Plain, 1);
    h.add_fixed(Kind::Wide, 3);
    h.add_fixed(Kind::TimingOut, 1);
    h.add_fixed(Kind::TimingOut, 2);
  }
  constexpr int kWorkers = 3;
  for (int i = 0; i < kWorkers; ++i) h.channel.add_receiver();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back([&] { h.worker(); });
  std::thread loop([&] {
    while (!done.load()) h.loop_pass();
  });
  uint64_t forks = 0, with_runs = 0;
  // Two seconds of forks, and on a loaded machine longer, until enough of them met runs in
  // flight (a fork every few microseconds otherwise starves the loop and the workers).
  const Instant enough = add(monotonic_now(), Duration{2, 0});
  const Instant give_up = add(monotonic_now(), Duration{60, 0});
  while ((monotonic_now() < enough || with_runs < 100) && monotonic_now() < give_up &&
         !::testing::Test::HasFailure()) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    tables_before_fork();
    std::map<JobId, uint32_t> live;
    JobTable& table = *h.registry.jobs;
    for (const auto& [run_id, run] : table.in_flight.map) {
      if (!run.timed_out) ++live[run.job_id];
    }
    if (!live.empty()) ++with_runs;
    table.for_each_entry([&](const JobEntry& entry) {
      if (!entry.record.timeout()) return;  // only runs that can time out have a record
      const auto it = live.find(entry.record.id);
      EXPECT_EQ(entry.record.running, it == live.end() ? 0u : it->second)
          << "fork " << forks << ", job " << entry.record.id.text();
    });
    tables_after_fork_in_parent();
    ++forks;
  }
  done = true;
  loop.join();
  h.channel.close();
  for (std::thread& t : threads) t.join();
  EXPECT_GT(with_runs, 0u) << "no fork met a run in flight: the check proved nothing";
}

// A loop pass that dispatches many jobs at once moves them all and rebuilds the due heap
// afterwards; one that dispatches a few moves them one by one; jobs on mixed periods go to
// the lane or the heap. Whatever the mix, and with jobs paused, resumed and removed in
// between, the due order must answer as a plain scan of the table does.
TEST(TablesDispatch, HeapAnswersAsAScanAfterEveryPass) {
  Harness h;
  std::mt19937 random(7);
  const Instant start = monotonic_now();
  for (int i = 0; i < 300; ++i) {
    AddOptions options;
    // Half due at once (the first pass is large), the rest spread over three seconds.
    options.first_in = i % 2 == 0 ? Duration{}
                                  : Duration{random() % 3,
                                             static_cast<uint32_t>(random() % 1'000'000'000)};
    Schedule schedule = PeriodSchedule{Duration{1 + random() % 5, 0}};
    if (i % 10 == 0) schedule = OnceSchedule{absl::Now()};
    add_job(h.registry, new_job_record("job", std::move(schedule), JobOptions{}),
            fake::new_fake_object(), std::move(options));
  }
  std::vector<RunRequest> requests;
  std::vector<JobEntry*> scratch;
  std::vector<JobId> paused;
  size_t removed_periodic = 0;
  size_t largest_pass = 0, smallest_pass = SIZE_MAX;
  for (int step = 0; step <= 100; ++step) {
    const Instant now = add(start, Duration{0, static_cast<uint32_t>(step) * 50'000'000});
    // Jobs leave the order and come back in the middle of it as well as at its front.
    if (step % 5 == 2) {
      const Snapshot jobs = snapshot(h.registry);
      const JobRecord& job = jobs[random() % jobs.size()];
      const JobId id = job.id;
      if (step % 3 == 0) {
        if (!std::holds_alternative<OnceSchedule>(job.schedule)) ++removed_periodic;
        ASSERT_TRUE(remove_job(h.registry, id.text()).ok());
      } else if (set_paused(h.registry, id, true).ok()) {
        paused.push_back(id);
      }
    }
    if (step % 5 == 4 && !paused.empty()) {
      EXPECT_TRUE(set_paused(h.registry, paused.back(), false).ok());
      paused.pop_back();
    }

    requests.clear();
    dispatch_all_due(h.registry, now, &requests, &scratch);
    if (!requests.empty()) {
      largest_pass = std::max(largest_pass, requests.size());
      smallest_pass = std::min(smallest_pass, requests.size());
    }
    for (const RunRequest& request : requests) finish_run(h.registry, request, {});
    std::lock_guard lock(h.registry.jobs->mu);
    std::optional<Instant> earliest;
    size_t enabled = 0;
    h.registry.jobs->for_each_entry([&](const JobEntry& entry) {
      if (!entry.record.enabled) return;
      ++enabled;
      EXPECT_GT(entry.next_run, now) << "a due job was left behind";
      if (!earliest || entry.next_run < *earliest) earliest = entry.next_run;
    });
    ASSERT_EQ(h.registry.jobs->due_count(), enabled);
    EXPECT_EQ(h.registry.jobs->earliest(), earliest);
    // Every slot is no earlier than its parent, and knows where it is.
    const Instant later = add(now, Duration{10, 0});
    h.registry.jobs->due_entries(later, &scratch);
    EXPECT_EQ(scratch.size(), enabled);
    for (size_t k = 1; k < scratch.size(); ++k) {
      EXPECT_LE(scratch[k - 1]->next_run, scratch[k]->next_run);
    }
  }
  EXPECT_GE(largest_pass, 40u);  // the rebuild was taken ...
  EXPECT_LE(smallest_pass, 20u);  // ... and so were single moves
  // The one-off jobs left after their runs.
  EXPECT_EQ(snapshot(h.registry).size(), 270u - removed_periodic);
}

// A pass with a limit stops after that many jobs, in due order, and says so; the next one
// goes on from there. Jobs found in the heap come in one part (the heap is walked once).
TEST(TablesDispatch, PassInPartsTakesEveryDueJobOnce) {
  Harness h;
  for (int i = 0; i < 150; ++i) {
    AddOptions options;
    options.first_in = Duration{};
    add_job(h.registry, new_job_record("job", PeriodSchedule{Duration{60, 0}}, JobOptions{}),
            fake::new_fake_object(), std::move(options));
  }
  const Instant now = add(monotonic_now(), Duration{1, 0});
  std::vector<RunRequest> requests;
  std::vector<JobEntry*> scratch;
  std::vector<size_t> parts;
  for (bool more = true; more;) {
    requests.clear();
    more = dispatch_all_due(h.registry, now, &requests, &scratch, 64);
    parts.push_back(requests.size());
    for (size_t k = 1; k < requests.size(); ++k) {
      EXPECT_LE(requests[k - 1].tick, requests[k].tick);
    }
    for (const RunRequest& request : requests) finish_run(h.registry, request, {});
  }
  EXPECT_EQ(parts, (std::vector<size_t>{64, 64, 22}));
  for (const JobRecord& r : snapshot(h.registry)) EXPECT_EQ(r.run_count, 1u) << r.id.text();

  // One job on a shorter period sits in the heap (its next run is before the lane's last):
  // the next pass takes all that is due at once.
  AddOptions options;
  options.first_in = Duration{};
  add_job(h.registry, new_job_record("job", PeriodSchedule{Duration{1, 0}}, JobOptions{}),
          fake::new_fake_object(), std::move(options));
  requests.clear();
  const Instant later = add(now, Duration{120, 0});
  EXPECT_FALSE(dispatch_all_due(h.registry, later, &requests, &scratch, 64));
  EXPECT_EQ(requests.size(), 151u);
}

// A snapshot lists every job once, in the order of the ids, whatever the map's order.
TEST(TablesSnapshot, EveryRecordOnceSortedById) {
  Harness h;
  std::set<JobId> ids;
  for (int i = 0; i < 777; ++i) ids.insert(h.register_job(Kind::Plain));
  const Snapshot records = snapshot(h.registry);
  ASSERT_EQ(records.size(), ids.size());
  auto id = ids.begin();
  for (const JobRecord& r : records) {
    EXPECT_EQ(r.id, *id++);
    EXPECT_EQ(r.name(), "job");  // moved whole, not just the id
  }
}

// The id index against a plain set, through inserts, replacements and removals in random
// order. A third of the ids share the bytes that the index hashes, so they collide and the
// removals have runs of buckets to close up; a removed id is never found again, nor does a
// handle of its entry find the entry that took its slot.
TEST(TablesIndex, FindsEveryIdThroughCollisionsRemovalsAndGrowth) {
  JobTable table;
  std::mt19937_64 random(7);
  std::map<JobId, JobHandle> live;
  std::vector<JobHandle> gone;
  auto make_id = [&](bool colliding) {
    JobId id = JobId::random();
    if (colliding) std::memset(id.bytes.data() + 8, 0xab, 8);
    return id;
  };
  const auto new_entry = [](const JobId& id) {
    JobRecord record = new_job_record("job", IntervalSchedule{1}, JobOptions{});
    record.id = id;
    return JobEntry{std::move(record), Instant{1, 0}, fake::new_fake_object(), {}, 0, nullptr};
  };
  std::lock_guard lock(table.mu);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t roll = random() % 10;
    if (roll < 6 || live.empty()) {
      const JobId id = make_id(roll % 3 == 0);
      EXPECT_FALSE(table.put(new_entry(id)));
      live[id] = table.find(id)->handle;
    } else if (roll < 7) {  // replaced: the entry keeps its slot and handle
      auto it = std::next(live.begin(), static_cast<ptrdiff_t>(random() % live.size()));
      EXPECT_TRUE(table.put(new_entry(it->first)));
      EXPECT_EQ(table.find(it->first)->handle.generation, it->second.generation);
    } else {
      auto it = std::next(live.begin(), static_cast<ptrdiff_t>(random() % live.size()));
      const std::optional<JobEntry> out = table.extract(it->first);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->record.id, it->first);
      EXPECT_FALSE(table.extract(it->first));
      gone.push_back(it->second);
      live.erase(it);
    }
    if (step % 997 != 0) continue;
    ASSERT_EQ(table.size(), live.size());
    for (const auto& [id, handle] : live) {
      const JobEntry* entry = table.find(id);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->record.id, id);
      EXPECT_EQ(table.find(handle), entry);
    }
    for (const JobHandle& handle : gone) EXPECT_EQ(table.find(handle), nullptr);
  }
  EXPECT_FALSE(table.find(make_id(true)));
  EXPECT_EQ(table.find(JobHandle{}), nullptr);
}

// A run finds its job through a handle. A job removed while its run is queued is gone for
// that run, even after its slot went to a new job: the new job's counts stay its own.
TEST(TablesDispatch, RunOfARemovedJobNeverCountsOnTheJobThatTookItsSlot) {
  Harness h;
  const JobId old_job = h.register_job(Kind::Plain);
  std::optional<RunRequest> run =
      dispatch_due(h.registry, old_job, add(monotonic_now(), Duration{7200, 0}));
  ASSERT_TRUE(run);
  ASSERT_TRUE(remove_job(h.registry, old_job.text()).ok());
  const JobId new_job = h.register_job(Kind::Plain);
  {
    std::lock_guard lock(h.registry.jobs->mu);
    ASSERT_EQ(h.registry.jobs->find(new_job)->handle.index, run->job.index);  // reused
  }
  EXPECT_FALSE(lookup_for_run(h.registry, *run));
  finish_run(h.registry, *run, RunOutcome{false, "Boom: no"});
  const Snapshot jobs = snapshot(h.registry);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].error_count, 0u);
  EXPECT_EQ(jobs[0].running, 0u);
}

// A one-off job runs once: its tick takes it out of the due heap, and it leaves the table
// when that run ends, by its worker or by a timeout.
TEST(TablesOnce, OneOffJobLeavesAfterItsRun) {
  Harness h;
  for (const bool times_out : {false, true}) {
    JobOptions options;
    if (times_out) options.timeout = Duration{0, 1};
    JobRecord record =
        new_job_record("once", OnceSchedule{absl::Now() - absl::Seconds(1)}, options);
    const JobId id = record.id;
    add_job(h.registry, std::move(record), fake::new_fake_object());
    const Instant now = monotonic_now();
    ASSERT_EQ(take_due(h.registry, now), std::vector<JobId>{id});
    const std::optional<RunRequest> request = dispatch_due(h.registry, id, now);
    ASSERT_TRUE(request);
    EXPECT_TRUE(take_due(h.registry, add(now, kAhead)).empty());
    EXPECT_FALSE(set_paused(h.registry, id, true).ok());  // ended: no longer pausable
    ASSERT_EQ(snapshot(h.registry).size(), 1u);           // listed while its run goes on
    if (times_out) {
      sweep_timeouts(h.registry, add(now, kAhead));
    } else {
      finish_run(h.registry, *request, RunOutcome{});
    }
    EXPECT_TRUE(snapshot(h.registry).empty());
  }
}

// A paused job is never due and its ticks are not counted; resumed, it is due at the first
// tick of its grid after now.
TEST(TablesPause, PausedJobIsNotDueAndResumesOnItsGrid) {
  Harness h;
  const JobId id = h.register_job(Kind::Plain);
  ASSERT_TRUE(set_paused(h.registry, id, true).ok());
  const Instant later = add(monotonic_now(), Duration{10, 500'000'000});
  EXPECT_TRUE(take_due(h.registry, later).empty());
  EXPECT_FALSE(dispatch_due(h.registry, id, later));
  EXPECT_FALSE(snapshot(h.registry)[0].enabled);
  ASSERT_TRUE(set_paused(h.registry, id, false).ok());
  const JobRecord r = snapshot(h.registry)[0];
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.coalesced_count + r.run_count, 0u);
  EXPECT_FALSE(set_paused(h.registry, JobId::random(), true).ok());
  EXPECT_TRUE(remove_job(h.registry, id.text()).ok());
}

// run_now() adds one run and leaves the grid alone; set_schedule() keeps the counters.
TEST(TablesRunNow, ExtraRunKeepsTheScheduleAndNewScheduleKeepsCounters) {
  Harness h;
  const JobId id = h.register_job(Kind::Plain);  // every second
  const Instant planned = [&] {
    std::lock_guard lock(h.registry.jobs->mu);
    return h.registry.jobs->find(id)->next_run;
  }();
  ASSERT_TRUE(run_now(h.registry, id).ok());
  const Instant now = monotonic_now();
  ASSERT_EQ(take_due(h.registry, now), std::vector<JobId>{id});
  const std::optional<RunRequest> extra = dispatch_due(h.registry, id, now);
  ASSERT_TRUE(extra);
  finish_run(h.registry, *extra, RunOutcome{});
  {
    std::lock_guard lock(h.registry.jobs->mu);
    EXPECT_EQ(h.registry.jobs->find(id)->next_run, planned);  // the tick still comes
  }
  ASSERT_TRUE(set_schedule(h.registry, id, IntervalSchedule{3600}).ok());
  const JobRecord r = snapshot(h.registry)[0];
  EXPECT_EQ(r.run_count, 1u);
  EXPECT_EQ(display(r.schedule), "every 3600s");
  EXPECT_TRUE(take_due(h.registry, add(now, Duration{2, 0})).empty());
  ASSERT_TRUE(set_paused(h.registry, id, true).ok());
  EXPECT_FALSE(run_now(h.registry, id).ok());  // a paused job gets no extra run
  EXPECT_FALSE(set_schedule(h.registry, JobId::random(), IntervalSchedule{1}).ok());
  EXPECT_TRUE(remove_job(h.registry, id.text()).ok());
}

// An end bound ends the job after its last tick; jitter delays each tick by up to its span
// while the grid goes on from the ticks themselves; a start bound moves the first tick.
TEST(TablesBounds, EndJitterAndStart) {
  Harness h;
  const absl::Time wall = absl::Now();
  const auto add_with = [&](AddOptions options) {
    JobRecord record = new_job_record("bounded", PeriodSchedule{Duration{10, 0}}, JobOptions{});
    const JobId id = record.id;
    add_job(h.registry, std::move(record), fake::new_fake_object(), std::move(options));
    return id;
  };
  const auto next_run_of = [&](const JobId& id) {
    std::lock_guard lock(h.registry.jobs->mu);
    return h.registry.jobs->find(id)->next_run;
  };

  AddOptions ending;
  ending.first_in = Duration{};
  ending.end = wall + absl::Seconds(15);  // ticks at 0 and 10 s; the one at 20 s is past it
  const JobId ends = add_with(std::move(ending));
  for (int tick = 0; tick < 2; ++tick) {
    const Instant due = next_run_of(ends);
    const std::optional<RunRequest> run = dispatch_due(h.registry, ends, due);
    ASSERT_TRUE(run) << tick;
    EXPECT_EQ(snapshot(h.registry).size(), 1u);
    finish_run(h.registry, *run, RunOutcome{});
  }
  EXPECT_TRUE(snapshot(h.registry).empty());

  AddOptions jittered;
  jittered.first_in = Duration{};
  jittered.jitter = Duration{2, 0};
  const Instant start = monotonic_now();
  const JobId jitters = add_with(std::move(jittered));
  Instant tick = start;
  for (int i = 0; i < 20; ++i) {
    const Instant due = next_run_of(jitters);
    EXPECT_GE(due, tick);
    EXPECT_LE(due, add(add(tick, Duration{2, 0}), Duration{0, 50'000'000}));
    const std::optional<RunRequest> run = dispatch_due(h.registry, jitters, due);
    ASSERT_TRUE(run);
    finish_run(h.registry, *run, RunOutcome{});
    tick = add(tick, Duration{10, 0});
  }
  EXPECT_TRUE(remove_job(h.registry, jitters.text()).ok());

  AddOptions later;
  later.not_before = wall + absl::Hours(1);
  const JobId starts = add_with(std::move(later));
  EXPECT_GE(next_run_of(starts), add(start, Duration{3'600 + 10 - 1, 0}));
  EXPECT_TRUE(remove_job(h.registry, starts.text()).ok());
}

}  // namespace
}  // namespace vexmora
