// vexmora_plus._engine: the private binding of the engine that the vexmora_plus package
// drives. It is thin on purpose: the package converts and checks every argument (datetimes,
// zones, timedeltas, ids, names) and calls these methods with plain values; here they become
// engine schedules, records and lifecycle calls.
//
//   Engine(max_workers)
//   add_period(callback, period, first_in, **options)   -> engine id
//              (seconds as floats, first_in may be None)
//   add_cron(callback, expression, zone, **options)     -> engine id  (zone: IANA name or None)
//   add_once(callback, at, **options)                   -> engine id  (at: Unix seconds)
//              options, all keywords: name, max_retries, retry_backoff, timeout,
//              max_instances, start and end (Unix seconds or None: no tick before start,
//              none after end), jitter (each tick delayed by up to it), extra_run_callback
//              (called for run_now()'s runs instead of callback)
//   remove(id) / pause(id) / resume(id)         -> False when the job is gone
//   info(id) -> (name, schedule, next_run_at, last_run_at, run_count, error_count,
//                coalesced_count, timeout_count, missed_count, running, overdue, paused,
//                last_error) or None  (overdue: timed-out runs still executing)
//                (next_run_at and last_run_at to the nanosecond, as far as a float holds it)
//   set_listener(callable or None, successes=True)   (see engine_set_listener)
//   run_now(id)                                 -> False when gone, paused or ended
//   reschedule_period(id, period) / reschedule_cron(id, expression, zone) /
//   reschedule_once(id, at)                     -> False when gone (counters are kept)
//   name_python_threads()                      (call before start/run)
//   ids(), start(), shutdown(wait, timeout) -> True when the loop and its runs ended
//
// Entries catch every C++ exception and turn it into a Python one (RuntimeError).
#include <absl/time/time.h>
#include <cxxabi.h>

#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "cron.h"
#include "diagnose.h"
#include "fork.h"
#include "invoke.h"
#include "lifecycle.h"
#include "local_zone.h"
#include "pyref.h"
#include "registry.h"

namespace vexmora {
namespace {

template <class R, class F>
VEXMORA_TEMPLATE_LETS_FORCED_UNWIND_THROUGH R guarded(R on_error, F&& body) {
  BoundaryScope scope;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return on_error;
}

struct EngineObject {
  PyObject ob_base;  // PyObject_HEAD
  LoopState state;
};

LoopState& state_of(PyObject* self) { return reinterpret_cast<EngineObject*>(self)->state; }

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// A float of seconds as a Duration; sets ValueError and returns false when it is negative,
// not finite or too large.
bool seconds_arg(double seconds, const char* what, Duration* out) {
  std::optional<Duration> d;
  if (std::isfinite(seconds) && seconds >= 0) d = duration_from_seconds(seconds);
  if (!d) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite, non-negative number of seconds", what);
    return false;
  }
  *out = *d;
  return true;
}

// The keyword options every add_* takes after its schedule: the job's name and tuning,
// start and end (Unix seconds or None: no tick before or after), jitter (seconds), and the
// callable for run_now()'s runs (None: the job's own).
struct Options {
  std::string name = "job";
  JobOptions job;
  AddOptions add;
};

bool time_arg(PyObject* value, const char* what, std::optional<absl::Time>* into) {
  if (value == Py_None) return true;
  const double t = PyFloat_AsDouble(value);
  if (t == -1.0 && PyErr_Occurred()) return false;
  if (!std::isfinite(t) || std::fabs(t) > 1e15) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite Unix time", what);
    return false;
  }
  *into = absl::UnixEpoch() + absl::Seconds(t);
  return true;
}

