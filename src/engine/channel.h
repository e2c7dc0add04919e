// The request channel between a run loop and the workers of its pool.
//
// Everything in it is guarded by its own mutex; it never takes another lock while holding
// it, so it can be used with or without the job and in-flight mutexes held.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "fast_mutex.h"
#include "registry.h"

namespace vexmora {

// The request channel shared by the loop and the workers of one pool.
class RunChannel {
 public:
  // Who is woken: one idle receiver at a time. While requests stay queued, one idle receiver
  // is on its way to them (the looker) as long as one is left: woken by a send that finds
  // none, or by a receiver that takes a request and leaves more behind. The receivers that
  // work requests off all need the interpreter lock, so one of them (the holder) usually
  // takes a whole burst; waking every idle one cost a wake-up and a hand-over of the lock
  // each, for nothing. The looker is there for a holder whose job gives the lock up for a
  // long time (blocking I/O): it then takes the next request, and wakes the next looker.

  // False when no worker is left to receive (the request is dropped).
  bool send(RunRequest request);
  // Sends every request of `requests` under one hold of the mutex; `requests` is left
  // empty. False as for send().
  bool send_all(std::vector<RunRequest>* requests);
  // Blocks for the next request; empty once the channel is closed and drained.
  std::optional<RunRequest> receive();
  // Blocks until a request is queued (true; it is left there) or the channel is closed and
  // drained (false). The receiver is then a looker: it takes the request with
  // receive_looked(), maybe finding it gone.
  bool wait_for_request();
  // After wait_for_request(): the next request, if one is still queued, into `out`.
  bool receive_looked(RunRequest* out);
  // The next request if one is queued; never blocks.
  std::optional<RunRequest> try_receive();
  // The same into `out`; false (and `out` untouched) when none is queued. Inline: a worker
  // calls it after every run.
  bool try_receive(RunRequest* out) {
    WakeAfterUnlock wake{this};
    std::lock_guard lock(mu_);
    return take(out, &wake);
  }
  void close();
  void add_receiver();
  void remove_receiver();

 private:
  // Taken once per request by the worker that receives it, and by the loop per batch it
  // sends: a FastMutex, whose uncontended hold costs a few instructions.
  FastMutex mu_;
  // Idle receivers sleep on this word (a futex) after reading it under mu_; whoever makes
  // them worth waking (a send, a receive that leaves requests behind, close) bumps it after
  // the change and wakes as many as it needs. A receiver that read the word before the bump
  // either sees it changed and does not sleep, or is asleep and woken. Lighter than a condition variable, which takes a
  // lock of its own on both sides: a worker sleeps and is woken for most bursts.
  std::atomic<uint32_t> ready_{0};
  void wake_receivers(size_t n);  // bumps ready_ and wakes n sleepers (SIZE_MAX: all)
  // Sleeps (mu_ given back meanwhile) until the queue has a request or the channel is closed.
  void wait_while_empty(std::unique_lock<FastMutex>& lock);
  // Under mu_: true (and the looker counted) when requests are queued, no looker is on its
  // way and a receiver sleeps; the caller then wakes one, after giving mu_ back.
  bool claim_looker() {
    if (lookers_ != 0 || waiting_ == 0 || queue_.empty()) return false;
    lookers_ = 1;
    return true;
  }
  // Under mu_: a looker has looked (taken a request or found none).
  void looked() {
    if (lookers_ != 0) --lookers_;
  }
  // Wakes a looker on destruction when `wanted`: declared before the lock guard, it acts
  // once mu_ is given back.
  struct WakeAfterUnlock {
    RunChannel* channel;
    bool wanted = false;
    ~WakeAfterUnlock() {
      if (wanted) channel->wake_receivers(1);
    }
  };
  // Under mu_: the next request into `out` (false when none), and a looker wanted for what
  // it leaves behind.
  bool take(RunRequest* out, WakeAfterUnlock* wake) {
    if (queue_.empty()) return false;
    *out = queue_.pop();
    wake->wanted = claim_looker();
    return true;
  }
  // A ring of requests, guarded by mu_: unlike a deque, which takes a block from the heap
  // for every few requests sent (and a worker frees it), it grows to the largest backlog
  // and then allocates no more. Slots hold requests only between push and pop (requests are
  // trivially copyable: a slot is raw storage until a push constructs in it).
  class Queue {
   public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() { std::allocator<RunRequest>().deallocate(slots_, capacity_); }
    bool empty() const { return size_ == 0; }
    void push(const RunRequest& request) {
      if (size_ == capacity_) grow();
      std::construct_at(slots_ + ((head_ + size_) & (capacity_ - 1)), request);
      ++size_;
    }
    RunRequest pop() {  // requires !empty()
      const RunRequest request = slots_[head_];
      head_ = (head_ + 1) & (capacity_ - 1);
      --size_;
      return request;
    }

   private:
    static_assert(std::is_trivially_copyable_v<RunRequest> &&
                  std::is_trivially_destructible_v<RunRequest>);
    void grow() {
      const size_t larger = capacity_ == 0 ? 64 : capacity_ * 2;
      RunRequest* slots = std::allocator<RunRequest>().allocate(larger);
      for (size_t i = 0; i < size_; ++i) {
        std::construct_at(slots + i, slots_[(head_ + i) & (capacity_ - 1)]);
      }
      std::allocator<RunRequest>().deallocate(slots_, capacity_);
      slots_ = slots;
      capacity_ = larger;
      head_ = 0;
    }
    RunRequest* slots_ = nullptr;  // capacity_ of them, a power of two (or none)
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  Queue queue_;
  bool closed_ = false;           // guarded by mu_
  size_t receivers_ = 0;          // guarded by mu_: workers still running
  size_t waiting_ = 0;            // guarded by mu_: workers blocked in receive()
  // Guarded by mu_: receivers woken to take a request and not yet come to it (0 or 1). A
  // receiver that wakes for its own reasons and looks uses up the count as well: at worst,
  // that wakes one receiver more later, never one too few.
  size_t lookers_ = 0;
};

}  // namespace vexmora
