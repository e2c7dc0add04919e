#include "pyref.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace vexmora {

PyObject* job_id_text(const JobId& id) {
#ifdef Py_LIMITED_API
  char text[JobId::kTextSize];
  id.write_text(text);
  return PyUnicode_FromStringAndSize(text, JobId::kTextSize);
#else
  PyObject* text = PyUnicode_New(JobId::kTextSize, 127);
  if (text == nullptr) return nullptr;
  id.write_text(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text)));
  return text;
#endif
}

int python_minor_version() {
#ifdef Py_LIMITED_API
  // "3.12.1 (main, ...": read once; the interpreter does not change under the module.
  static const int minor = [] {
    const char* version = Py_GetVersion();
    int major = 0, minor = 0;
    return std::sscanf(version, "%d.%d", &major, &minor) == 2 ? minor : 0;
  }();
  return minor;
#else
  return PY_MINOR_VERSION;
#endif
}

int& gil_depth() {
  thread_local int depth = 0;
  return depth;
}

namespace {

// Process-wide and deliberately never destroyed: threads that outlive interpreter shutdown
// (a background loop dropping the last job table) may still queue into it.
struct DeferredQueue {
  std::mutex mu;
  std::vector<PyObject*> objects;  // guarded by mu
};

DeferredQueue& deferred_queue() {
  static DeferredQueue* queue = new DeferredQueue;
  return *queue;
}

}  // namespace

// The stable ABI of 3.10 has only the older pair of calls, which later releases keep.
PyObject* fetch_exception() {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_exception(PyObject* exc) {
  if (exc == nullptr) return;
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

void drain_deferred_releases() {
  DeferredQueue& q = deferred_queue();
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(q.mu);
    if (q.objects.empty()) return;
    batch.swap(q.objects);
  }
  // Outside the mutex: a finalizer may re-enter the module and queue or drain again.
  for (PyObject* o : batch) Py_DECREF(o);
}

void release_or_defer(_object* object) {
  if (object == nullptr) return;
  if (gil_depth() > 0) {
    Py_DECREF(object);
    return;
  }
  DeferredQueue& q = deferred_queue();
  std::lock_guard lock(q.mu);
  q.objects.push_back(object);
}

void deferred_releases_before_fork() { deferred_queue().mu.lock(); }

void deferred_releases_after_fork() { deferred_queue().mu.unlock(); }

PyHandle PyHandle::clone() const {
  Py_XINCREF(object_);
  return PyHandle::steal(object_);
}

}  // namespace vexmora
