/*
 * Checks that a saved token and app pair yields its account until it expires, is replaced or is
 * evicted. Most cases go through the free functions, which share one process-wide cache that has
 * to be built before it stores anything and is dropped after each test. The capacity and threading
 * cases use AllowCache objects of their own. A lookup returns a found flag with the account, and a
 * miss is (false, 0).
 */
#include "allow_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using serving::AllowCache;
using serving::cacheGetAllow;
using serving::cacheSaveAllow;
using Found = std::pair<bool, std::int64_t>;

// The process-wide cache, built on a clock the test moves by hand.
class AuthCache : public ::testing::Test {
 protected:
  // The clock handed over captures this fixture and reads now_, so TearDown must drop the cache
  // before the fixture is destroyed.
  void SetUp() override {
    serving::buildAuthCache([this] { return now_.load(); });
  }
  void TearDown() override { serving::dropAuthCache(); }
  void advance(std::chrono::steady_clock::duration d) { now_ = now_.load() + d; }

  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} +
                                                          1h};
};

TEST_F(AuthCache, SavedPairFoundWithItsAccount) {
  cacheSaveAllow("tok", "grafana", 42);
  cacheSaveAllow("tok", "cli", 7);
  EXPECT_EQ(cacheGetAllow("tok", "grafana"), Found(true, 42));
  EXPECT_EQ(cacheGetAllow("tok", "cli"), Found(true, 7));
  EXPECT_EQ(cacheGetAllow("tok", "other"), Found(false, 0));
  EXPECT_EQ(cacheGetAllow("tok2", "grafana"), Found(false, 0));
}

// The limit is inclusive: an entry aged exactly 120 s is found, and one nanosecond more makes it a
// miss.
TEST_F(AuthCache, EntryLivesExactly120Seconds) {
  cacheSaveAllow("tok", "app", 42);
  advance(120s);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(true, 42));
  // The lookup above did not extend the entry.
  advance(1ns);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(false, 0));
}

TEST_F(AuthCache, SavingAgainReplacesAccountAndRestartsLifetime) {
  cacheSaveAllow("tok", "app", 42);
  advance(100s);
  cacheSaveAllow("tok", "app", 43);
  // The entry is now 100 s old counted from the second save, but 200 s from the first, so a hit
  // proves the lifetime restarted. It reaches 120 s after the next advance.
  advance(100s);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(true, 43));
  advance(20s);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(true, 43));
  advance(1ns);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(false, 0));
}

TEST(AuthCacheAbsent, StoresIgnoredAndLookupsMissUntilBuilt) {
  // Dropping first makes the starting state independent of earlier tests. The pair saved while no
  // cache exists must not turn up once one is built.
  serving::dropAuthCache();
  cacheSaveAllow("tok", "app", 42);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(false, 0));
  serving::buildAuthCache();
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(false, 0));
  cacheSaveAllow("tok", "app", 42);
  EXPECT_EQ(cacheGetAllow("tok", "app"), Found(true, 42));
  serving::dropAuthCache();
}

TEST(AllowCache, HoldsAtMostItsCapacity) {
  AllowCache cache;
  for (int i = 0; i < 20000; ++i) cache.save("tok" + std::to_string(i), "app", i + 1);
  EXPECT_EQ(cache.size(), AllowCache::kCapacity);
  EXPECT_EQ(cache.get("tok19999", "app"), Found(true, 20000));
  EXPECT_EQ(cache.get("tok0", "app"), Found(false, 0));
}

TEST(AllowCache, ConcurrentStoresAndLookupsSeeOnlyStoredAccounts) {
  AllowCache cache;
  constexpr int kThreads = 4;
  constexpr int kPairs = 64;
  // Dividing an account by 1000 gives back its pair, as the round adds at most 2. Thread 1 in
  // round 5 picks pair 36 and saves 36002.
  auto accountOf = [](int pair, int round) { return std::int64_t{pair} * 1000 + round % 3; };
  std::atomic<int> wrong{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        const int pair = (round * 7 + t) % kPairs;
        const std::string token = "tok" + std::to_string(pair);
        if (round % 4 == t % 4) cache.save(token, "app", accountOf(pair, round));
        auto [ok, account] = cache.get(token, "app");
        if (ok) {
          ++found;
          if (account / 1000 != pair) ++wrong;
        }
      }
    });
  }
  // The threads use locals by reference, so they must finish before the counters are read and the
  // cache goes away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);
}

}  // namespace
