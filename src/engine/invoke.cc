#include "invoke.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "pyref.h"

namespace vexmora {

namespace {

std::atomic<bool> g_interpreter_alive{true};

void on_interpreter_exit() { g_interpreter_alive.store(false); }

#ifdef Py_LIMITED_API
// What the limited API does not name, found once as the module is executed (before any
// worker starts, so the workers read these without a lock):
// - the runtime's "finalizing" test, exported by every CPython as Py_IsFinalizing (3.13 on)
//   or _Py_IsFinalizing (before); null if neither is found, when the exit hook alone counts;
// - the type of coroutine objects (types.CoroutineType), a strong reference for the process.
int (*g_is_finalizing)() = nullptr;
PyObject* g_coroutine_type = nullptr;
#endif

bool is_coroutine(PyObject* o) {
#ifdef Py_LIMITED_API
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_coroutine_type;
#else
  return PyCoro_CheckExact(o);
#endif
}

// UTF-8 text of a str; lone surrogates become U+FFFD (one per invalid byte sequence, the
// decoder substituting maximal subparts). Clears any error it meets and returns false.
bool utf8_lossy(PyObject* s, std::string* out) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) {
    out->assign(data, static_cast<size_t>(size));
    return true;
  }
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
  if (bytes == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* fixed =
      PyUnicode_DecodeUTF8(PyBytes_AsString(bytes), PyBytes_Size(bytes), "replace");
  Py_DECREF(bytes);
  if (fixed == nullptr) {
    PyErr_Clear();
    return false;
  }
  const char* data = PyUnicode_AsUTF8AndSize(fixed, &size);
  const bool ok = data != nullptr;
  if (ok)
    out->assign(data, static_cast<size_t>(size));
  else
    PyErr_Clear();
  Py_DECREF(fixed);
  return ok;
}

// "<qualname>: <str(exc)>". A class without a usable __qualname__ is named by its type name.
std::string error_text(PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  std::string text;
  PyObject* qualname = PyObject_GetAttrString(type, "__qualname__");
  if (qualname == nullptr || !PyUnicode_Check(qualname) || !utf8_lossy(qualname, &text)) {
    PyErr_Clear();
    text = type_name(Py_TYPE(exc));
  }
  Py_XDECREF(qualname);
  text += ": ";
  PyObject* message = PyObject_Str(exc);
  std::string message_text;
  if (message == nullptr || !utf8_lossy(message, &message_text)) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text += message_text;
  }
  Py_XDECREF(message);
  return text;
}

PyObject* take_exception() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return fetch_exception();
}

// Failure reports of this process's workers are written one at a time: writing to sys.stderr
// lets other threads take the interpreter lock between the lines of a report, and two
// workers printing at once would interleave their tracebacks. The mutex is never waited for
// with the interpreter lock held (its holder may need the lock to finish its report), and
// its holder lends it out while it waits in shutdown() (see ReportLockLoan): a hook that
// stops another scheduler waits for that scheduler's workers, which may be waiting to
// report a failure of their own.
std::mutex g_report_mu;
thread_local bool t_holds_report_lock = false;

class ReportLock {
 public:
  VEXMORA_LETS_FORCED_UNWIND_THROUGH ReportLock() {
    if (!g_report_mu.try_lock()) {
      PyThreadState* state = PyEval_SaveThread();
      g_report_mu.lock();
      try {
        PyEval_RestoreThread(state);
      } catch (abi::__forced_unwind&) {
        g_report_mu.unlock();  // the interpreter is ending this thread: not constructed
        throw;
      }
    }
    t_holds_report_lock = true;
  }
  ~ReportLock() {
    t_holds_report_lock = false;
    g_report_mu.unlock();
  }
  ReportLock(const ReportLock&) = delete;
  ReportLock& operator=(const ReportLock&) = delete;
};

