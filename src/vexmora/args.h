// Argument binding and conversion for the Python face.
//
// Binding follows the interpreter's rules and wording for positional-or-keyword parameters:
//   Scheduler.every() missing 1 required positional argument: 'interval'
//   Scheduler.every() takes from 1 to 6 positional arguments but 7 were given
// Conversions keep the interpreter's own exception and add the note
// "while processing '<parameter>'" (silently skipped where add_note is unavailable).
// Every function returns false with a Python exception set on failure.
#pragma once

#include <cstdint>
#include <string>

#include "pyref.h"

namespace vexmora {

struct Signature {
  const char* callable;      // e.g. "Scheduler.every()"
  const char* const* names;  // parameter names, in order
  Py_ssize_t count;
  Py_ssize_t required;  // the first `required` parameters have no default
};

// Vector call: out[i] receives a borrowed reference, or nullptr when omitted.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);
// Tuple and dict call (constructor, __call__).
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Adds "while processing '<param>'" to the exception currently set.
void note_parameter(const char* param);
// Adds `text` as a note to the exception currently set (skipped where add_note is missing).
void add_note(const std::string& text);

// A str (or subclass) as UTF-8.
bool to_text(PyObject* value, const char* param, std::string* out);
// An int (or __index__ object) as unsigned 64-bit.
bool to_u64(PyObject* value, const char* param, uint64_t* out);
// An int (or __index__ object) read as a signed machine word, then required to fit 32 bits
// unsigned ("out of range integral type conversion attempted" otherwise).
bool to_u32(PyObject* value, const char* param, uint32_t* out);
// Anything the interpreter converts to a double.
bool to_double(PyObject* value, const char* param, double* out);

}  // namespace vexmora
