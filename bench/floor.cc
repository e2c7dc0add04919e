// The floor that the firing benchmark judges vexmora's lateness against: a minimal native
// timer. One thread sleeps until the next job's grid instant, takes the interpreter lock and
// calls every callback due by then, in grid order. No job table, no queue, no hand-over to
// other threads, no bookkeeping beyond each job's next instant: what any scheduler that
// calls Python callbacks at these instants cannot do without.
//
//   _vexmora_floor.start(callbacks, first_due, period)  first_due: monotonic seconds
//   _vexmora_floor.stop()
//
// Benchmark code, built by bench/setup.sh into the benchmark's environment only.
#include <Python.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kNanos = 1'000'000'000;

struct Floor {
  std::vector<PyObject*> callbacks;  // owned references
  std::vector<int64_t> next;         // each job's next instant, monotonic nanoseconds
  std::vector<size_t> order;         // jobs by first instant: with one period, the grid order
  int64_t period = kNanos;
  std::atomic<bool> stop{false};
  std::thread thread;
};

Floor* running = nullptr;  // guarded by the interpreter lock

int64_t now_nanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNanos + ts.tv_nsec;
}

void sleep_until(int64_t at) {
  const timespec ts{static_cast<time_t>(at / kNanos), static_cast<long>(at % kNanos)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

void run(Floor* f) {
  size_t pos = 0;
  const size_t n = f->order.size();
  while (!f->stop.load(std::memory_order_relaxed)) {
    // At most a tenth of a second at a time, so that stop() is seen.
    sleep_until(std::min(f->next[f->order[pos]], now_nanos() + kNanos / 10));
    const int64_t now = now_nanos();
    if (f->next[f->order[pos]] > now) continue;
    const PyGILState_STATE gil = PyGILState_Ensure();
    for (size_t calls = 0; calls < n && f->next[f->order[pos]] <= now; ++calls) {
      const size_t job = f->order[pos];
      PyObject* result = PyObject_CallNoArgs(f->callbacks[job]);
      if (result == nullptr) {
        PyErr_Clear();
      } else {
        Py_DECREF(result);
      }
      f->next[job] += f->period;
      pos = pos + 1 == n ? 0 : pos + 1;
    }
    PyGILState_Release(gil);
  }
}

PyObject* floor_start(PyObject*, PyObject* args) {
  PyObject* callbacks;
  PyObject* first_due;
  double period;
  if (!PyArg_ParseTuple(args, "OOd", &callbacks, &first_due, &period)) return nullptr;
  if (running != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the floor is already running");
    return nullptr;
  }
  const Py_ssize_t n = PySequence_Size(callbacks);
  if (n <= 0 || PySequence_Size(first_due) != n || !(period > 0)) {
    PyErr_SetString(PyExc_ValueError, "callbacks and first_due: equal, non-empty lengths");
    return nullptr;
  }
  auto* f = new Floor;
  f->period = static_cast<int64_t>(std::llround(period * kNanos));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* due = PySequence_GetItem(first_due, i);
    const double at = due == nullptr ? -1.0 : PyFloat_AsDouble(due);
    Py_XDECREF(due);
    PyObject* callback = PySequence_GetItem(callbacks, i);  // the reference is kept
    if (callback == nullptr || PyErr_Occurred()) {
      Py_XDECREF(callback);
      for (PyObject* c : f->callbacks) Py_DECREF(c);
      delete f;
      return nullptr;
    }
    f->callbacks.push_back(callback);
    f->next.push_back(static_cast<int64_t>(std::llround(at * kNanos)));
  }
  f->order.resize(static_cast<size_t>(n));
  std::iota(f->order.begin(), f->order.end(), size_t{0});
  std::stable_sort(f->order.begin(), f->order.end(),
                   [f](size_t a, size_t b) { return f->next[a] < f->next[b]; });
  f->thread = std::thread(run, f);
  running = f;
  Py_RETURN_NONE;
}

PyObject* floor_stop(PyObject*, PyObject*) {
  Floor* f = std::exchange(running, nullptr);
  if (f == nullptr) Py_RETURN_NONE;
  f->stop = true;
  Py_BEGIN_ALLOW_THREADS  // the thread may be waiting for the interpreter lock
  f->thread.join();
  Py_END_ALLOW_THREADS
  for (PyObject* c : f->callbacks) Py_DECREF(c);
  delete f;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"start", floor_start, METH_VARARGS, "start(callbacks, first_due, period)"},
    {"stop", floor_stop, METH_NOARGS, "stop()"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_vexmora_floor", "The firing benchmark's floor.",
                      -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__vexmora_floor() { return PyModule_Create(&module); }
