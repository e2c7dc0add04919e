// What happens to the module's state when the process forks.
//
// In a child made by fork() (os.fork(), multiprocessing's fork context, pre-fork servers),
// only the forking thread exists: the parent's loops and workers do not. The handlers keep
// every mutex of the module consistent across the fork (none is left held by a thread that
// is gone), and give the child tables without the parent's runs in flight. The scheduler's
// background handle is the parent's; the face tells it apart by process id.
#pragma once

namespace vexmora {

// Installs the pthread_atfork handlers, once per process. Requires the interpreter lock.
void watch_forks();

// Around fork() (pthread_atfork): the parent's threads may hold a table mutex at the moment
// of fork, and they do not exist in the child, so every table mutex (jobs, in-flight, stop)
// is taken before the fork and let go after it on both sides. In the child, which has no
// loop and no workers, the runs in flight belong to the parent: their records are dropped,
// every job's slots freed (their timeouts are never recorded there) and the fork epoch
// bumped (a worker that forked and comes back in the child does not count its run); the
// stop signals' condition variables, which may count the parent's sleepers, are made anew.

void tables_before_fork();
void tables_after_fork_in_parent();
void tables_after_fork_in_child();

}  // namespace vexmora
