// The Python face of vexmora: the module, the Scheduler and JobDecorator types, their
// methods, and the mapping of the core's errors to Python exceptions.
//
// Every entry from the interpreter goes through `guarded`, which records that the thread
// holds the interpreter lock, drains the deferred-release queue, and turns any C++ exception
// into a Python one. Entry points are not declared noexcept: when the interpreter ends a
// daemon thread during shutdown it unwinds it, and that unwind must be able to pass.
#include <cxxabi.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "args.h"
#include "diagnose.h"
#include "docstrings.h"
#include "executor.h"
#include "fork.h"
#include "interval.h"
#include "invoke.h"
#include "lifecycle.h"
#include "listing.h"
#include "local_zone.h"
#include "pyref.h"
#include "registry.h"

namespace vexmora {
namespace {

// ---- errors ----

PyObject* internal_failure_type() {
  // Shared by every scheduler of the process and never released.
  static PyObject* type = nullptr;  // created once per process, on first need
  if (type == nullptr) {
    // When creation fails, type stays nullptr with the error set, and the next call tries again.
    type = PyErr_NewExceptionWithDoc("vexmora.InternalFailure", doc::kInternalFailure,
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_failure(const char* message) {
  PyObject* type = internal_failure_type();
  // Returning here leaves the exception of the failed creation as the one the caller sees.
  if (type == nullptr) return;  // the creation error stays set
  // A null or empty message, e.g. from the catch-all in guarded, gets a fixed generic text.
  PyErr_SetString(type, message != nullptr && *message != '\0'
                            ? message
                            : "vexmora's native code failed unexpectedly");
}

void raise_scheduler_error(const SchedulerError& error) {
  // RuntimeError is the fallback for any kind the switch does not list.
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind) {
    case ErrorKind::InvalidInterval:
    case ErrorKind::InvalidCron:
      type = PyExc_ValueError;
      break;
    case ErrorKind::JobNotFound:
      type = PyExc_KeyError;
      break;
    case ErrorKind::AlreadyRunning:
    case ErrorKind::SpawnFailed:
      type = PyExc_RuntimeError;
      break;
  }
  // Decoded with "replace" so a message with invalid UTF-8 still reaches Python.
  const std::string message = error.message();
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // A decoding failure leaves its own exception set instead of the scheduler's.
  if (!text) return;
  // A one-element tuple, so that KeyError (which would unpack a bare tuple) and the others
  // all get the message as their single argument.
  PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
  if (args) PyErr_SetObject(type, args.get());
}

// Runs `body` as one entry from the interpreter; `on_error` is returned when it fails.
template <class R, class F>
VEXMORA_TEMPLATE_LETS_FORCED_UNWIND_THROUGH R guarded(R on_error, F&& body) {
  // Constructed before the body runs, so every path of the entry, including an exception, passes
  // through it.
  BoundaryScope scope;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure(nullptr);
  }
  // Reached only after one of the handlers above has set a Python exception.
  return on_error;
}

// ---- state ----

struct SchedulerObject {
  PyObject ob_base;  // PyObject_HEAD
  // The interpreter allocates the object as raw memory, so the state is built by placement new in
  // scheduler_new and destroyed by hand in scheduler_dealloc.
  LoopState state;
};

struct DecoratorObject {
  PyObject ob_base;  // PyObject_HEAD
  // All three members are built by placement new in every_or_cron and destroyed one by one in
  // decorator_dealloc.
  Schedule schedule;
  JobOptions options;
  // Copied from the scheduler's registry, so the decorator can register its job without a
  // reference to the Scheduler object.
  JobRegistry registry;
};

// Declared ahead: every_or_cron makes decorators before the type functions are defined.
PyTypeObject* scheduler_type();
PyTypeObject* decorator_type();

// ---- registration ----

// The callback's __name__ when it is usable text, else "job".
std::string job_name(PyObject* callback) {
  // Interned once: a str made from "__name__" at every registration would be hashed each time.
  static PyObject* const attribute = PyUnicode_InternFromString("__name__");
  // Interning failed: its error is cleared and the fallback name is used, so registration never
  // fails on the name.
  if (attribute == nullptr) {
    PyErr_Clear();
    return "job";
  }
  PyRef name = PyRef::steal(PyObject_GetAttr(callback, attribute));
  // A __name__ that is missing, not a str, or not encodable as UTF-8 falls through to "job".
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(data, static_cast<size_t>(size));
    }
  }
  // Clears the AttributeError or encoding error, so registration continues with no exception set.
  PyErr_Clear();
  return "job";
}

JobId register_job(const JobRegistry& registry, PyObject* callback, Schedule schedule,
                   const JobOptions& options) {
  // The first due time of a cron job uses the zone of this moment (an interval's none: the
  // environment is not read for it).
  if (std::holds_alternative<SharedCron>(schedule)) refresh_local_zone();
  // The id is read before the record is moved into the registry.
  JobRecord record = new_job_record(job_name(callback), std::move(schedule), options);
  const JobId id = record.id;
  // A reference of the registry's own, adopted by PyHandle::steal; the caller's reference stays
  // borrowed.
  Py_INCREF(callback);
  add_job(registry, std::move(record), PyHandle::steal(callback));
  return id;
}

// Finite, non-negative seconds are expected; duration_from_seconds gives nothing for values beyond
// the range, e.g. 1e20 seconds raises OverflowError naming the parameter.
bool to_duration(double seconds, const char* param, Duration* out) {
  std::optional<Duration> d = duration_from_seconds(seconds);
  if (!d) {
    PyErr_Format(PyExc_OverflowError, "%s is too large: it must be below 2**64 seconds", param);
    return false;
  }
  *out = *d;
  return true;
}

// For an interval given as a timedelta (a TypeError is set): a note with the text to write
// instead. A number gets none: its type error already says what is wrong.
void note_interval_type(PyObject* value) {
  // The TypeError is taken aside so the attribute probes and the call below run without it; it is
  // put back at the end whatever they do.
  PyObject* error = fetch_exception();
  std::optional<double> seconds;
  bool timedelta = false;
  // Recognised by having both attributes a timedelta has; any object with both gets the note.
  if (PyObject_HasAttrString(value, "total_seconds") && PyObject_HasAttrString(value, "days")) {
    timedelta = true;
    PyRef total = PyRef::steal(PyObject_CallMethod(value, "total_seconds", nullptr));
    if (total) seconds = PyFloat_AsDouble(total.get());
  }
  // Drops any error from the probes, the total_seconds() call or the float conversion.
  PyErr_Clear();
  restore_exception(error);
  if (!timedelta) return;
  std::string note = "the interval is text such as '10s', '5m' or '1h', not a timedelta";
  // A whole number of at least one second gets the exact text to write, e.g. 300.0 gets
  // interval_text_for(300); 0.5 or a negative value gets the whole-seconds note. The upper bound
  // keeps the cast to uint64_t in range.
  if (seconds && *seconds >= 1 && *seconds < 9.2e18 && std::floor(*seconds) == *seconds) {
    note += ": write '" + interval_text_for(static_cast<uint64_t>(*seconds)) + "'";
  } else {
    note += ": intervals are whole seconds, at least '1s'";
  }
  add_note(note);
}

// The empty first name is a placeholder that every_or_cron replaces with "interval" or
// "expression" on each call.
constexpr const char* kRegisterParams[] = {
    "", "callback", "max_retries", "retry_backoff", "timeout", "max_instances"};

// Shared body of every() and cron(): the flag picks the parameter name, the callable's name in
// errors and the parser.
PyObject* every_or_cron(SchedulerObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, bool cron) {
  const char* first = cron ? "expression" : "interval";
  const char* names[6];
  std::copy(std::begin(kRegisterParams), std::end(kRegisterParams), names);
  names[0] = first;
  // Six parameters, only the first required; the others fall back to the defaults below when
  // omitted.
  const Signature sig{cron ? "Scheduler.cron()" : "Scheduler.every()", names, 6, 1};
  PyObject* a[6];
  // Each a[i] is a borrowed reference from the call, or nullptr when the argument was not given.
  if (!bind_fast(sig, args, nargs, kwnames, a)) return nullptr;

  std::string text;
  if (!to_text(a[0], first, &text)) {
    // Only an interval gets the timedelta hint.
    if (!cron) note_interval_type(a[0]);
    return nullptr;
  }
  // callback=None passed explicitly behaves as an omitted callback and yields a decorator.
  PyObject* callback = a[1] == Py_None ? nullptr : a[1];
  uint32_t max_retries = 0;
  if (a[2] != nullptr && !to_u32(a[2], "max_retries", &max_retries)) return nullptr;
  double retry_backoff = 0.5;
  if (a[3] != nullptr && !to_double(a[3], "retry_backoff", &retry_backoff)) return nullptr;
  std::optional<double> timeout;
  if (a[4] != nullptr && a[4] != Py_None) {
    double t = 0;
    if (!to_double(a[4], "timeout", &t)) return nullptr;
    timeout = t;
  }
  uint32_t max_instances = 1;
  if (a[5] != nullptr && !to_u32(a[5], "max_instances", &max_instances)) return nullptr;

  // Argument types are checked first, then the schedule is parsed, then the value ranges: a bad
  // expression is reported ahead of, say, a negative retry_backoff.
  std::optional<Schedule> schedule;
  if (cron) {
    Result<CronSchedule> parsed = parse_cron(text);
    if (!parsed) {
      raise_scheduler_error(parsed.error());
      // Added after raising, since add_note attaches to the exception currently set.
      add_note(why_invalid_cron(text));
      return nullptr;
    }
    // Held by a shared pointer so that copies of the Schedule, in a decorator and in each job
    // record it registers, all refer to one parsed expression.
    schedule.emplace(std::make_shared<const CronSchedule>(std::move(*parsed)));
  } else {
    Result<uint64_t> parsed = parse_interval(text);
    if (!parsed) {
      raise_scheduler_error(parsed.error());
      add_note(why_invalid_interval(text));
      return nullptr;
    }
    schedule.emplace(IntervalSchedule{*parsed});
  }

  // NaN fails both comparisons, so it is rejected by each check.
  if (!(retry_backoff >= 0.0) || !std::isfinite(retry_backoff)) {
    PyErr_SetString(PyExc_ValueError,
                    "retry_backoff must be a non-negative number of seconds (0 disables the wait)");
    return nullptr;
  }
  // Unlike retry_backoff, zero is rejected here: only None means no timeout.
  if (timeout && (!(*timeout > 0.0) || !std::isfinite(*timeout))) {
    PyErr_SetString(PyExc_ValueError,
                    "timeout must be a positive number of seconds, or None for no timeout");
    return nullptr;
  }
  // to_u32 lets 0 through, so the lower bound is enforced here.
  if (max_instances == 0) {
    PyErr_SetString(PyExc_ValueError,
                    "max_instances must be at least 1; a job that can never run is a typo, not a "
                    "config");
    return nullptr;
  }
  JobOptions options;
  options.max_retries = max_retries;
  options.max_instances = max_instances;
  // A finite value can still exceed the Duration range, e.g. 1e30 seconds raises OverflowError.
  if (!to_duration(retry_backoff, "retry_backoff", &options.retry_backoff)) return nullptr;
  if (timeout) {
    Duration d;
    if (!to_duration(*timeout, "timeout", &d)) return nullptr;
    options.timeout = d;
  }

  // No callback: a decorator carrying the validated schedule and options; no job exists until it
  // is applied.
  if (callback == nullptr) {
    // PyObject_New leaves the members raw, hence the placement new of each one below.
    DecoratorObject* dec = PyObject_New(DecoratorObject, decorator_type());
    if (dec == nullptr) return nullptr;
    new (&dec->schedule) Schedule(std::move(*schedule));
    new (&dec->options) JobOptions(options);
    new (&dec->registry) JobRegistry(self->state.registry);
    return reinterpret_cast<PyObject*>(dec);
  }
  // The direct call registers at once and returns the new job's id as text.
  return job_id_text(register_job(self->state.registry, callback, std::move(*schedule), options));
}

// ---- Scheduler methods ----

PyObject* scheduler_every(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // The lambda captures by reference; guarded returns nullptr with an exception set if it throws.
  return guarded<PyObject*>(nullptr, [&] {
    return every_or_cron(reinterpret_cast<SchedulerObject*>(self), args, nargs, kwnames, false);
  });
}

PyObject* scheduler_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    return every_or_cron(reinterpret_cast<SchedulerObject*>(self), args, nargs, kwnames, true);
  });
}

