// The worker's call site: the one place outside the Python face that runs Python code.
//
// Each function takes the interpreter lock once and gives it back before returning. While
// the lock is held no object on these frames owns a Python reference through a destructor:
// during interpreter shutdown CPython ends a thread that waits for the lock by unwinding it
// (a forced unwind), and the frames it passes must not touch reference counts on the way.
// The functions catch that unwind, mark the thread as not holding the lock, and rethrow.
#pragma once

#include <optional>
#include <string>

#include "channel.h"
#include "registry.h"

// Marks a function that lets a forced unwind through with `catch (abi::__forced_unwind&)
// { ...; throw; }`, libstdc++'s idiom for it: a thread that the interpreter ends as it
// finalizes (pthread_exit, as the thread takes the interpreter lock back) unwinds through
// it. A forced unwind carries no exception object, so the handler's unnamed reference is
// bound to null, which UndefinedBehaviorSanitizer's null check reports ("reference binding
// to null pointer of type 'struct __forced_unwind'"). Nothing reads the reference; the
// unwind goes on at once. So that check, and only it, is left out of these functions (the
// functions inlined into them keep it). The sanitizer builds abort at the first report, which
// no run-time suppression can then stop.
#define VEXMORA_LETS_FORCED_UNWIND_THROUGH __attribute__((no_sanitize("null")))
// The same for a short function template around a call (the function it calls is checked as
// usual): GCC ignores the "null" form on a template, so every check of that sanitizer is left
// out of the template's own body.
#define VEXMORA_TEMPLATE_LETS_FORCED_UNWIND_THROUGH __attribute__((no_sanitize("undefined")))

namespace vexmora {

// A run whose first attempt failed and that has retries left.
struct RetryingRun {
  RunRequest request;
  RunSettings settings;  // the callback and the retry settings copied at lookup
  RunOutcome outcome;    // the failure of attempt 0
};

// For a worker that wait_for_request() on `channel` let through: takes the interpreter lock
// once and then makes the first attempt of every request queued on `channel` (taken without
// waiting, the first one too: another worker may have taken it meanwhile), recording each
// run that ends there with finish_run. Handing the lock from
// worker to worker costs far more than a short job, so a burst of due runs is worked off
// under one hold (other Python threads still get the lock at the interpreter's switch
// interval). Stops when the channel has nothing more, or at the first run that needs a
// retry: that run is returned, with the lock given back.
std::optional<RetryingRun> run_first_attempts(const JobRegistry& registry,
                                              RunChannel& channel);

// Makes attempt `k` (>= 1) of a retrying run; drops its references under the lock on
// success or when `last`.
RunOutcome call_again(RetryingRun& run, uint32_t k, bool last);

// The name of the calling worker ("vexmora-worker-0"), which its Python thread object takes
// when the scheduler asks for that (JobTable::name_python_threads).
void set_worker_name(std::string name);

// Drops the calling worker's Python thread state, if it made one. Call as the worker ends,
// without the interpreter lock; it takes the lock briefly.
void end_worker_thread_state();

// Lets go of the lock that keeps failure reports whole for as long as it lives, when the
// calling thread holds it (a failure report's sys.excepthook that waits in shutdown() for
// another scheduler, whose workers may be waiting to report), and takes it back at the end.
// Construct and destroy it without the interpreter lock.
class ReportLockLoan {
 public:
  ReportLockLoan();
  ~ReportLockLoan();
  ReportLockLoan(const ReportLockLoan&) = delete;
  ReportLockLoan& operator=(const ReportLockLoan&) = delete;

 private:
  bool lent_;
};

// In a forked child: the lock that keeps failure reports whole is made anew (a thread of the
// parent may have held it at the moment of fork).
void reports_after_fork_in_child();

// False once the interpreter has begun to finalize (after the atexit callbacks); a worker
// must not take the lock then.
bool interpreter_alive();

// Registers the hook that clears interpreter_alive() at the end of interpreter shutdown (and
// in a stable-ABI build finds the interpreter's parts that the limited API does not name).
// Requires the interpreter lock; idempotent. False with an exception set when it failed.
bool watch_interpreter_exit();

}  // namespace vexmora