// Prints `exc` with its traceback on sys.stderr the way uncaught exceptions are printed:
// through sys.excepthook, without setting sys.last_*. Unlike the interpreter's own printing,
// a SystemExit never ends the process, neither the job's own nor one raised by the hook (an
// "exit on any error" hook): ending it from a worker would cut the main thread short.
void print_exception(PyObject* exc) {
  ReportLock one_at_a_time;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  PyObject* tb = PyException_GetTraceback(exc);
  PyObject* tb_or_none = tb != nullptr ? tb : Py_None;
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  bool printed = false;
  if (hook == nullptr || hook == Py_None) {
    PySys_WriteStderr("sys.excepthook is missing\n");
  } else if (PyObject* result =
                 PyObject_CallFunctionObjArgs(hook, type, exc, tb_or_none, nullptr)) {
    Py_DECREF(result);
    printed = true;
  } else {
    // As the interpreter reports a failing hook, minus the exit.
    PyObject* hook_exc = fetch_exception();
    PySys_WriteStderr("Error in sys.excepthook:\n");
    if (hook_exc != nullptr) {
      PyObject* hook_tb = PyException_GetTraceback(hook_exc);
      PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(hook_exc)), hook_exc,
                    hook_tb != nullptr ? hook_tb : Py_None);
      Py_XDECREF(hook_tb);
      Py_DECREF(hook_exc);
    }
    PySys_WriteStderr("\nOriginal exception was:\n");
  }
  if (!printed) PyErr_Display(type, exc, tb_or_none);
  Py_XDECREF(tb);
  PyErr_Clear();
}

// The failure of the call that just failed. With `kept`, the exception goes there (owned)
// for the listener instead of being printed.
RunOutcome failure_from_current_exception(PyObject** kept) {
  PyObject* exc = take_exception();
  if (exc == nullptr)
    return RunOutcome{false, "SystemError: attempted to fetch exception but none was set"};
  RunOutcome outcome{false, error_text(exc)};
  if (kept != nullptr) {
    *kept = exc;
    return outcome;
  }
  print_exception(exc);
  Py_DECREF(exc);
  return outcome;
}

#if defined(Py_LIMITED_API) || PY_VERSION_HEX < 0x030C0000
// Every new event loop reads time.get_clock_info(), whose result is keyed by four names that
// nothing else keeps alive; before 3.12 an interned string leaves the interpreter's table of
// interned strings when it dies. So each run of an `async def` job would add two or more
// entries to that table and delete them again, and every ten thousand runs or so the table
// (0.4-0.6 MB) is rebuilt on whichever worker inserts next: a pause with the lock held, and
// a fresh copy in that thread's malloc arena, where the old one stays mapped. Keeping the
// names alive for the life of the process ends the churn. Requires the interpreter lock.
void keep_clock_info_names_interned() {
  static bool kept = false;  // guarded by the interpreter lock
  if (kept) return;
  for (const char* name : {"implementation", "monotonic", "adjustable", "resolution"}) {
    if (PyUnicode_InternFromString(name) == nullptr) {  // deliberately never released
      PyErr_Clear();  // a missed name costs only the churn above
      return;
    }
  }
  kept = true;
}
// (A stable-ABI build does this on every release: from 3.12 on it only keeps four names that
// are immortal anyway.)
#else
void keep_clock_info_names_interned() {}  // interned strings are immortal from 3.12 on
#endif

// A coroutine returned by an `async def` callback is driven to completion in a fresh event
// loop on this thread, as asyncio.run does; its outcome is the run's. Steals `coro`.
PyObject* run_coroutine(PyObject* coro) {
  keep_clock_info_names_interned();
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  PyObject* result = nullptr;
  if (asyncio != nullptr) {
    result = PyObject_CallMethod(asyncio, "run", "O", coro);
    Py_DECREF(asyncio);
  } else {
    // Close it so that it is not reported as never awaited; the import error is the outcome.
    PyObject* exc = take_exception();
    PyObject* closed = PyObject_CallMethod(coro, "close", nullptr);
    Py_XDECREF(closed);
    PyErr_Clear();
    restore_exception(exc);
  }
  Py_DECREF(coro);
  return result;
}

// One call of `callback`. Requires the interpreter lock. With `kept`, see
// failure_from_current_exception. Inlined into the run loop (with attempt's common case):
// a call per run, whose entry and exit cost about as much as its body.
[[gnu::always_inline]] inline RunOutcome call_once(PyObject* callback, PyObject** kept) {
  PyObject* result = PyObject_CallNoArgs(callback);
  if (result != nullptr && is_coroutine(result)) result = run_coroutine(result);
  if (result != nullptr) {
    Py_DECREF(result);
    return RunOutcome{true, {}};
  }
  return failure_from_current_exception(kept);
}

double unix_seconds_now() {
  const WallTime now = wall_now();
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanos) / kNanosPerSecond;
}

