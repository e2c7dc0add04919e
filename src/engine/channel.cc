#include "channel.h"

namespace vexmora {

bool RunChannel::send(RunRequest request) {
  {
    std::lock_guard lock(mu_);
    if (receivers_ == 0) return false;
    queue_.push_back(std::move(request));
  }
  ready_.notify_one();
  return true;
}

std::optional<RunRequest> RunChannel::receive() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  RunRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

std::optional<RunRequest> RunChannel::try_receive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  RunRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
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
