#include "pyref.h"

#include <mutex>
#include <vector>

namespace vexmora {

PyObject* job_id_text(const JobId& id) {
  PyObject* text = PyUnicode_New(JobId::kTextSize, 127);
  if (text == nullptr) return nullptr;
  id.write_text(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text)));
  return text;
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

PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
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
#if PY_VERSION_HEX >= 0x030C0000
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
