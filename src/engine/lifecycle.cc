#include "lifecycle.h"

#include <cxxabi.h>

#include <utility>

#include "executor.h"
#include "invoke.h"
#include "local_zone.h"
#include "pyref.h"

namespace vexmora {

void BackgroundRun::mark_ended() {
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  ended_cv.notify_all();
}

void BackgroundRun::wait_ended() {
  std::unique_lock lock(mu);
  ended_cv.wait(lock, [this] { return ended; });
}

bool BackgroundRun::wait_ended_until(Instant deadline) {
  std::unique_lock lock(mu);
  while (!ended) {
    const Instant now = monotonic_now();
    if (now >= deadline) return false;
    const __int128 left = nanos_between(deadline, now);
    const int64_t chunk = left > INT64_C(86'400'000'000'000) ? INT64_C(86'400'000'000'000)
                                                             : static_cast<int64_t>(left);
    ended_cv.wait_for(lock, std::chrono::nanoseconds(chunk));
  }
  return true;
}

std::optional<std::string> run_in_this_thread(LoopState& state) {
  refresh_local_zone();
  const size_t stack_size = PyThread_get_stacksize();
  // The loop's own share of the tables, made while the interpreter lock is held: the pool
  // copies it without the lock, and the collector must never see the table go from one
  // holder to several in the middle of a collection (see owns_table_alone).
  const JobRegistry loop_registry = state.registry;
  std::optional<std::string> failure;
  {
    GilRelease unlocked;
    try {
      run_loop(loop_registry, state.stop, state.max_workers, stack_size);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  return failure;
}

namespace {

struct BackgroundContext {
  JobRegistry registry;
  std::shared_ptr<StopSignal> stop;
  uint64_t max_workers;
  size_t worker_stack_size;
  std::shared_ptr<BackgroundRun> run;
};

extern "C" VEXMORA_LETS_FORCED_UNWIND_THROUGH void* background_main(void* arg) {
  std::unique_ptr<BackgroundContext> ctx(static_cast<BackgroundContext*>(arg));
  try {
    run_loop(ctx->registry, ctx->stop, ctx->max_workers, ctx->worker_stack_size);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // No interpreter lock here, so not sys.stderr: the process's standard error.
    std::string line = std::string(e.what()) + "\n";
    [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  }
  ctx->run->mark_ended();
  return nullptr;  // ctx drops its shares; callbacks of a last job table are queued
}

}  // namespace

Result<std::monostate> start_background(LoopState& state) {
  refresh_local_zone();
  std::lock_guard lock(state.background_mu);
  if (state.background_joinable_here()) return SchedulerError{ErrorKind::AlreadyRunning, {}};
  auto run = std::make_shared<BackgroundRun>();
  run->pid = getpid();
  auto ctx = std::make_unique<BackgroundContext>(BackgroundContext{
      state.registry, state.stop, state.max_workers, PyThread_get_stacksize(), run});
  const int err = spawn_thread(&run->thread, "vexmora", background_main, ctx.get());
  if (err != 0) return SchedulerError{ErrorKind::SpawnFailed, os_error_text(err)};
  ctx.release();  // owned by the thread now
  state.background = std::move(run);
  state.background_joinable = true;
  return std::monostate{};
}

StopResult stop_loop(LoopState& state, bool wait, std::optional<Duration> timeout) {
  state.stop->request();
  std::shared_ptr<BackgroundRun> run;
  bool joinable;
  {
    std::lock_guard lock(state.background_mu);
    run = state.background;
    joinable = wait && std::exchange(state.background_joinable, false);
  }
  if (!run || !run->in_this_process()) return {};
  if (serves_loop_of(run->thread)) {
    // Called from a job of that very loop: the loop waits for this worker before it ends,
    // so waiting for the loop here would wait forever. It ends by itself once this callback
    // returns; let it go.
    if (joinable) pthread_detach(run->thread);
    return {false, 0};
  }
  if (!wait) {
    std::lock_guard lock(run->mu);
    return {run->ended, 0};
  }
  StopResult result;
  {
    GilRelease unlocked;
    ReportLockLoan reports_meanwhile;  // the loop's workers may be waiting to report
    if (timeout) {
      result.ended = run->wait_ended_until(add(monotonic_now(), *timeout));
    }
    if (!result.ended) {
      // Handled below, with the interpreter lock held again.
    } else if (joinable) {
      // The first caller joins; later or concurrent ones (also after a job let the thread
      // go) wait for the same end.
      result.join_error = pthread_join(run->thread, nullptr);
    } else {
      run->wait_ended();
    }
  }
  if (!result.ended && joinable) {
    // The runs go on; the handle stays for a later shutdown to take. background_mu is taken
    // only with the interpreter lock held, so that no thread holds it while another forks
    // (os.fork() holds the interpreter lock): a child never inherits it locked.
    std::lock_guard lock(state.background_mu);
    if (state.background == run) state.background_joinable = true;
  }
  return result;
}

void let_background_go(LoopState& state) {
  if (state.background_joinable_here()) pthread_detach(state.background->thread);
}

int visit_table(LoopState& state, visitproc visit, void* arg) {
  if (!state.owns_table_alone()) return 0;
  // No lock: with no other holder, nothing else can reach the table, and the collector runs
  // with the interpreter lock held, so no method is half-way through a change.
  if (const int stop = state.registry.jobs->visit_callbacks(
          [&](PyObject* callback) { return visit(callback, arg); })) {
    return stop;
  }
  Py_VISIT(state.registry.jobs->listener.get());
  return 0;
}

void clear_table(LoopState& state) {
  BoundaryScope scope;  // the callbacks are released at once, not queued
  if (!state.owns_table_alone()) return;
  EntrySlab dropped;
  PyHandle listener;
  {
    std::lock_guard lock(state.registry.jobs->mu);
    dropped = state.registry.jobs->take_all();
    std::swap(listener, state.registry.jobs->listener);
  }
  // `dropped` and `listener` die here, outside the mutex: a finalizer may call back in.
}

}  // namespace vexmora
