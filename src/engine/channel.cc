#include "channel.h"

#include <algorithm>

namespace vexmora {

bool RunChannel::send(RunRequest request) {
  {
    std::lock_guard lock(mu_);
    if (receivers_ == 0) return false;
    queue_.push(request);
  }
  ready_.notify_one();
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
  if (wake_all) {
    ready_.notify_all();
  } else {
    for (size_t i = 0; i < wake; ++i) ready_.notify_one();
  }
  return true;
}

std::optional<RunRequest> RunChannel::receive() {
  std::unique_lock lock(mu_);
  ++waiting_;
  ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
  --waiting_;
  if (queue_.empty()) return std::nullopt;
  return queue_.pop();
}

std::optional<RunRequest> RunChannel::try_receive() {
  RunRequest request;
  if (!try_receive(&request)) return std::nullopt;
  return request;
}

bool RunChannel::try_receive(RunRequest* out) {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  *out = queue_.pop();
  return true;
}

void RunChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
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