PyObject* scheduler_list_jobs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A snapshot of the records is taken first; the dictionaries are then built from that copy.
    return listing_from_snapshot(
        snapshot(reinterpret_cast<SchedulerObject*>(self)->state.registry));
  });
}

PyObject* scheduler_remove_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr const char* kNames[] = {"job_id"};
    const Signature sig{"Scheduler.remove_job()", kNames, 1, 1};
    PyObject* a[1];
    if (!bind_fast(sig, args, nargs, kwnames, a)) return nullptr;
    std::string id;
    if (!to_text(a[0], "job_id", &id)) return nullptr;
    Result<std::monostate> removed =
        remove_job(reinterpret_cast<SchedulerObject*>(self)->state.registry, id);
    // The comma expression sets the exception, then returns nullptr to the interpreter.
    if (!removed) return raise_scheduler_error(removed.error()), nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Blocks until the loop stops; a returned string is a failure message to raise.
    std::optional<std::string> failure =
        run_in_this_thread(reinterpret_cast<SchedulerObject*>(self)->state);
    if (failure) return raise_internal_failure(failure->c_str()), nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* scheduler_start_background(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Result<std::monostate> started =
        start_background(reinterpret_cast<SchedulerObject*>(self)->state);
    if (!started) return raise_scheduler_error(started.error()), nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* scheduler_shutdown(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const StopResult stopped =
        stop_loop(reinterpret_cast<SchedulerObject*>(self)->state, true, std::nullopt);
    // A non-zero join_error is an OS error code, raised as InternalFailure with its text.
    if (stopped.join_error != 0) {
      const std::string message = "failed to join thread: " + os_error_text(stopped.join_error);
      return raise_internal_failure(message.c_str()), nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr const char* kNames[] = {"max_workers"};
    // No required parameters: max_workers may be omitted and then defaults to 4.
    const Signature sig{"Scheduler.__new__()", kNames, 1, 0};
    PyObject* a[1];
    if (!bind_tuple(sig, args, kwargs, a)) return nullptr;
    uint64_t max_workers = 4;
    if (a[0] != nullptr) {
      if (!to_u64(a[0], "max_workers", &max_workers)) return nullptr;
      if (max_workers == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "max_workers must be at least 1; a scheduler with no workers never runs "
                        "anything");
        return nullptr;
      }
    }
    // Goes through the type's own allocation slot, so a subclass's allocator is the one used.
    PyObject* obj = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (obj == nullptr) return nullptr;
    // Placement new, since the allocation returned raw memory for the state.
    LoopState* state = new (&reinterpret_cast<SchedulerObject*>(obj)->state) LoopState;
    state->max_workers = max_workers;
    return obj;
  });
}

