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

// Takes the current exception, normalized and with its traceback attached (a new reference;
// nullptr when none is set).
// A job's id as a new str, its characters written straight into the object (no decoding
// of UTF-8): each registration returns one and each listed job has one.
PyObject* job_id_text(const JobId& id);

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
