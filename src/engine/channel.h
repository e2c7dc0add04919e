// The request channel between a run loop and the workers of its pool.
//
// Everything in it is guarded by its own mutex; it never takes another lock while holding
// it, so it can be used with or without the job and in-flight mutexes held.
#pragma once

#include <condition_variable>
#include <cstddef>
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
  // A ring of requests, guarded by mu_: unlike a deque, which takes a block from the heap
  // for every few requests sent (and a worker frees it), it grows to the largest backlog
  // and then allocates no more.
  class Queue {
   public:
    bool empty() const { return size_ == 0; }
    void push(RunRequest request) {
      if (size_ == slots_.size()) grow();
      slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(request);
      ++size_;
    }
    RunRequest pop() {  // requires !empty()
      RunRequest request = std::move(slots_[head_]);
      head_ = (head_ + 1) & (slots_.size() - 1);
      --size_;
      return request;
    }

   private:
    void grow() {
      std::vector<RunRequest> larger(slots_.empty() ? 64 : slots_.size() * 2);
      for (size_t i = 0; i < size_; ++i) {
        larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
      }
      slots_ = std::move(larger);
      head_ = 0;
    }
    std::vector<RunRequest> slots_;  // a power of two of them, or none
    size_t head_ = 0;
    size_t size_ = 0;
  };

  Queue queue_;
  bool closed_ = false;           // guarded by mu_
  size_t receivers_ = 0;          // guarded by mu_: workers still running
  size_t waiting_ = 0;            // guarded by mu_: workers blocked in receive()
};

}  // namespace vexmora