// Unix seconds of a monotonic instant, through the two clocks read now.
double unix_seconds_of(Instant tick, double unix_now, Instant mono_now) {
  return unix_now - static_cast<double>(nanos_between(mono_now, tick)) / kNanosPerSecond;
}

// Tells `listener` of one attempt or loop event: listener(kind, job id, exception or None,
// started (Unix seconds), duration (seconds), attempt, final, scheduled (Unix seconds of the
// tick), count (ticks missed), extra (the attempt is of a run_now() run)). A listener that
// raises is reported as unraisable and changes nothing. Requires the interpreter lock.
void tell_listener(PyObject* listener, const char* kind, const JobId& job_id, PyObject* exc,
                   double started, double duration, uint32_t attempt, bool final,
                   double scheduled, uint64_t count, bool extra) {
  const std::string id = job_id.text();
  PyObject* result = PyObject_CallFunction(
      listener, "ss#OddIOdKO", kind, id.data(), static_cast<Py_ssize_t>(id.size()),
      exc != nullptr ? exc : Py_None, started, duration, attempt, final ? Py_True : Py_False,
      scheduled, static_cast<unsigned long long>(count), extra ? Py_True : Py_False);
  if (result == nullptr) {
    PyErr_WriteUnraisable(listener);
  } else {
    Py_DECREF(result);
  }
}

RunOutcome attempt_told(PyObject* callback, const RunSettings& settings, PyObject* listener,
                        const JobId& job_id, uint32_t k, bool extra);

// One attempt of a run (`settings.scheduled`: its tick in Unix seconds), told to `listener`
// when there is one (its failure then is not printed; its success only when
// `settings.tell_successes`). The callback and the listener are passed apart from
// `settings`, whose references the caller has taken out. `extra`: the run is an extra one
// (run_now()).
[[gnu::always_inline]] inline RunOutcome attempt(PyObject* callback, const RunSettings& settings,
                                                 PyObject* listener, const JobId& job_id,
                                                 uint32_t k, bool extra) {
  if (listener == nullptr) return call_once(callback, nullptr);
  return attempt_told(callback, settings, listener, job_id, k, extra);
}

// The end of an attempt of a run that already timed out is told as "late" (the timeout was
// the run's outcome), with the attempt's exception or None.
[[gnu::noinline]] RunOutcome attempt_told(PyObject* callback, const RunSettings& settings,
                                          PyObject* listener, const JobId& job_id, uint32_t k,
                                          bool extra) {
  const Instant begun = monotonic_now();
  PyObject* exc = nullptr;
  RunOutcome outcome = call_once(callback, &exc);
  if (!outcome.success || settings.tell_successes) {
    const bool final = outcome.success || k >= settings.max_retries;
    const bool late = settings.in_flight != nullptr &&
                      !settle_attempt(*settings.in_flight, settings.run_id, final);
    // The wall clock is read only for an attempt that is told: the start is now less the
    // duration.
    const Instant ended = monotonic_now();
    const double unix_now = unix_seconds_now();
    const double duration = static_cast<double>(nanos_between(ended, begun)) / kNanosPerSecond;
    tell_listener(listener, late ? "late" : outcome.success ? "success" : "failure", job_id, exc,
                  unix_now - duration, duration, k, final, settings.scheduled, 0, extra);
  }
  Py_XDECREF(exc);
  return outcome;
}

// Names the Python thread object of this worker after its thread ("vexmora-worker-0"), once
// per thread, so that threading.current_thread() and logging say which worker runs a job.
// Requires the interpreter lock; a failure leaves the interpreter's own name.
thread_local std::string t_worker_name;  // set as the worker starts

void name_python_thread() {
  static thread_local bool named = false;
  if (named || t_worker_name.empty()) return;
  named = true;
  const char* name = t_worker_name.c_str();
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* thread =
      threading != nullptr ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
  PyObject* text = thread != nullptr ? PyUnicode_FromString(name) : nullptr;
  if (text == nullptr || PyObject_SetAttrString(thread, "name", text) < 0) PyErr_Clear();
  Py_XDECREF(text);
  Py_XDECREF(thread);
  Py_XDECREF(threading);
}

