#include "platform/arc_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;
using Cache = platform::ArcCache<int, int>;
using TimePoint = Cache::TimePoint;

constexpr auto kLifetime = 10s;

struct ManualClock {
  TimePoint t{};
  Cache::NowFn fn() {
    return [this] { return t; };
  }
};

bool sameShape(const Cache::Shape& a, const Cache::Shape& b) {
  return a.t1 == b.t1 && a.t2 == b.t2 && a.b1 == b.b1 && a.b2 == b.b2 && a.p == b.p;
}

std::string describe(const Cache::Shape& s) {
  return "T1=" + std::to_string(s.t1) + " T2=" + std::to_string(s.t2) +
         " B1=" + std::to_string(s.b1) + " B2=" + std::to_string(s.b2) +
         " p=" + std::to_string(s.p);
}

TEST(ArcCache, BoundsHoldAndValuesStayRightUnderRandomWorkload) {
  constexpr std::size_t c = 16;
  ManualClock clock;
  Cache cache(c, kLifetime, clock.fn());
  // What a found key must hold: the value of its last store, unless removed since.
  std::map<int, int> stored;
  std::mt19937 rng(7);
  for (int step = 0; step < 50000; ++step) {
    const int key = static_cast<int>(rng() % (4 * c));
    const unsigned op = rng() % 100;
    if (op < 45) {
      auto got = cache.get(key);
      if (got) {
        ASSERT_TRUE(stored.count(key)) << "step " << step << " key " << key;
        ASSERT_EQ(*got, stored[key]) << "step " << step << " key " << key;
      }
    } else if (op < 90) {
      cache.set(key, step);
      stored[key] = step;
      ASSERT_EQ(cache.get(key), step) << "step " << step;
    } else if (op < 95) {
      cache.remove(key);
      stored.erase(key);
      ASSERT_FALSE(cache.get(key)) << "step " << step;
    } else {
      clock.t += std::chrono::milliseconds(rng() % 4000);
    }
    const auto s = cache.shape();
    ASSERT_LE(s.t1 + s.t2, c) << "step " << step << " " << describe(s);
    ASSERT_LE(s.t1 + s.b1, c) << "step " << step << " " << describe(s);
    ASSERT_LE(s.t1 + s.t2 + s.b1 + s.b2, 2 * c) << "step " << step << " " << describe(s);
    ASSERT_LE(s.p, c) << "step " << step;
    ASSERT_EQ(cache.size(), s.t1 + s.t2);
  }
}

TEST(ArcCache, OneTimeScanLeavesTwiceUsedWorkingSet) {
  ManualClock clock;
  Cache cache(100, kLifetime, clock.fn());
  for (int k = 0; k < 50; ++k) cache.set(k, k);
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(cache.get(k));
  for (int k = 1000; k < 2000; ++k) cache.set(k, k);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(cache.get(k), k) << "working-set key " << k;
  EXPECT_EQ(cache.size(), 100u);
}

