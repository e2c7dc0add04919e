// The worker pool of one run loop, the execution of one run, and the run loop itself.
//
// One Executor per execution of run_loop:
//
//   run_loop ──submit──► channel (unbounded FIFO) ──► worker 0..n-1 ──► execute_run
//                                                                          │
//   the loop learns that a run ended only through the tables ◄── finish_run┘
//
// Threads: the loop thread owns the Executor and is the only sender. Idle workers all block
// on the channel, which wakes one at a time while requests wait, and never receive while
// holding another lock. A woken worker takes the interpreter lock before it takes a
// request. The loop never takes the interpreter lock; workers take it only inside
// invoke.h's call site.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "registry.h"

namespace vexmora {

// Stack size of the loop's own thread, which never runs Python code.
inline constexpr size_t kThreadStackSize = size_t{2} << 20;

// Starts a joinable thread named `name` (the OS sees its first 15 bytes) with a stack of
// `stack_size` bytes, or the platform's default for new threads when it is 0. Returns 0 or
// the error number.
int spawn_thread(pthread_t* thread, const std::string& name, void* (*entry)(void*), void* arg,
                 size_t stack_size = kThreadStackSize);

class Executor {
 public:
  // Starts `max_workers` workers (at least one) with stacks of `stack_size` bytes (0: the
  // platform's default). Throws InternalError ("failed to spawn scheduler worker thread:
  // ...") when a thread cannot be created.
  static Executor start(uint64_t max_workers, const JobRegistry& registry,
                        const std::shared_ptr<StopSignal>& stop, size_t stack_size);

  Executor(Executor&&) = default;
  Executor& operator=(Executor&&) = delete;
  ~Executor() { stop(); }

  // Queues a request; false when every worker has ended.
  bool submit(RunRequest request);
  // All of `requests` at once (left empty); false as for submit().
  bool submit_all(std::vector<RunRequest>* requests);
  // Closes the channel and joins the workers in index order; queued requests still run.
  void stop();

 private:
  Executor() = default;
  struct Pool {
    RunChannel channel;
  };
  std::shared_ptr<Pool> pool_;
  std::vector<pthread_t> workers_;
  bool stopped_ = false;
};

// True when the calling thread is a worker of the loop that runs on `loop_thread`.
bool serves_loop_of(pthread_t loop_thread);

// The wait before attempt k >= 1 of run `run_id`; a stop request ends it at once.
void backoff_wait(uint32_t k, uint64_t run_id, Duration retry_backoff, StopSignal& stop);

// The longest a loop sleeps with nothing due. Nothing that a loop must react to arrives
// unannounced: registrations due earlier than its planned wake-up nudge it, shutdown()
// notifies it, deadlines are its own. So this is only a safety net, and it is long because
// every wake-up costs CPU (0.5-1 ms of it on small virtual machines).
inline constexpr Duration kIdleWakeCap{60, 0};

// The shortest sleep between passes: runs due within it of each other share one wake-up.
inline constexpr Duration kMinSleep{0, 250'000};
// The most due jobs the loop dispatches under one hold of the table's locks before it hands
// them to the workers (a burst of 10,000 goes in parts; see run_loop).
inline constexpr size_t kDispatchPart = 64;

// Passes until stop_requested: timeouts, due jobs, dispatch, then sleep on `wake` until the
// next due time, the next deadline, a registration due earlier, or kIdleWakeCap. Returns
// after every dispatched run has finished. Throws InternalError if the pool cannot start.
// Workers run Python code, so they get the stack that the interpreter gives its own threads
// (`worker_stack_size`: threading.stack_size(), 0 for the platform's default); a smaller one
// turns a deep recursion that a threading.Thread survives into a crash of the process.
void run_loop(const JobRegistry& registry, const std::shared_ptr<StopSignal>& stop,
              uint64_t max_workers, size_t worker_stack_size);

}  // namespace vexmora