bool options_from(PyObject* kwargs, Options* out) {
  static const char* keywords[] = {"name",  "max_retries", "retry_backoff", "timeout",
                                   "max_instances", "start", "end", "jitter",
                                   "extra_run_callback", nullptr};
  const char* name = nullptr;
  Py_ssize_t name_size = 0;
  unsigned int max_retries = 0, max_instances = 1;
  double retry_backoff = 0.5, jitter = 0;
  PyObject *timeout = Py_None, *start = Py_None, *end = Py_None, *extra = Py_None;
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args ||
      !PyArg_ParseTupleAndKeywords(no_args.get(), kwargs, "|$s#IdOIOOdO:add", const_cast<char**>(keywords),
                                   &name, &name_size, &max_retries, &retry_backoff, &timeout,
                                   &max_instances, &start, &end, &jitter, &extra)) {
    return false;
  }
  if (name != nullptr) out->name.assign(name, static_cast<size_t>(name_size));
  out->job.max_retries = max_retries;
  out->job.max_instances = max_instances == 0 ? 1 : max_instances;
  if (!seconds_arg(retry_backoff, "retry_backoff", &out->job.retry_backoff)) return false;
  if (timeout != Py_None) {
    const double t = PyFloat_AsDouble(timeout);
    if (t == -1.0 && PyErr_Occurred()) return false;
    Duration d;
    if (!seconds_arg(t, "timeout", &d)) return false;
    if (d.is_zero()) {
      PyErr_SetString(PyExc_ValueError, "timeout must be positive");
      return false;
    }
    out->job.timeout = d;
  }
  if (!time_arg(start, "start", &out->add.not_before) || !time_arg(end, "end", &out->add.end) ||
      !seconds_arg(jitter, "jitter", &out->add.jitter)) {
    return false;
  }
  if (extra != Py_None) {
    if (!PyCallable_Check(extra)) {
      PyErr_SetString(PyExc_TypeError, "extra_run_callback must be callable or None");
      return false;
    }
    Py_INCREF(extra);
    out->add.extra_run_callback = PyHandle::steal(extra);
  }
  return true;
}

PyObject* register_job(LoopState& state, PyObject* callback, Schedule schedule,
                       Options options) {
  JobRecord record = new_job_record(std::move(options.name), std::move(schedule), options.job);
  const JobId id = record.id;
  Py_INCREF(callback);
  add_job(state.registry, std::move(record), PyHandle::steal(callback), std::move(options.add));
  return job_id_text(id);
}

// The schedules of the add_* and reschedule_* calls; empty with a Python exception set.
std::optional<Schedule> period_schedule(double period) {
  Duration d;
  if (!seconds_arg(period, "period", &d)) return std::nullopt;
  if (d.is_zero()) {
    return PyErr_SetString(PyExc_ValueError, "period must be positive"), std::nullopt;
  }
  return PeriodSchedule{d};
}

std::optional<Schedule> cron_schedule(std::string_view expression, PyObject* zone_name) {
  Result<CronSchedule> parsed = parse_cron(expression);
  if (!parsed) {
    const std::string message =
        parsed.error().message() + " (" + why_invalid_cron(expression) + ")";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  auto cron = std::make_shared<const CronSchedule>(std::move(*parsed));
  if (zone_name == Py_None) {
    refresh_local_zone();  // the first due time uses the zone of this moment
    return Schedule{std::move(cron)};
  }
  const char* zone_text = PyUnicode_AsUTF8AndSize(zone_name, nullptr);
  if (zone_text == nullptr) return std::nullopt;
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(zone_text, &zone)) {
    PyErr_Format(PyExc_ValueError, "unknown time zone '%s'", zone_text);
    return std::nullopt;
  }
  return ZonedCron{std::move(cron), zone};
}

std::optional<Schedule> once_schedule(double at) {
  if (!std::isfinite(at) || std::fabs(at) > 1e15) {
    return PyErr_SetString(PyExc_ValueError, "at must be a finite Unix time"), std::nullopt;
  }
  return OnceSchedule{absl::UnixEpoch() + absl::Seconds(at)};
}

PyObject* engine_add_period(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* callback;
    double period;
    PyObject* first_in;
    if (!PyArg_ParseTuple(args, "OdO:add_period", &callback, &period, &first_in)) return nullptr;
    Options options;
    if (!options_from(kwargs, &options)) return nullptr;
    std::optional<Schedule> schedule = period_schedule(period);
    if (!schedule) return nullptr;
    if (first_in != Py_None) {
      const double f = PyFloat_AsDouble(first_in);
      if (f == -1.0 && PyErr_Occurred()) return nullptr;
      Duration fd;
      if (!seconds_arg(f, "first_in", &fd)) return nullptr;
      options.add.first_in = fd;
    }
    return register_job(state_of(self), callback, std::move(*schedule), std::move(options));
  });
}

