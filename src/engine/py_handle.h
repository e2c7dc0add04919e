// An owned strong reference to a Python object, for code that never includes Python.h.
//
// Rules for references across the code base:
//   - a new (owned) reference lives in a PyHandle (here) or a PyRef (pyref.h, the face side);
//   - a borrowed reference is a plain `_object*`/`PyObject*` and is never released;
//   - handing a reference back to the interpreter is an explicit release().
//
// Dropping a PyHandle on a thread that holds the interpreter lock (as recorded by the
// boundary and GIL guards in pyref.h) releases the reference at once; on any other thread it
// goes to the process-wide deferred-release queue, drained at the next entry into the module.
#pragma once

#include <utility>

struct _object;  // PyObject

namespace vexmora {

// Releases `object` now if this thread holds the interpreter lock, else queues it.
void release_or_defer(_object* object);

class PyHandle {
 public:
  PyHandle() = default;
  // Takes over an owned reference.
  static PyHandle steal(_object* object) {
    PyHandle h;
    h.object_ = object;
    return h;
  }
  PyHandle(PyHandle&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  PyHandle& operator=(PyHandle&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  PyHandle(const PyHandle&) = delete;
  PyHandle& operator=(const PyHandle&) = delete;
  ~PyHandle() { reset(); }

  _object* get() const { return object_; }
  // Gives up ownership without releasing.
  _object* release() {
    _object* o = object_;
    object_ = nullptr;
    return o;
  }
  // Inline: most handles dropped on the per-run path are empty.
  void reset() {
    if (object_ != nullptr) release_or_defer(std::exchange(object_, nullptr));
  }
  // A new reference to the same object. Requires the interpreter lock.
  PyHandle clone() const;

 private:
  _object* object_ = nullptr;
};

}  // namespace vexmora