// The loop's pending events, told to the listener. Requires the interpreter lock.
void deliver_events(const JobRegistry& registry) {
  PyHandle listener;
  const std::vector<LoopEvent> events = take_events(registry, &listener);
  PyObject* raw = listener.release();  // dropped below, while the lock is held
  if (raw == nullptr) return;
  const Instant mono_now = monotonic_now();
  const double now = unix_seconds_now();
  for (const LoopEvent& event : events) {
    const char* kind = event.kind == LoopEventKind::Timeout     ? "timeout"
                       : event.kind == LoopEventKind::Coalesced ? "coalesced"
                                                                : "missed";
    tell_listener(raw, kind, event.job_id, nullptr, now, 0.0, 0, true,
                  unix_seconds_of(event.tick, now, mono_now), event.count, false);
  }
  Py_DECREF(raw);
}

RunOutcome interpreter_gone() { return RunOutcome{false, "the Python interpreter has shut down"}; }

// One Python thread state per worker thread, made at its first hold of the lock and kept
// until the thread ends: making and dropping one per hold (as a bare PyGILState_Ensure/
// Release pair does) costs a memory mapping and an unmapping for every run.
thread_local PyThreadState* t_thread_state = nullptr;
thread_local PyGILState_STATE t_gil_state = PyGILState_UNLOCKED;

void take_lock() {
  if (t_thread_state == nullptr) {
    t_gil_state = PyGILState_Ensure();
    t_thread_state = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(t_thread_state);
  }
  ++gil_depth();
}

void give_lock() {
  --gil_depth();
  PyEval_SaveThread();
}

}  // namespace

void set_worker_name(std::string name) { t_worker_name = std::move(name); }

void reports_after_fork_in_child() {
  new (&g_report_mu) std::mutex;
  t_holds_report_lock = false;
}

ReportLockLoan::ReportLockLoan() : lent_(t_holds_report_lock) {
  if (!lent_) return;
  t_holds_report_lock = false;
  g_report_mu.unlock();
}

ReportLockLoan::~ReportLockLoan() {
  if (!lent_) return;
  g_report_mu.lock();
  t_holds_report_lock = true;
}

// Once the interpreter has begun to finalize, a worker must not touch its thread state
// again: finalization frees the thread states of every other thread some time before the
// Py_AtExit hook runs, and a worker woken by a tick in between would hand a freed one to
// PyEval_RestoreThread. The flag is an atomic of the runtime, safe to read without the lock.
bool interpreter_alive() {
#if defined(Py_LIMITED_API)
  const bool finalizing = g_is_finalizing != nullptr && g_is_finalizing();
#elif PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  return g_interpreter_alive.load(std::memory_order_relaxed) && !finalizing;
}

void end_worker_thread_state() {
  if (t_thread_state == nullptr) return;
  if (interpreter_alive()) {
    PyEval_RestoreThread(t_thread_state);
    PyGILState_Release(t_gil_state);  // deletes the thread state and gives the lock back
  }
  t_thread_state = nullptr;
}

bool watch_interpreter_exit() {
  static bool registered = false;  // guarded by the interpreter lock
  if (!registered) registered = Py_AtExit(on_interpreter_exit) == 0;
#ifdef Py_LIMITED_API
  if (g_is_finalizing == nullptr) {
    void* found = dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
    if (found == nullptr) found = dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
    g_is_finalizing = reinterpret_cast<int (*)()>(found);
  }
  if (g_coroutine_type == nullptr) {
    PyObject* types = PyImport_ImportModule("types");
    if (types == nullptr) return false;
    g_coroutine_type = PyObject_GetAttrString(types, "CoroutineType");
    Py_DECREF(types);
    if (g_coroutine_type == nullptr) return false;
  }
#endif
  return true;
}