PyObject* engine_add_cron(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* callback;
    const char* expression;
    Py_ssize_t expression_size;
    PyObject* zone_name;
    if (!PyArg_ParseTuple(args, "Os#O:add_cron", &callback, &expression, &expression_size,
                          &zone_name)) {
      return nullptr;
    }
    Options options;
    if (!options_from(kwargs, &options)) return nullptr;
    std::optional<Schedule> schedule = cron_schedule(
        std::string_view(expression, static_cast<size_t>(expression_size)), zone_name);
    if (!schedule) return nullptr;
    return register_job(state_of(self), callback, std::move(*schedule), std::move(options));
  });
}

PyObject* engine_add_once(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* callback;
    double at;
    if (!PyArg_ParseTuple(args, "Od:add_once", &callback, &at)) return nullptr;
    Options options;
    if (!options_from(kwargs, &options)) return nullptr;
    std::optional<Schedule> schedule = once_schedule(at);
    if (!schedule) return nullptr;
    return register_job(state_of(self), callback, std::move(*schedule), std::move(options));
  });
}

// The job id argument; an id that is not one of ours names no job (empty result).
bool id_arg(PyObject* args, const char* format, std::optional<JobId>* out) {
  const char* id;
  Py_ssize_t size;
  if (!PyArg_ParseTuple(args, format, &id, &size)) return false;
  *out = JobId::parse(std::string_view(id, static_cast<size_t>(size)));
  return true;
}

PyObject* engine_remove(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<JobId> id;
    if (!id_arg(args, "s#:remove", &id)) return nullptr;
    if (!id) Py_RETURN_FALSE;
    return PyBool_FromLong(remove_job(state_of(self).registry, id->text()).ok());
  });
}

PyObject* set_paused_entry(PyObject* self, PyObject* args, const char* format, bool paused) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<JobId> id;
    if (!id_arg(args, format, &id)) return nullptr;
    if (!id) Py_RETURN_FALSE;
    return PyBool_FromLong(set_paused(state_of(self).registry, *id, paused).ok());
  });
}

PyObject* engine_pause(PyObject* self, PyObject* args) {
  return set_paused_entry(self, args, "s#:pause", true);
}

PyObject* engine_resume(PyObject* self, PyObject* args) {
  return set_paused_entry(self, args, "s#:resume", false);
}

PyObject* engine_run_now(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<JobId> id;
    if (!id_arg(args, "s#:run_now", &id)) return nullptr;
    if (!id) Py_RETURN_FALSE;
    return PyBool_FromLong(run_now(state_of(self).registry, *id).ok());
  });
}

PyObject* reschedule_to(PyObject* self, const char* id_text, Py_ssize_t id_size,
                        std::optional<Schedule> schedule) {
  if (!schedule) return nullptr;
  const std::optional<JobId> id = JobId::parse(std::string_view(id_text, id_size));
  if (!id) Py_RETURN_FALSE;
  return PyBool_FromLong(set_schedule(state_of(self).registry, *id, std::move(*schedule)).ok());
}

PyObject* engine_reschedule_period(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const char* id;
    Py_ssize_t id_size;
    double period;
    if (!PyArg_ParseTuple(args, "s#d:reschedule_period", &id, &id_size, &period)) return nullptr;
    return reschedule_to(self, id, id_size, period_schedule(period));
  });
}

PyObject* engine_reschedule_cron(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const char *id, *expression;
    Py_ssize_t id_size, expression_size;
    PyObject* zone;
    if (!PyArg_ParseTuple(args, "s#s#O:reschedule_cron", &id, &id_size, &expression,
                          &expression_size, &zone)) {
      return nullptr;
    }
    return reschedule_to(
        self, id, id_size,
        cron_schedule(std::string_view(expression, static_cast<size_t>(expression_size)), zone));
  });
}

PyObject* engine_reschedule_once(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const char* id;
    Py_ssize_t id_size;
    double at;
    if (!PyArg_ParseTuple(args, "s#d:reschedule_once", &id, &id_size, &at)) return nullptr;
    return reschedule_to(self, id, id_size, once_schedule(at));
  });
}

// name_python_threads(): workers name their Python thread objects after their threads.
PyObject* engine_name_python_threads(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    LoopState& state = state_of(self);
    std::lock_guard lock(state.background_mu);
    state.registry.jobs->name_python_threads = true;  // read by workers started after this
    Py_RETURN_NONE;
  });
}

PyObject* optional_seconds(const MaybeUnixSeconds& seconds) {
  if (!seconds) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(seconds->value));
}