int scheduler_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to it, which the collector must be shown.
  Py_VISIT(Py_TYPE(self));
  return visit_table(reinterpret_cast<SchedulerObject*>(self)->state, visit, arg);
}

// Breaks a cycle through the callbacks: drops every job, but only from a table that no loop,
// worker or decorator shares (the only case in which traverse showed the callbacks).
int scheduler_clear(PyObject* self) {
  clear_table(reinterpret_cast<SchedulerObject*>(self)->state);
  return 0;
}

void scheduler_dealloc(PyObject* self) {
  // Untracked first, so the collector never visits the object while its state is being destroyed.
  PyObject_GC_UnTrack(self);
  BoundaryScope scope;
  PyTypeObject* type = Py_TYPE(self);
  LoopState& state = reinterpret_cast<SchedulerObject*>(self)->state;
  // Called before the state is destroyed, so a background loop is not ended by the Scheduler going
  // away.
  let_background_go(state);  // a background loop keeps running on its own shares
  // Destroyed explicitly to match the placement new in scheduler_new.
  state.~LoopState();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  // Released last: the free slot above is read from the type, and instances of a heap type own a
  // reference to it.
  Py_DECREF(type);
}

// ---- JobDecorator ----

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr const char* kNames[] = {"callback"};
    const Signature sig{"JobDecorator.__call__()", kNames, 1, 1};
    PyObject* a[1];
    if (!bind_tuple(sig, args, kwargs, a)) return nullptr;
    auto* dec = reinterpret_cast<DecoratorObject*>(self);
    // A copy of the schedule is registered, so the same decorator can be applied to further
    // functions, each becoming a job; the returned id is dropped.
    register_job(dec->registry, a[0], Schedule(dec->schedule), dec->options);
    // The function is handed back unchanged, with a new reference for the caller.
    Py_INCREF(a[0]);
    return a[0];
  });
}

