// What list_jobs() hands to Python: one dictionary per job record, keys in their documented
// order, built from a snapshot taken under the jobs lock.
//
// Values that many jobs of one listing have in common (names, schedules, retry settings,
// run times at whole seconds, counters of jobs that run together) are one object each,
// shared by the dictionaries that hold them: they are immutable, so nobody can tell, and a
// listing of many jobs costs three allocations a job instead of about ten. The dictionaries
// share one key table as well (see snapshot_template()).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "registry.h"

namespace vexmora {

// A new list of new dictionaries, one per record, in the snapshot's order. nullptr with a
// Python exception set on failure. Requires the interpreter lock.
PyObject* listing_from_snapshot(const Snapshot& records);

}  // namespace vexmora
