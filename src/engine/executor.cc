#include "executor.h"

#include <cxxabi.h>

#include <algorithm>

#include "backoff.h"
#include "invoke.h"

namespace vexmora {

int spawn_thread(pthread_t* thread, const std::string& name, void* (*entry)(void*), void* arg,
                 size_t stack_size) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return err;
  if (stack_size != 0) err = pthread_attr_setstacksize(&attr, stack_size);
  if (err == 0) err = pthread_create(thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (err == 0) pthread_setname_np(*thread, name.substr(0, 15).c_str());
  return err;
}

// ---- one run ----

namespace {

// The thread that runs this worker's loop; unset on threads that are not workers.
thread_local std::optional<pthread_t> t_loop_thread;

struct WorkerContext {
  std::string name;
  pthread_t loop_thread;
  std::shared_ptr<void> pool;  // keeps the channel alive; `channel` points into it
  RunChannel* channel;
  JobRegistry registry;
  std::shared_ptr<StopSignal> stop;
};

// Retries of a run whose first attempt failed, then its outcome.
VEXMORA_LETS_FORCED_UNWIND_THROUGH void retry_run(RetryingRun run, WorkerContext& ctx) {
  RunOutcome outcome = std::move(run.outcome);
  const uint32_t max_retries = run.settings.max_retries;
  try {
    for (uint64_t k = 1; k <= max_retries; ++k) {
      backoff_wait(static_cast<uint32_t>(k), run.request.run_id, run.settings.retry_backoff,
                   *ctx.stop);
      if (ctx.stop->requested()) break;  // the outcome stays the last failure
      outcome = call_again(run, static_cast<uint32_t>(k), k == max_retries);
      if (outcome.success) break;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread; let it
  } catch (const std::exception& e) {
    outcome = RunOutcome{false, std::string("internal error: ") + e.what()};
  }
  finish_run(ctx.registry, run.request, outcome);
}

void execute_runs(WorkerContext& ctx) {
  std::optional<RetryingRun> retrying = run_first_attempts(ctx.registry, *ctx.channel);
  if (retrying) retry_run(std::move(*retrying), ctx);
}

// Deliberately not noexcept: a forced unwind started by the interpreter must pass through.
extern "C" void* worker_main(void* arg) {
  std::unique_ptr<WorkerContext> ctx(static_cast<WorkerContext*>(arg));
  struct Leave {
    RunChannel* channel;
    ~Leave() { channel->remove_receiver(); }
  } leave{ctx->channel};
  t_loop_thread = ctx->loop_thread;
  set_worker_name(std::move(ctx->name));
  for (;;) {
    // Idle workers all wait on the channel, which wakes one of them at a time (see
    // RunChannel). (Queueing them behind a lock of their own, so that only one waited on
    // the channel, cost a second wake-up per request: the next worker's, to take over the
    // wait.) The request is taken once the worker holds the interpreter lock (see
    // run_first_attempts).
    if (!ctx->channel->wait_for_request()) {
      end_worker_thread_state();
      return nullptr;
    }
    execute_runs(*ctx);
  }
}

}  // namespace

bool serves_loop_of(pthread_t loop_thread) {
  return t_loop_thread && pthread_equal(*t_loop_thread, loop_thread);
}

void backoff_wait(uint32_t k, uint64_t run_id, Duration retry_backoff, StopSignal& stop) {
  const Duration wait = backoff_delay(k, run_id, retry_backoff, wall_now());
  if (wait.is_zero()) return;
  stop.wait_until(add(monotonic_now(), wait));
}

// ---- pool ----

Executor Executor::start(uint64_t max_workers, const JobRegistry& registry,
                         const std::shared_ptr<StopSignal>& stop, size_t stack_size) {
  Executor executor;
  executor.pool_ = std::make_shared<Pool>();
  const uint64_t n = max_workers == 0 ? 1 : max_workers;
  for (uint64_t i = 0; i < n; ++i) {
    std::string name = "vexmora-worker-" + std::to_string(i);
    auto ctx = std::make_unique<WorkerContext>(
        WorkerContext{name, pthread_self(), executor.pool_, &executor.pool_->channel,
                      registry, stop});
    executor.pool_->channel.add_receiver();
    pthread_t thread;
    const int err = spawn_thread(&thread, name, worker_main, ctx.get(), stack_size);
    if (err != 0) {
      executor.pool_->channel.remove_receiver();
      // The workers already started see the channel closed and end by themselves.
      executor.pool_->channel.close();
      for (pthread_t t : executor.workers_) pthread_detach(t);
      executor.workers_.clear();
      executor.stopped_ = true;
      throw InternalError("failed to spawn scheduler worker thread: " + os_error_text(err));
    }
    ctx.release();  // now owned by the thread
    executor.workers_.push_back(thread);
  }
  return executor;
}

bool Executor::submit(RunRequest request) { return pool_->channel.send(std::move(request)); }

bool Executor::submit_all(std::vector<RunRequest>* requests) {
  return pool_->channel.send_all(requests);
}

void Executor::stop() {
  if (stopped_ || !pool_) return;
  stopped_ = true;
  pool_->channel.close();
  for (pthread_t t : workers_) pthread_join(t, nullptr);
  workers_.clear();
}

// ---- the loop ----

void run_loop(const JobRegistry& registry, const std::shared_ptr<StopSignal>& stop,
              uint64_t max_workers, size_t worker_stack_size) {
  {
    std::lock_guard lock(registry.jobs->mu);
    registry.jobs->loop_started = monotonic_now();
  }
  Executor executor = Executor::start(max_workers, registry, stop, worker_stack_size);
  // Kept from pass to pass, so that a pass allocates nothing once they have grown.
  std::vector<RunRequest> requests;
  std::vector<JobEntry*> due;
  while (!stop->requested()) {
    const Instant now = monotonic_now();
    sweep_timeouts(registry, now);
    // The due jobs in parts of kDispatchPart, each part under one hold of the locks and
    // handed to the workers as one: in a burst the workers start on the first part while
    // the loop prepares the next, instead of waiting for the whole burst.
    PassState pass;
    while (dispatch_all_due(registry, now, &requests, &due, kDispatchPart, &pass)) {
      executor.submit_all(&requests);
    }
    // The events of this pass (timeouts, coalesced ticks, missed ticks) go to the listener
    // on a worker, after the runs of the pass.
    if (take_events_flag(registry)) {
      RunRequest deliver;
      deliver.deliver_events = true;
      requests.push_back(std::move(deliver));
    }
    if (!requests.empty()) executor.submit_all(&requests);
    // Read before next_wake: a registration after this point that is due before the planned
    // wake-up bumps the count and ends the sleep, so no nudge is lost.
    const uint64_t nudges = stop->nudge_count();
    const Instant after = monotonic_now();
    // Jobs registered back to back fall due microseconds apart: one wake-up for a short
    // stretch of them, not one each (a wake-up costs tens of microseconds of CPU).
    const Instant wake_at =
        std::max(next_wake(registry, add(after, kIdleWakeCap)), add(after, kMinSleep));
    stop->wait_until(wake_at, nudges);
  }
  executor.stop();
}

}  // namespace vexmora