void decorator_dealloc(PyObject* self) {
  // The type has no GC flag, so unlike scheduler_dealloc there is nothing to untrack.
  BoundaryScope scope;
  PyTypeObject* type = Py_TYPE(self);
  auto* dec = reinterpret_cast<DecoratorObject*>(self);
  dec->schedule.~Schedule();
  dec->options.~JobOptions();
  dec->registry.~JobRegistry();
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// ---- types ----

PyMethodDef scheduler_methods[] = {
    {"every", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_every)),
     METH_FASTCALL | METH_KEYWORDS, doc::kEvery},
    {"cron", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_cron)),
     METH_FASTCALL | METH_KEYWORDS, doc::kCron},
    {"list_jobs", scheduler_list_jobs, METH_NOARGS, doc::kListJobs},
    {"remove_job",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_remove_job)),
     METH_FASTCALL | METH_KEYWORDS, doc::kRemoveJob},
    {"run", scheduler_run, METH_NOARGS, doc::kRun},
    {"start_background", scheduler_start_background, METH_NOARGS, doc::kStartBackground},
    {"shutdown", scheduler_shutdown, METH_NOARGS, doc::kShutdown},
    {nullptr, nullptr, 0, nullptr},
};

// No bases given: the base comes from the Py_tp_base slot.
PyTypeObject* create_type(PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(spec, nullptr));
}