// A time kept in nanoseconds since the epoch (last_run_at, see JobTable::precise_last_run).
PyObject* precise_seconds(const MaybeUnixSeconds& nanos) {
  if (!nanos) Py_RETURN_NONE;
  const __int128 value = nanos->value;
  return PyFloat_FromDouble(static_cast<double>(value / kNanosPerSecond) +
                            static_cast<double>(value % kNanosPerSecond) / 1e9);
}

PyObject* engine_info(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<JobId> id;
    if (!id_arg(args, "s#:info", &id)) return nullptr;
    if (!id) Py_RETURN_NONE;
    std::optional<JobRecord> found;
    Instant next_run;
    unsigned int overdue = 0;
    const Instant mono_now = monotonic_now();
    const WallTime wall = wall_now();
    {
      LoopState& state = state_of(self);
      JobTable& table = *state.registry.jobs;
      std::lock_guard lock(table.mu);
      if (const JobEntry* entry = table.find(*id)) {
        found = entry->record;
        next_run = entry->next_run;
        // Timed-out runs still executing: their records stay until their workers return.
        std::lock_guard in_flight_lock(table.in_flight.mu);
        for (const auto& [run_id, run] : table.in_flight.map) {
          if (run.timed_out && run.begun && run.job.index == entry->handle.index &&
              run.job.generation == entry->handle.generation) {
            ++overdue;
          }
        }
      }
    }
    if (!found) Py_RETURN_NONE;
    const JobRecord& r = *found;
    // The record's text holds whole seconds; the fraction comes from the monotonic due time.
    // Reading two clocks leaves an error of microseconds, so a time within a millisecond of
    // its whole second (every cron tick) is that second exactly. A one-off job is due at the
    // time it was given, which its schedule keeps exactly: that time is shown unless the job
    // is due at another (a time already past when it was added is due at once). Its due
    // time was itself converted through two clock readings, at registration, which are
    // milliseconds apart when the thread is preempted between them. A paused job keeps the
    // time it had.
    PyObject* next = nullptr;
    if (r.next_run_at && r.enabled) {
      const double whole = static_cast<double>(r.next_run_at->value);
      const double ahead = static_cast<double>(nanos_between(next_run, mono_now)) / 1e9;
      const double precise =
          static_cast<double>(wall.seconds) + static_cast<double>(wall.nanos) / 1e9 + ahead;
      double shown = precise;
      if (const auto* once = std::get_if<OnceSchedule>(&r.schedule)) {
        const double at = absl::FDivDuration(once->at - absl::UnixEpoch(), absl::Seconds(1));
        if (std::fabs(precise - at) < 0.05) shown = at;
      } else if (std::fabs(precise - whole) < 0.001) {
        shown = whole;
      }
      next = PyFloat_FromDouble(shown);
    } else {
      next = optional_seconds(r.next_run_at);
    }
    PyRef error = r.last_error ? PyRef::steal(text(*r.last_error)) : PyRef::borrow(Py_None);
    return Py_BuildValue("(NNNNKKKKKIIOO)", text(r.name()), text(display(r.schedule)), next,
                         precise_seconds(r.last_run_at),
                         static_cast<unsigned long long>(r.run_count),
                         static_cast<unsigned long long>(r.error_count),
                         static_cast<unsigned long long>(r.coalesced_count),
                         static_cast<unsigned long long>(r.timeout_count),
                         static_cast<unsigned long long>(r.missed_count), r.running, overdue,
                         r.enabled || r.ended ? Py_False : Py_True, error.get());
  });
}

PyObject* engine_ids(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Snapshot records = snapshot(state_of(self).registry);
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < records.size(); ++i) {
      PyObject* id = job_id_text(records[i].id);
      if (id == nullptr) return nullptr;
      list_fill(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
  });
}

// set_listener(callable or None, successes=True): the listener is called on a worker, with
// the interpreter lock, as listener(kind, engine id, exception or None, started, duration,
// attempt, final, scheduled, count, extra) for every attempt ("success", only with
// `successes`; "failure": then the exception is not printed; "late": an attempt of a run that
// had timed out ended; `extra` true for a run_now() run) and for the loop's events
// ("timeout", "coalesced", "missed"). Leaving out successes keeps a run that succeeds free
// of any Python call besides the job's.
PyObject* engine_set_listener(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* listener;
    int successes = 1;
    if (!PyArg_ParseTuple(args, "O|p:set_listener", &listener, &successes)) return nullptr;
    PyHandle next;
    if (listener != Py_None) {
      Py_INCREF(listener);
      next = PyHandle::steal(listener);
    }
    JobTable& table = *state_of(self).registry.jobs;
    {
      std::lock_guard lock(table.mu);
      std::swap(table.listener, next);
      table.listener_wants_successes = successes != 0;
      if (!table.listener.get()) table.pending_events.clear();
    }
    Py_RETURN_NONE;  // the previous listener is dropped here, outside the mutex
  });
}

