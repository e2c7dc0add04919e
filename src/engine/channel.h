// The request channel between a run loop and the workers of its pool.
//
// Everything in it is guarded by its own mutex; it never takes another lock while holding
// it, so it can be used with or without the job and in-flight mutexes held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "registry.h"

namespace vexmora {

// The request channel shared by the loop and the workers of one pool.
class RunChannel {
 public:
  // False when no worker is left to receive (the request is dropped).
  bool send(RunRequest request);
  // Sends every request of `requests` under one hold of the mutex, and wakes as many idle
  // workers as there are requests; `requests` is left empty. False as for send().
  bool send_all(std::vector<RunRequest>* requests);
  // Blocks for the next request; empty once the channel is closed and drained.
  std::optional<RunRequest> receive();
  // The next request if one is queued; never blocks.
  std::optional<RunRequest> try_receive();
  void close();
  void add_receiver();
  void remove_receiver();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<RunRequest> queue_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  size_t receivers_ = 0;          // guarded by mu_: workers still running
  size_t waiting_ = 0;            // guarded by mu_: workers blocked in receive()
};

}  // namespace vexmora
