// The run channel between a loop and its workers, from several threads at once: every
// request sent is received exactly once, closing ends blocked receivers, and a channel with
// no receiver left refuses requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "channel.h"

namespace vexmora {
namespace {

TEST(ChannelConcurrency, EveryRequestIsReceivedExactlyOnce) {
  constexpr int kSenders = 2;
  constexpr int kReceivers = 3;
  constexpr uint64_t kPerSender = 20'000;
  RunChannel channel;
  for (int i = 0; i < kReceivers; ++i) channel.add_receiver();

  std::mutex received_mu;
  std::vector<uint64_t> received;
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&, polls = i == 0] {
      std::vector<uint64_t> mine;
      for (;;) {
        // One receiver also drains without blocking, as a worker does between runs.
        if (polls) {
          while (std::optional<RunRequest> more = channel.try_receive()) {
            mine.push_back(more->run_id);
          }
        }
        std::optional<RunRequest> request = channel.receive();
        if (!request) break;
        mine.push_back(request->run_id);
      }
      channel.remove_receiver();
      std::lock_guard lock(received_mu);
      received.insert(received.end(), mine.begin(), mine.end());
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint64_t i = 0; i < kPerSender; ++i) {
        EXPECT_TRUE(channel.send(RunRequest{JobId{}, static_cast<uint64_t>(s) * kPerSender + i}));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  channel.close();
  for (std::thread& t : receivers) t.join();

  ASSERT_EQ(received.size(), kSenders * kPerSender);
  std::sort(received.begin(), received.end());
  for (uint64_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i);
  // Every receiver has left: nothing would ever take a request.
  EXPECT_FALSE(channel.send(RunRequest{JobId{}, 0}));
}

TEST(ChannelConcurrency, CloseEndsBlockedReceiversAfterTheQueueIsDrained) {
  RunChannel channel;
  constexpr int kReceivers = 4;
  for (int i = 0; i < kReceivers; ++i) channel.add_receiver();
  std::atomic<int> got{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&] {
      while (channel.receive()) ++got;
      ++ended;
    });
  }
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(channel.send(RunRequest{JobId{}, i}));
  channel.close();
  for (std::thread& t : receivers) t.join();
  EXPECT_EQ(got.load(), 100);
  EXPECT_EQ(ended.load(), kReceivers);
  EXPECT_FALSE(channel.try_receive());
}

}  // namespace
}  // namespace vexmora
