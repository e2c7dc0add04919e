// Python reference owners and interpreter-lock guards, for the face and the worker's call site.
//
//   PyRef          owns a new reference; release() hands it back to the interpreter.
//   BoundaryScope  entry into the module from Python: records that this thread holds the
//                  interpreter lock and drains the deferred-release queue.
//   GilRelease     drops the interpreter lock around a blocking section (run(), a join).
//
// The per-thread "holds the lock" depth decides whether a PyHandle released on this thread
// is released at once or queued (py_handle.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "job_id.h"
#include "py_handle.h"

namespace vexmora {

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// ---- What the limited API (the stable-ABI wheels) does not offer ----
// In a stable-ABI build each of these takes the documented road; a build against one
// Python's full API keeps the direct one.

// A type's tp_name, as the interpreter's own messages show it ("int", "datetime.datetime").
// The limited API keeps PyTypeObject opaque and has no call that gives this text on 3.10, but
// the field follows the variable-size object header in every CPython layout (the stable ABI
// fixes that header; free-threaded builds, whose header differs, load no stable-ABI module).
inline const char* type_name(PyTypeObject* type) {
#ifdef Py_LIMITED_API
  struct TypeHead {
    PyVarObject header;
    const char* tp_name;
  };
  return reinterpret_cast<const TypeHead*>(type)->tp_name;
#else
  return type->tp_name;
#endif
}

// A tuple's size and item (borrowed); `tuple` must be a tuple and `i` in range.
inline Py_ssize_t tuple_size(PyObject* tuple) {
#ifdef Py_LIMITED_API
  return PyTuple_Size(tuple);
#else
  return PyTuple_GET_SIZE(tuple);
#endif
}
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) {
#ifdef Py_LIMITED_API
  return PyTuple_GetItem(tuple, i);
#else
  return PyTuple_GET_ITEM(tuple, i);
#endif
}

// Fills slot `i` of a new list with `item` (stolen).
inline void list_fill(PyObject* list, Py_ssize_t i, PyObject* item) {
#ifdef Py_LIMITED_API
  PyList_SetItem(list, i, item);  // cannot fail: a list, an index in range
#else
  PyList_SET_ITEM(list, i, item);
#endif
}

// The minor version of the running interpreter (3.x), where behaviour differs by release.
// Requires the interpreter lock at the first call.
int python_minor_version();

// ---- end of the limited API's gaps ----

// A job's id as a new str (in a full-API build its characters are written straight into
// the object, with no decoding): each registration returns one and each listed job has one.
PyObject* job_id_text(const JobId& id);

// Takes the current exception, normalized and with its traceback attached (a new reference;
// nullptr when none is set).
PyObject* fetch_exception();
// Sets `exc` (stolen) as the current exception.
void restore_exception(PyObject* exc);

// How many nested scopes on this thread currently hold the interpreter lock.
int& gil_depth();

// Releases every reference queued by threads that did not hold the interpreter lock.
// Requires the lock.
void drain_deferred_releases();

// Around fork(): the queue's mutex is held across it, so the child gets a whole queue.
void deferred_releases_before_fork();
void deferred_releases_after_fork();

class BoundaryScope {
 public:
  BoundaryScope() {
    ++gil_depth();
    drain_deferred_releases();
  }
  ~BoundaryScope() { --gil_depth(); }
  BoundaryScope(const BoundaryScope&) = delete;
  BoundaryScope& operator=(const BoundaryScope&) = delete;
};

// Releases the interpreter lock for its lifetime. This thread counts as not holding it, so
// references dropped meanwhile are queued.
class GilRelease {
 public:
  GilRelease() : depth_(std::exchange(gil_depth(), 0)), state_(PyEval_SaveThread()) {}
  // noexcept(false): while the interpreter shuts down, taking the lock back may unwind this
  // thread (see invoke.h), and that unwind must leave through here.
  ~GilRelease() noexcept(false) {
    PyEval_RestoreThread(state_);
    gil_depth() = depth_;
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  int depth_;
  PyThreadState* state_;
};

}  // namespace vexmora
