// The run channel between a loop and its workers, from several threads at once: every
// request sent is received exactly once (whether taken by a blocking receive or after a
// wait), closing ends blocked receivers and waiters, and a channel with no receiver left
// refuses requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
    receivers.emplace_back([&, polls = i == 0, waits = i == 1] {
      std::vector<uint64_t> mine;
      for (;;) {
        // One receiver waits for a request and then takes what it finds, maybe nothing, as a
        // worker does once it holds the interpreter lock.
        if (waits) {
          if (!channel.wait_for_request()) break;
          RunRequest request;
          if (!channel.receive_looked(&request)) continue;
          mine.push_back(request.run_id);
          while (channel.try_receive(&request)) mine.push_back(request.run_id);
          continue;
        }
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
    receivers.emplace_back([&, waits = i % 2 == 0] {
      if (waits) {
        RunRequest request;
        while (channel.wait_for_request()) {
          if (!channel.receive_looked(&request)) continue;
          ++got;
          while (channel.try_receive(&request)) ++got;
        }
      } else {
        while (channel.receive()) ++got;
      }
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

// One idle receiver is woken at a time, but a request never waits for a busy one while
// another sleeps: here whoever takes request 0 holds on to it until request 1 has been taken
// (as a job that blocks on I/O holds its worker), so request 1 must go to a second receiver,
// woken by the first when it left request 1 behind.
TEST(ChannelConcurrency, ARequestLeftBehindWakesAnotherReceiver) {
  RunChannel channel;
  constexpr int kReceivers = 3;
  for (int i = 0; i < kReceivers; ++i) channel.add_receiver();
  std::mutex mu;
  std::condition_variable cv;
  bool second_taken = false;
  std::atomic<bool> held_on{false};
  std::vector<std::thread> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.emplace_back([&] {
      RunRequest request;
      while (channel.wait_for_request()) {
        if (!channel.receive_looked(&request)) continue;
        if (request.run_id == 1) {
          std::lock_guard lock(mu);
          second_taken = true;
          cv.notify_all();
          continue;
        }
        // Request 0: no try_receive here, as a worker inside a long job takes nothing.
        std::unique_lock lock(mu);
        held_on = cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_taken; });
      }
    });
  }
  // Sleeping receivers first, so that the wake-ups are what is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<RunRequest> both{RunRequest{JobId{}, 0}, RunRequest{JobId{}, 1}};
  ASSERT_TRUE(channel.send_all(&both));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_taken; }));
  }
  channel.close();
  for (std::thread& t : receivers) t.join();
  EXPECT_TRUE(held_on.load());
}

}  // namespace
}  // namespace vexmora
