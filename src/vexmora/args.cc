/*
 * Binds a call's arguments to a fixed list of positional-or-keyword parameters and converts them
 * to C++ values, failing as the interpreter would with an exception set. bind_fast (vector calls)
 * and bind_tuple (tuple and dict calls) share one path: clear the output slots, copy the
 * positionals, place each keyword through place_keyword, then let check_required report absent
 * required ones. The caller's out array must have sig.count slots. The conversions keep whatever
 * exception the interpreter raised and attach a note naming the parameter through note_parameter,
 * which in turn goes through add_note.
 */
#include "args.h"

#include <cstring>

namespace vexmora {

namespace {

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  // Agrees with the number given: 7 given reads "but 7 were given", 1 reads "but 1 was given".
  const char* were = given == 1 ? "was" : "were";
  // With no defaults one exact count is named ("takes 1 positional argument"); otherwise a range,
  // e.g. "takes from 1 to 6 positional arguments".
  if (sig.required == sig.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd %s given",
                 sig.callable, sig.count, sig.count == 1 ? "" : "s", given, were);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                 sig.callable, sig.required, sig.count, given, were);
  }
  return false;
}

// Places one keyword argument; false with TypeError set when it does not fit.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t nargs,
                   PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.callable);
    return false;
  }
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
      // i < nargs means a positional argument already filled this slot; a non-null slot means an
      // earlier keyword did. Both rely on the callers clearing out first.
      if (i < nargs || out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.callable,
                     sig.names[i]);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  // %U formats the key object itself, which was checked above to be a str.
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.callable, key);
  return false;
}

bool check_required(const Signature& sig, PyObject** out) {
  Py_ssize_t missing = 0;
  std::string names;
  // Only the first `required` slots are checked; an omitted optional parameter stays nullptr for
  // the caller to default.
  for (Py_ssize_t i = 0; i < sig.required; ++i) {
    if (out[i] != nullptr) continue;
    ++missing;
    // Two missing names give "'a' and 'b'"; three give "'a' and 'b' and 'c'".
    if (!names.empty()) names += " and ";
    names += "'";
    names += sig.names[i];
    names += "'";
  }
  if (missing == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s", sig.callable,
               missing, missing == 1 ? "" : "s", names.c_str());
  return false;
}

}  // namespace

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  // Cleared before anything can fail: place_keyword and check_required read nullptr as "not
  // given".
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = tuple_size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In a vector call the keyword values follow the positionals in args, in kwnames' order, so
      // keyword k's value is args[nargs + k].
      if (!place_keyword(sig, tuple_item(kwnames, k), args[nargs + k], nargs, out)) {
        return false;
      }
    }
  }
  return check_required(sig, out);
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = tuple_size(args);
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = tuple_item(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next yields borrowed references in the dict's order; the first keyword that fails
    // decides the error.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, nargs, out)) return false;
    }
  }
  return check_required(sig, out);
}

void add_note(PyObject* note) {
  PyObject* exc = fetch_exception();
  if (exc == nullptr) return;
  // A note that could not be made skips the call, yet the exception is still put back below.
  PyObject* result = note == nullptr ? nullptr : PyObject_CallMethod(exc, "add_note", "O", note);
  // add_note is missing before 3.11 and may fail on odd exception objects: the original
  // exception is raised either way.
  if (result == nullptr) PyErr_Clear();
  Py_XDECREF(result);
  // Puts the fetched exception back, so the caller returns with it set whether or not the note was
  // attached.
  restore_exception(exc);
}

void add_note(const std::string& text) {
  // "replace" turns invalid UTF-8 into replacement characters instead of raising a second error.
  PyObject* note =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (note == nullptr) PyErr_Clear();  // keeps the exception being noted
  add_note(note);
  Py_XDECREF(note);
}

void note_parameter(const char* param) {
  // On failure the error of making the note is cleared so the original exception is the one noted
  // and kept.
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
  if (note == nullptr) PyErr_Clear();
  add_note(note);
  Py_XDECREF(note);
}

bool to_text(PyObject* value, const char* param, std::string* out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'",
                 type_name(Py_TYPE(value)));
    note_parameter(param);
    return false;
  }
  Py_ssize_t size = 0;
  // Fails (with the interpreter's encoding error set) for a str that cannot be encoded as UTF-8;
  // the size keeps embedded NUL characters in the copy.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    note_parameter(param);
    return false;
  }
  out->assign(data, static_cast<size_t>(size));
  return true;
}

namespace {

// An int, or the result of the index conversion of anything else.
PyRef as_index(PyObject* value) {
  // An int is used as it is, without a new reference; anything else goes through __index__, and a
  // type without one leaves PyRef empty with TypeError set.
  if (PyLong_Check(value)) return PyRef::borrow(value);
  return PyRef::steal(PyNumber_Index(value));
}

}  // namespace

bool to_u64(PyObject* value, const char* param, uint64_t* out) {
  PyRef index = as_index(value);
  if (index) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 with an exception set is the failure signal; a negative int ends there with
    // OverflowError.
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      *out = v;
      return true;
    }
  }
  note_parameter(param);
  return false;
}

bool to_u32(PyObject* value, const char* param, uint32_t* out) {
  PyRef index = as_index(value);
  if (index) {
    // Read signed so that negative values arrive and are rejected by the range check, with the
    // same message as a value above 2**32 - 1, e.g. -1 or 4294967296.
    const Py_ssize_t v = PyLong_AsSsize_t(index.get());
    if (!(v == -1 && PyErr_Occurred())) {
      if (v >= 0 && v <= static_cast<Py_ssize_t>(UINT32_MAX)) {
        *out = static_cast<uint32_t>(v);
        return true;
      }
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
  }
  note_parameter(param);
  return false;
}

bool to_double(PyObject* value, const char* param, double* out) {
  // Accepts a float, or any object the interpreter converts with __float__ or __index__.
  const double v = PyFloat_AsDouble(value);
  // -1.0 is a value like any other unless an exception is set.
  if (v == -1.0 && PyErr_Occurred()) {
    note_parameter(param);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace vexmora
