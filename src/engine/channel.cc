#include "channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace vexmora {

namespace {

// The word is a std::atomic<uint32_t>, which has the layout of the uint32_t a futex takes.
uint32_t* futex_word(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

}  // namespace

void RunChannel::wake_receivers(size_t n) {
  ready_.fetch_add(1, std::memory_order_release);
  const int count = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  syscall(SYS_futex, futex_word(&ready_), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

bool RunChannel::send(RunRequest request) {
  WakeAfterUnlock wake{this};
  std::lock_guard lock(mu_);
  if (receivers_ == 0) return false;
  queue_.push(request);
  wake.wanted = claim_looker();
  return true;
}

bool RunChannel::send_all(std::vector<RunRequest>* requests) {
  WakeAfterUnlock wake{this};
  std::lock_guard lock(mu_);
  if (receivers_ != 0) {
    for (RunRequest& request : *requests) queue_.push(request);
    wake.wanted = claim_looker();
  }
  requests->clear();
  return receivers_ != 0;
}

void RunChannel::wait_while_empty(std::unique_lock<FastMutex>& lock) {
  while (queue_.empty() && !closed_) {
    const uint32_t seen = ready_.load(std::memory_order_relaxed);
    ++waiting_;
    lock.unlock();
    // Returns at once when the word moved on since it was read (EAGAIN), and may return
    // spuriously (EINTR): the queue is tested again under the mutex either way.
    syscall(SYS_futex, futex_word(&ready_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    lock.lock();
    --waiting_;
    // Woken for requests that another receiver took meanwhile: this look is over.
    if (queue_.empty()) looked();
  }
}

std::optional<RunRequest> RunChannel::receive() {
  WakeAfterUnlock wake{this};
  std::unique_lock lock(mu_);
  wait_while_empty(lock);
  looked();
  RunRequest request;
  if (!take(&request, &wake)) return std::nullopt;
  return request;
}

bool RunChannel::wait_for_request() {
  std::unique_lock lock(mu_);
  wait_while_empty(lock);
  return !queue_.empty();
}

bool RunChannel::receive_looked(RunRequest* out) {
  WakeAfterUnlock wake{this};
  std::lock_guard lock(mu_);
  looked();
  return take(out, &wake);
}

std::optional<RunRequest> RunChannel::try_receive() {
  RunRequest request;
  if (!try_receive(&request)) return std::nullopt;
  return request;
}

void RunChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_receivers(SIZE_MAX);
}

void RunChannel::add_receiver() {
  std::lock_guard lock(mu_);
  ++receivers_;
}

void RunChannel::remove_receiver() {
  std::lock_guard lock(mu_);
  --receivers_;
}

}  // namespace vexmora