// Created on first call; a failure leaves nullptr with the error set, which add_public reports,
// and the next call retries.
PyTypeObject* scheduler_type() {
  static PyTypeObject* type = nullptr;  // once per process; lives for the rest of it
  if (type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_doc, const_cast<char*>(doc::kScheduler)},
        {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
        {Py_tp_methods, scheduler_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(scheduler_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(scheduler_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(scheduler_clear)},
        {0, nullptr},
    };
    // The GC flag pairs with the traverse and clear slots so cycles through job callbacks can be
    // found.
    static PyType_Spec spec = {"vexmora.Scheduler", sizeof(SchedulerObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    type = create_type(&spec);
  }
  return type;
}

PyTypeObject* decorator_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_doc, const_cast<char*>(doc::kJobDecorator)},
        {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
        {0, nullptr},
    };
    // Without instantiation from Python, every_or_cron is the only place instances are made.
    static PyType_Spec spec = {"vexmora.JobDecorator", sizeof(DecoratorObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = create_type(&spec);
  }
  return type;
}

// ---- module ----

// Appends `name` to the module's __all__ (creating it if absent), then sets the attribute.
bool add_public(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is recovered from; any other error aborts the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  // Zero from PyObject_SetAttrString means success; a failure leaves its exception set.
  return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int module_exec(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'module'",
                   type_name(Py_TYPE(module)));
      return -1;
    }
    // Each type is created here, on its first call, so a failure to create one fails the import.
    if (!add_public(module, "JobDecorator", decorator_type())) return -1;
    if (!add_public(module, "Scheduler", scheduler_type())) return -1;
    if (PyModule_AddStringConstant(module, "__version__", VEXMORA_VERSION) < 0) return -1;
    // A failure to set up the exit watch fails the import with its exception set.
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

// m_size 0: no per-module state, since the types and the exception type are process-wide statics.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vexmora", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vexmora

// Multi-phase initialisation: the definition is returned and the interpreter then runs module_exec
// on the new module.
PyMODINIT_FUNC PyInit_vexmora(void) { return PyModuleDef_Init(&vexmora::module_def); }