VEXMORA_LETS_FORCED_UNWIND_THROUGH std::optional<RetryingRun> run_first_attempts(
    const JobRegistry& registry, RunChannel& channel) {
  RunRequest request;
  if (!interpreter_alive()) {
    if (channel.receive_looked(&request)) finish_run(registry, request, interpreter_gone());
    return std::nullopt;
  }
  std::optional<RetryingRun> retrying;
  PyObject* callback = nullptr;  // owned; raw on purpose while the lock is held (see header)
  PyObject* listener = nullptr;  // the same
  // The request after `request`, once taken from the channel; reset when it becomes
  // `request`. Should a C++ failure come between the two, it is ended as well.
  std::optional<RunRequest> more;
  bool taken = false;  // `request` came from the channel: a failure must end it
  take_lock();
  try {
    // Workers take the lock far more often than Python threads enter the module, so they
    // also keep the deferred-release queue short.
    drain_deferred_releases();
    if (registry.jobs->name_python_threads) name_python_thread();
    // Only now, holding the lock: a worker that took a request and then waited for the lock
    // would keep it from the worker that holds the lock and works off the queue, as late as
    // that worker's whole burst (or the interpreter's switch interval). Another worker may
    // have worked off the queue meanwhile.
    taken = channel.receive_looked(&request);
    // The settings of `request`, when `found` (its job is not gone). Looked up as the run
    // before it ended when `looked_up` (one hold of the jobs mutex for both). One object from
    // run to run: its references are taken out before each call.
    RunSettings settings;
    bool found = false;
    bool looked_up = false;
    // The next queued request into `more`, taken without waiting; whether there was one.
    const auto take_more = [&] {
      more.emplace();
      if (!channel.try_receive(&*more)) more.reset();
      return more.has_value();
    };
    while (taken) {
      if (request.deliver_events) {
        deliver_events(registry);
        if (!take_more()) break;
        request = *more;
        more.reset();
        continue;
      }
      bool live = true;
      if (!std::exchange(looked_up, false)) {
        found = false;
        live = !request.has_deadline || begin_run(registry, request.run_id);
        if (live) {
          if (std::optional<RunSettings> looked = lookup_for_run(registry, request)) {
            settings = std::move(*looked);
            found = true;
          }
        }
      }
      RunOutcome outcome;  // its text is made only when the job is gone (a malloc)
      if (!found) outcome = RunOutcome{false, "job was removed before it ran"};
      if (found) {
        callback = settings.callback.release();
        listener = settings.listener.release();
        if (listener != nullptr) {
          settings.scheduled = unix_seconds_of(request.tick, unix_seconds_now(), monotonic_now());
        }
        outcome = attempt(callback, settings, listener, request.job_id, 0, request.extra_run);
        if (!outcome.success && settings.max_retries > 0) {
          retrying.emplace(
              RetryingRun{std::move(request), std::move(settings), std::move(outcome)});
          break;  // the references move into `retrying` after the lock is given back
        }
        Py_CLEAR(callback);  // no retry follows: drop them while the lock is held anyway
        Py_CLEAR(listener);
      }
      take_more();
      if (live) {
        // A next run without a deadline (it needs no begin_run) is looked up as this one
        // ends.
        if (more && !more->deliver_events && !more->has_deadline) {
          found = finish_run_and_look_up(registry, request, outcome, *more, &settings);
          looked_up = true;
        } else {
          finish_run(registry, request, outcome);
        }
      }
      if (!more) break;
      request = *more;
      more.reset();
    }
  } catch (abi::__forced_unwind&) {
    gil_depth() = 0;  // the interpreter is ending this thread; it no longer holds the lock
    throw;
  } catch (...) {
    give_lock();
    // A C++ failure (out of memory) ends the run in progress as a failure, and the one
    // taken after it; the worker stays.
    if (taken && !request.deliver_events) {
      finish_run(registry, request, RunOutcome{false, "internal error"});
    }
    if (more && !more->deliver_events) {
      finish_run(registry, *more, RunOutcome{false, "internal error"});
    }
    PyHandle::steal(callback);  // dropped without the lock: deferred
    PyHandle::steal(listener);
    return std::nullopt;
  }
  give_lock();
  if (retrying) {
    retrying->settings.callback = PyHandle::steal(callback);
    retrying->settings.listener = PyHandle::steal(listener);
  }
  return retrying;
}

VEXMORA_LETS_FORCED_UNWIND_THROUGH RunOutcome call_again(RetryingRun& run, uint32_t k,
                                                          bool last) {
  if (!interpreter_alive()) return interpreter_gone();
  take_lock();
  RunOutcome outcome;
  try {
    RunSettings& settings = run.settings;
    outcome = attempt(settings.callback.get(), settings, settings.listener.get(),
                      run.request.job_id, k, run.request.extra_run);
    if (outcome.success || last) {  // released at once: the lock is held
      settings.callback.reset();
      settings.listener.reset();
    }
  } catch (abi::__forced_unwind&) {
    gil_depth() = 0;
    throw;
  } catch (...) {
    give_lock();
    throw;
  }
  give_lock();
  return outcome;
}

}  // namespace vexmora
