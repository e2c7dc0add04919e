/*
 * Checks the retry backoff: backoff_base doubles the retry_backoff step per attempt up to a
 * thirty-second cap, and backoff_delay draws a wait from that base. The tests pin the base on
 * exact cases, keep every drawn delay at or above half the base and below the base, and check that
 * the draw depends only on its inputs.
 */
#include "backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "clock.h"
#include "test_time.h"

namespace vexmora {
namespace {

// Expected base for one attempt: retry_backoff times 2^(attempt − 1), capped; for attempt 6 and
// 0.5 s that is 0.5 s × 32 = 16 s.
struct BaseCase {
  uint32_t attempt;
  Duration retry_backoff;
  Duration base;
};

// The {33, 1 ns} row works out as 1 ns × (2^32 − 1) = 4 294 967 295 ns, written as 4 s and 294 967
// 295 ns.
constexpr BaseCase kBaseCases[] = {
    {1, {0, 500'000'000}, {0, 500'000'000}},
    {2, {0, 500'000'000}, {1, 0}},
    {6, {0, 500'000'000}, {16, 0}},
    {7, {0, 500'000'000}, {30, 0}},  // 32 s, capped
    {3, {1, 250'000'000}, {5, 0}},
    {1, {45, 0}, {30, 0}},
    {40, {1, 0}, {30, 0}},
    // The multiplier stops at 2^32 - 1, not 2^32.
    {33, {0, 1}, {4, 294'967'295}},
    {UINT32_MAX, {0, 1}, {4, 294'967'295}},
    {2, {UINT64_MAX, 999'999'999}, {30, 0}},
    {5, {0, 0}, {0, 0}},
};

TEST(Backoff, BaseDoublesPerAttemptAndCapsAtThirtySeconds) {
  for (const BaseCase& c : kBaseCases) {
    SCOPED_TRACE(::testing::Message() << "attempt " << c.attempt);
    EXPECT_EQ(backoff_base(c.attempt, c.retry_backoff), c.base);
  }
}

TEST(Backoff, DelayIsJitteredWithinHalfToFullBase) {
  const Duration retry_backoff{0, 300'000'000};
  std::set<unsigned __int128> distinct;
  // At attempt 10 the base is 0.3 s × 512 = 153.6 s, capped to 30 s, so the draws counted in
  // distinct fall between 15 s and 30 s.
  for (uint32_t k = 1; k <= 10; ++k) {
    const unsigned __int128 d = to_nanos(backoff_base(k, retry_backoff));
    for (uint64_t run_id = 0; run_id < 200; ++run_id) {
      const WallTime wall{1'700'000'000 + static_cast<int64_t>(run_id % 7), 123'456'789};
      const unsigned __int128 delay = to_nanos(backoff_delay(k, run_id, retry_backoff, wall));
      EXPECT_GE(delay, d / 2) << "attempt " << k << ", run " << run_id;
      EXPECT_LT(delay, d) << "attempt " << k << ", run " << run_id;
      if (k == 10) distinct.insert(delay);
    }
  }
  // Different runs draw different waits (200 draws from a 15 s range).
  EXPECT_GT(distinct.size(), 190u);
}

TEST(Backoff, ZeroBackoffNeverWaits) {
  for (uint32_t k : {1u, 2u, 31u, 1000u}) {
    EXPECT_TRUE(backoff_delay(k, 42, Duration{}, WallTime{1'700'000'000, 5}).is_zero());
  }
}

TEST(Backoff, DelayIsAFunctionOfItsInputs) {
  const WallTime wall{1'700'000'123, 456};
  const Duration retry_backoff{2, 0};
  EXPECT_EQ(backoff_delay(3, 99, retry_backoff, wall), backoff_delay(3, 99, retry_backoff, wall));
  // A wall clock before 1970 is a valid input too.
  const WallTime early{-5, 0};
  EXPECT_EQ(backoff_delay(3, 99, retry_backoff, early), backoff_delay(3, 99, retry_backoff, early));
  EXPECT_NE(backoff_delay(3, 99, retry_backoff, wall), backoff_delay(3, 100, retry_backoff, wall));
}

}  // namespace
}  // namespace vexmora
