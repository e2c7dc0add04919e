// One scheduler's loop, as the faces start and stop it: in the calling thread (run()), on a
// background thread, and its shutdown, with or without a time limit.
//
// Every function here is called with the interpreter lock held; those that wait let go of
// it for the wait only.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.h"
#include "pyref.h"
#include "error.h"
#include "registry.h"

namespace vexmora {

// One start of the background loop, shared by its thread and the scheduler. The thread's
// handle goes to the first shutdown that comes; every other shutdown waits for `ended`, so
// that none returns while the loop or its runs are still going.
//
//   started ──► loop ended (its workers joined) ──► thread gone
//                     └ ended = true
struct BackgroundRun {
  pthread_t thread{};
  pid_t pid = 0;  // the process that started it: in a forked child the thread does not exist
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;  // guarded by mu

  bool in_this_process() const { return pid == getpid(); }
  void mark_ended();
  void wait_ended();
  // False when `deadline` (monotonic) came first.
  bool wait_ended_until(Instant deadline);
};

// The state a face keeps for one scheduler's loop.
struct LoopState {
  LoopState() { registry.jobs->waker = stop; }

  JobRegistry registry;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  uint64_t max_workers = 4;
  // Taken only with the interpreter lock held, so that it is never held across a fork.
  std::mutex background_mu;
  std::shared_ptr<BackgroundRun> background;  // guarded by background_mu: the latest start
  bool background_joinable = false;  // guarded by background_mu: its handle not yet taken

  // A loop started by this process whose handle no shutdown has taken. A handle inherited
  // from the parent process names no thread of this one. Requires background_mu (or sole
  // access).
  bool background_joinable_here() const {
    return background_joinable && background->in_this_process();
  }

  // The only holder of the job table: no loop, worker or decorator shares it. Only then may
  // the garbage collector see (and clear) the callbacks; a shared table's callbacks are owned
  // by the other holders too, and freeing them from here would free live objects. A second
  // holder appears only with the interpreter lock held (run_in_this_thread() and
  // start_background() make the loop's share before they let go of it; further shares are
  // copies of that one), so this cannot turn false during a collection (a loop letting go
  // may turn it true, which only hides a cycle until later).
  bool owns_table_alone() const { return registry.jobs.use_count() == 1; }
};

// Runs the loop in the calling thread until a stop, without the interpreter lock. Returns
// the failure text when the loop could not start its workers.
std::optional<std::string> run_in_this_thread(LoopState& state);

// Starts the loop on a thread named "vexmora". AlreadyRunning while a loop started here runs;
// SpawnFailed when the system refuses the thread.
Result<std::monostate> start_background(LoopState& state);

struct StopResult {
  bool ended = true;    // the loop and its runs ended (or none ran here)
  int join_error = 0;   // an error number from joining the loop's thread
};

// Requests the stop, then, with `wait`, waits for the background loop and its runs: for as
// long as they take, or until `timeout` has passed (ended is then false, and a later call
// can wait again). From a job of that very loop it never waits (the loop waits for that job).
StopResult stop_loop(LoopState& state, bool wait, std::optional<Duration> timeout);

// For a scheduler that goes away: a background loop keeps running on its own shares, and
// nobody can join it any more.
void let_background_go(LoopState& state);

// Collector support for a face's scheduler object. The callbacks (and the listener) are shown
// to the collector, and dropped to break a cycle, only while the scheduler owns the table
// alone (see owns_table_alone). Both require the interpreter lock.
int visit_table(LoopState& state, visitproc visit, void* arg);
void clear_table(LoopState& state);

}  // namespace vexmora
