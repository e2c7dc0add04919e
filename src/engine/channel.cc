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
  {
    std::lock_guard lock(mu_);
    if (receivers_ == 0) return false;
    queue_.push(request);
    if (waiting_ == 0) return true;
  }
  wake_receivers(1);
  return true;
}

bool RunChannel::send_all(std::vector<RunRequest>* requests) {
  size_t wake = 0;
  bool wake_all = false;
  {
    std::lock_guard lock(mu_);
    if (receivers_ == 0) {
      requests->clear();
      return false;
    }
    for (RunRequest& request : *requests) queue_.push(request);
    wake = std::min(requests->size(), waiting_);
    wake_all = wake > 1 && wake == waiting_;
  }
  requests->clear();
  // A worker woken for a request it does not find (another took it first) waits again.
  if (wake > 0) wake_receivers(wake_all ? SIZE_MAX : wake);
  return true;
}

std::optional<RunRequest> RunChannel::receive() {
  std::unique_lock lock(mu_);
  while (queue_.empty() && !closed_) {
    const uint32_t seen = ready_.load(std::memory_order_relaxed);
    ++waiting_;
    lock.unlock();
    // Returns at once when the word moved on since it was read (EAGAIN), and may return
    // spuriously (EINTR): the queue is tested again under the mutex either way.
    syscall(SYS_futex, futex_word(&ready_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    lock.lock();
    --waiting_;
  }
  if (queue_.empty()) return std::nullopt;
  return queue_.pop();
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
