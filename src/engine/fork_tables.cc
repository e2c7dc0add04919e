// The list of live job tables and the fork handlers' work on them (declared in fork.h).
// Apart from fork.cc, which installs the handlers: this part touches no Python, so that the
// concurrency tests link it without the interpreter.
//
// The list's own mutex guards it; the handlers take it first, then every table's mutexes in
// the usual order (registry.h).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "fork.h"
#include "job_table.h"

namespace vexmora {

namespace {

// Every live JobTable, for the fork handlers. Never destroyed: tables may outlive static
// destruction on threads that run on while the process exits.
struct TableList {
  std::mutex mu;
  std::vector<JobTable*> tables;  // guarded by mu
};

TableList& table_list() {
  static TableList* list = new TableList;
  return *list;
}

}  // namespace

JobTable::JobTable() {
  TableList& list = table_list();
  std::lock_guard lock(list.mu);
  list.tables.push_back(this);
}

JobTable::~JobTable() {
  TableList& list = table_list();
  std::lock_guard lock(list.mu);
  std::erase(list.tables, this);
}

void tables_before_fork() {
  TableList& list = table_list();
  list.mu.lock();  // held until after the fork: no table comes or goes meanwhile
  // In the usual lock order: every jobs mutex, then every in_flight mutex; the stop mutexes
  // (taken by nobody who holds a map) last.
  for (JobTable* t : list.tables) t->mu.lock();
  for (JobTable* t : list.tables) t->in_flight.mu.lock();
  for (JobTable* t : list.tables) {
    if (t->waker) t->waker->mu.lock();
  }
}

void tables_after_fork_in_parent() {
  TableList& list = table_list();
  for (JobTable* t : list.tables) {
    if (t->waker) t->waker->mu.unlock();
    t->in_flight.mu.unlock();
    t->mu.unlock();
  }
  list.mu.unlock();
}

void tables_after_fork_in_child() {
  TableList& list = table_list();
  for (JobTable* t : list.tables) {
    InFlightTable& in_flight = t->in_flight;
    // Every run counted as running here is the parent's (only runs with a timeout have a
    // record, so the counts are cleared rather than taken back run by run).
    t->forget_running();
    ++t->fork_epoch;
    in_flight.map.clear();
    in_flight.watched = 0;
    t->planned_wake = Instant::max();  // no loop sleeps here
    if (t->waker) {
      // Not destroyed first: destroying a condition variable waits for its waiters, and
      // the parent's waiters never leave in this process.
      new (&t->waker->wake) std::condition_variable;
      t->waker->mu.unlock();
    }
    in_flight.mu.unlock();
    t->mu.unlock();
  }
  list.mu.unlock();
}

}  // namespace vexmora