TEST(ArcCache, GhostHitsMoveTarget) {
  // A script of operations on a cache of 4, with the shape after each step.
  enum Op { Set, Get };
  struct Step {
    Op op;
    int key;
    Cache::Shape want;
  } script[] = {
      // clang-format off
      // op  key  T1 T2 B1 B2  p
      {Set, 0, {1, 0, 0, 0, 0}},
      {Set, 1, {2, 0, 0, 0, 0}},
      {Get, 0, {1, 1, 0, 0, 0}},
      {Get, 1, {0, 2, 0, 0, 0}},
      {Set, 2, {1, 2, 0, 0, 0}},
      {Set, 3, {2, 2, 0, 0, 0}},
      {Set, 4, {2, 2, 1, 0, 0}},  // T1 above target: its LRU (2) becomes a ghost
      {Get, 2, {2, 2, 1, 0, 0}},  // looking up a ghost misses and adapts nothing
      {Set, 5, {2, 2, 2, 0, 0}},
      {Set, 2, {1, 3, 2, 0, 1}},  // B1 hit: p + 1
      {Set, 6, {2, 2, 2, 1, 1}},  // T1 at target: LRU of T2 (0) goes to B2
      {Get, 6, {1, 3, 2, 1, 1}},
      {Set, 7, {2, 2, 2, 2, 1}},
      {Get, 7, {1, 3, 2, 2, 1}},
      {Set, 3, {1, 3, 1, 3, 2}},  // B1 hit, |B2|/|B1| = 1: p + 1
      {Set, 4, {1, 3, 0, 4, 4}},  // B1 hit, |B2|/|B1| = 3: p + 3, held at capacity
      {Set, 5, {1, 3, 0, 4, 4}},  // storing a live key again changes nothing here
      {Set, 0, {1, 3, 0, 4, 3}},  // B2 hit: p - 1
      {Set, 1, {1, 3, 0, 4, 2}},
      {Set, 2, {0, 4, 1, 3, 1}},  // B2 hit leaving |T1| == p: T1 gives up its LRU
      {Set, 6, {0, 4, 1, 3, 0}},
      {Set, 7, {0, 4, 1, 3, 0}},  // p held at zero
      // clang-format on
  };
  ManualClock clock;
  Cache cache(4, kLifetime, clock.fn());
  for (std::size_t i = 0; i < std::size(script); ++i) {
    const auto& s = script[i];
    if (s.op == Set) {
      cache.set(s.key, s.key);
    } else {
      cache.get(s.key);
    }
    const auto got = cache.shape();
    ASSERT_TRUE(sameShape(got, s.want))
        << "step " << i << ": got " << describe(got) << ", want " << describe(s.want);
  }
}

TEST(ArcCache, EntryLiveUntilItsExpiryInstantThenGone) {
  ManualClock clock;
  Cache cache(4, kLifetime, clock.fn());
  cache.set(1, 11);
  clock.t += kLifetime;
  EXPECT_EQ(cache.get(1), 11);
  clock.t += TimePoint::duration(1);
  EXPECT_FALSE(cache.get(1));
  EXPECT_TRUE(sameShape(cache.shape(), {})) << describe(cache.shape());
  // Dropped outright, not kept as a ghost: storing it again is a first use.
  cache.set(1, 12);
  EXPECT_TRUE(sameShape(cache.shape(), {1, 0, 0, 0, 0})) << describe(cache.shape());
}

TEST(ArcCache, StoreOnLiveKeyRefreshesWithoutPromoting) {
  ManualClock clock;
  Cache cache(2, kLifetime, clock.fn());
  cache.set(1, 10);
  cache.set(2, 20);
  clock.t += kLifetime - 1s;
  cache.set(1, 11);
  EXPECT_TRUE(sameShape(cache.shape(), {2, 0, 0, 0, 0})) << describe(cache.shape());

  // The refresh restarted 1's lifetime but 2 has run out.
  clock.t += 2s;
  EXPECT_FALSE(cache.get(2));
  EXPECT_EQ(cache.get(1), 11);

  // Position kept: with 1 (LRU) and 3 in T1, storing 4 evicts 1.
  cache.remove(1);
  cache.set(1, 10);
  cache.set(3, 30);
  cache.set(1, 12);
  cache.set(4, 40);
  EXPECT_FALSE(cache.get(1));
  EXPECT_EQ(cache.get(3), 30);
}

TEST(ArcCache, RemoveDropsOnlyLiveEntries) {
  ManualClock clock;
  Cache cache(2, kLifetime, clock.fn());
  cache.remove(9);
  cache.set(1, 1);
  ASSERT_TRUE(cache.get(1));  // 1 in T2
  cache.set(2, 2);
  cache.set(3, 3);  // 2 becomes a B1 ghost
  ASSERT_TRUE(sameShape(cache.shape(), {1, 1, 1, 0, 0})) << describe(cache.shape());
  cache.remove(2);
  EXPECT_TRUE(sameShape(cache.shape(), {1, 1, 1, 0, 0})) << describe(cache.shape());
  cache.remove(1);
  EXPECT_FALSE(cache.get(1));
  EXPECT_TRUE(sameShape(cache.shape(), {1, 0, 1, 0, 0})) << describe(cache.shape());
  // Room was freed, so a ghost hit need not evict anything live.
  cache.set(2, 22);
  EXPECT_TRUE(sameShape(cache.shape(), {1, 1, 0, 0, 1})) << describe(cache.shape());
  EXPECT_EQ(cache.get(3), 3);
}

}  // namespace
