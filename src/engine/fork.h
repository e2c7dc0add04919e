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

}  // namespace vexmora