PyObject* engine_start(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Result<std::monostate> started = start_background(state_of(self));
    if (!started) {
      PyErr_SetString(PyExc_RuntimeError, started.error().message().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* engine_shutdown(PyObject* self, PyObject* args) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    int wait = 1;
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTuple(args, "pO:shutdown", &wait, &timeout)) return nullptr;
    std::optional<Duration> limit;
    if (timeout != Py_None) {
      const double t = PyFloat_AsDouble(timeout);
      if (t == -1.0 && PyErr_Occurred()) return nullptr;
      Duration d;
      if (!seconds_arg(t, "timeout", &d)) return nullptr;
      limit = d;
    }
    const StopResult stopped = stop_loop(state_of(self), wait != 0, limit);
    if (stopped.join_error != 0) {
      const std::string message = "failed to join thread: " + os_error_text(stopped.join_error);
      PyErr_SetString(PyExc_RuntimeError, message.c_str());
      return nullptr;
    }
    return PyBool_FromLong(stopped.ended);
  });
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kNames[] = {"max_workers", nullptr};
    unsigned long long max_workers = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "K:Engine", const_cast<char**>(kNames),
                                     &max_workers)) {
      return nullptr;
    }
    if (max_workers == 0) {
      return PyErr_SetString(PyExc_ValueError, "max_workers must be at least 1"), nullptr;
    }
    PyObject* obj = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (obj == nullptr) return nullptr;
    LoopState* state = new (&reinterpret_cast<EngineObject*>(obj)->state) LoopState;
    state->max_workers = max_workers;
    state->registry.jobs->precise_last_run = true;  // before any job: see JobTable
    return obj;
  });
}

// Collector support, as for vexmora's Scheduler: the callbacks are shown (and cleared) only
// while no loop or worker shares the table.
int engine_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return visit_table(state_of(self), visit, arg);
}

int engine_clear(PyObject* self) {
  clear_table(state_of(self));
  return 0;
}

void engine_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  BoundaryScope scope;
  PyTypeObject* type = Py_TYPE(self);
  LoopState& state = state_of(self);
  let_background_go(state);
  state.~LoopState();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyMethodDef engine_methods[] = {
    {"add_period", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_add_period)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"add_cron", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_add_cron)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"add_once", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_add_once)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"remove", engine_remove, METH_VARARGS, nullptr},
    {"pause", engine_pause, METH_VARARGS, nullptr},
    {"resume", engine_resume, METH_VARARGS, nullptr},
    {"info", engine_info, METH_VARARGS, nullptr},
    {"ids", engine_ids, METH_NOARGS, nullptr},
    {"set_listener", engine_set_listener, METH_VARARGS, nullptr},
    {"run_now", engine_run_now, METH_VARARGS, nullptr},
    {"reschedule_period", engine_reschedule_period, METH_VARARGS, nullptr},
    {"reschedule_cron", engine_reschedule_cron, METH_VARARGS, nullptr},
    {"reschedule_once", engine_reschedule_once, METH_VARARGS, nullptr},
    {"name_python_threads", engine_name_python_threads, METH_NOARGS, nullptr},
    {"start", engine_start, METH_NOARGS, nullptr},
    {"shutdown", engine_shutdown, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(engine_new)},
        {Py_tp_methods, engine_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(engine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(engine_clear)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"vexmora_plus._engine.Engine", sizeof(EngineObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    static PyObject* type = nullptr;  // once per process; lives for the rest of it
    if (type == nullptr) type = PyType_FromSpec(&spec);
    if (type == nullptr) return -1;
    Py_INCREF(type);
    if (PyModule_AddObject(module, "Engine", type) < 0) {
      Py_DECREF(type);
      return -1;
    }
    if (!watch_interpreter_exit()) return -1;
    watch_forks();
    refresh_local_zone();
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vexmora_plus._engine", "", 0, nullptr, module_slots,
    nullptr,               nullptr,                nullptr,
};

}  // namespace
}  // namespace vexmora

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&vexmora::module_def); }
