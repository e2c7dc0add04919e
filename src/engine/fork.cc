#include "fork.h"

#include <pthread.h>

#include "invoke.h"
#include "local_zone.h"
#include "pyref.h"
#include "registry.h"

namespace vexmora {

namespace {

// Tables first, then the leaf locks (nobody holding a leaf lock waits for a table).
void before_fork() {
  tables_before_fork();
  local_zone_before_fork();
  deferred_releases_before_fork();
}

void after_fork_in_parent() {
  deferred_releases_after_fork();
  local_zone_after_fork();
  tables_after_fork_in_parent();
}

void after_fork_in_child() {
  deferred_releases_after_fork();
  local_zone_after_fork();
  tables_after_fork_in_child();
  reports_after_fork_in_child();
}

}  // namespace

void watch_forks() {
  static bool installed = false;  // guarded by the interpreter lock
  if (!installed) {
    installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }
}

}  // namespace vexmora
