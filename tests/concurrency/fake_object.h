// Stand-ins for Python objects in tests that drive the tables without an interpreter.
//
// The test binary links fake_object.cc instead of pyref.cc: PyHandle then holds a
// FakeObject, whose count of references is atomic, so that the tests can check that every
// callback reference the tables took is released exactly once, from whichever thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "py_handle.h"

namespace vexmora::fake {

struct FakeObject {
  std::atomic<int64_t> refs{1};
};

// A new object with one reference, owned by the handle.
PyHandle new_fake_object();

// Objects made by new_fake_object() and not yet released to zero references.
int64_t live_fake_objects();

// References released below zero (a double release); must stay 0.
int64_t over_released_fake_objects();

}  // namespace vexmora::fake
