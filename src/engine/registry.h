// The job table and the in-flight table, and every operation on them: the header that
// includes the parts, each a file of its own:
//   job_record.h    a job's record, options and entry
//   job_table.h     the job table (slab, id index, due lane and heap) and JobRegistry
//   in_flight.h     a run's request and the in-flight table of the runs that can time out
//   stop_signal.h   the stop request and the loops' wake-ups
//   registration.h  add, remove, pause, resume, run now, set schedule
//   loop_side.h     the loop's pass: dispatch, timeouts, next wake, loop events
//   worker_side.h   a run's start, lookup and end
//   snapshot.h      the listing's copy of every record
//   fork.h          the tables around fork() (fork_tables.cc)
// The next due instant of a job is decided in next_due.h.
//
// Shared pieces of one Scheduler (each reference-counted; every holder keeps its own copy):
//   jobs         JobTable: id -> JobEntry, everything in it guarded by JobTable::mu; it
//                holds the in-flight table (run id -> InFlightRun, guarded by InFlightTable::mu)
//                of the runs that can time out: other runs need no record, their request
//                carries the job's handle
//   next_run_id  atomic counter, fetch-and-add per dispatch
//   stop         StopSignal: stop_requested written under StopSignal::mu (and read without
//                it), condition `wake`
//
// Lock order: the interpreter lock, then jobs, then in_flight. Whoever changes both a run
// record and its job's slot count (dispatch, a timeout, a run's end) nests jobs -> in_flight,
// so that nobody, a forked child included, sees one change without the other. The stop mutex
// is taken only while neither table is held. Nobody waits for the interpreter lock while
// holding jobs (the run loop never takes it at all).
//
// A run, seen from the tables (the timeouts only for a job with a timeout):
//
//   dispatched ──► executing ──► finished          (finish_run records the outcome)
//        │             │
//        │             └──► timed out ──► finished (the loop records the timeout; the
//        │                                          worker's late outcome is dropped)
//        └──► timed out while queued ──► dropped   (begin_run: never called)
#pragma once

#include "fork.h"
#include "in_flight.h"
#include "job_record.h"
#include "job_table.h"
#include "loop_side.h"
#include "registration.h"
#include "snapshot.h"
#include "stop_signal.h"
#include "worker_side.h"
