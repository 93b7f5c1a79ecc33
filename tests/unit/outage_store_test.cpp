// The pairs kept for a database outage, on time points the test picks: how
// long a confirmation vouches for a pair, what takes it back, and which pair
// makes room when the store is full.
#include "outage_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "allow_cache.hpp"

namespace {

using namespace std::chrono_literals;
using serving::OutageStore;

const OutageStore::Clock::time_point t0 = OutageStore::Clock::time_point{} + 1h;

TEST(OutageStore, AConfirmationVouchesForExactlyTheGracePeriod) {
  OutageStore s(10min, 100);
  s.confirm("tok", "app", 42, t0);
  const struct {
    const char* name;
    OutageStore::Clock::duration after;
    std::optional<std::int64_t> account;
  } cases[] = {
      {"at once", 0s, 42},
      {"past the allow cache's lifetime", 121s, 42},
      {"at the end of the grace period", 10min, 42},
      {"just past it", 10min + 1ns, std::nullopt},
      {"long past it", 2h, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.recall("tok", "app", t0 + c.after), c.account);
  }
  // (Recalling is no confirmation: the cases above would run on from a recall
  // otherwise.) Only the pair itself is vouched for.
  EXPECT_EQ(s.recall("tok", "other", t0), std::nullopt);
  EXPECT_EQ(s.recall("other", "app", t0), std::nullopt);
}

TEST(OutageStore, ConfirmingAgainRefreshesTheTimeAndTheAccount) {
  OutageStore s(10min, 100);
  s.confirm("tok", "app", 42, t0);
  s.confirm("tok", "app", 43, t0 + 9min);
  EXPECT_EQ(s.recall("tok", "app", t0 + 19min), 43);
  EXPECT_EQ(s.recall("tok", "app", t0 + 19min + 1ns), std::nullopt);
  EXPECT_EQ(s.size(), 1u);
}

TEST(OutageStore, ForgettingTakesThePairBackUntilConfirmedAgain) {
  OutageStore s(10min, 100);
  s.confirm("tok", "app", 42, t0);
  s.confirm("tok", "kept", 42, t0);
  s.forget("tok", "app");
  s.forget("tok", "never-seen");  // nothing to do
  EXPECT_EQ(s.recall("tok", "app", t0 + 1s), std::nullopt);
  EXPECT_EQ(s.recall("tok", "kept", t0 + 1s), 42);
  EXPECT_EQ(s.size(), 1u);
  s.confirm("tok", "app", 44, t0 + 2s);
  EXPECT_EQ(s.recall("tok", "app", t0 + 2s), 44);
}

TEST(OutageStore, WhenFullThePairConfirmedLongestAgoMakesRoom) {
  OutageStore s(10min, 3);
  s.confirm("tok", "a", 1, t0);
  s.confirm("tok", "b", 2, t0 + 1s);
  s.confirm("tok", "c", 3, t0 + 2s);
  // "a" is confirmed again and "b" is recalled: only a confirmation counts.
  s.confirm("tok", "a", 1, t0 + 3s);
  EXPECT_EQ(s.recall("tok", "b", t0 + 3s), 2);
  s.confirm("tok", "d", 4, t0 + 4s);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.recall("tok", "b", t0 + 4s), std::nullopt);
  for (const char* app : {"a", "c", "d"}) {
    EXPECT_TRUE(s.recall("tok", app, t0 + 4s)) << app;
  }
  s.confirm("tok", "e", 5, t0 + 5s);
  EXPECT_EQ(s.recall("tok", "c", t0 + 5s), std::nullopt);
  EXPECT_TRUE(s.recall("tok", "a", t0 + 5s));
}

// A forgotten pair leaves no trace that later counts against the capacity
// or is evicted in place of a live pair.
TEST(OutageStore, ForgottenPairsFreeTheirRoom) {
  OutageStore s(10min, 2);
  s.confirm("tok", "a", 1, t0);
  s.confirm("tok", "b", 2, t0 + 1s);
  s.forget("tok", "a");
  s.confirm("tok", "c", 3, t0 + 2s);
  EXPECT_EQ(s.recall("tok", "b", t0 + 2s), 2);
  EXPECT_EQ(s.recall("tok", "c", t0 + 2s), 3);
  for (int i = 0; i < 5; ++i) {
    const std::string app = "more-" + std::to_string(i);
    s.confirm("tok", app, 10 + i, t0 + 3s + std::chrono::seconds(i));
    EXPECT_LE(s.size(), 2u) << app;
    EXPECT_EQ(s.recall("tok", app, t0 + 10s), 10 + i) << app;
  }
  EXPECT_EQ(s.size(), 2u);
}

TEST(OutageStore, PairsThatReadAlikeJoinedStayApart) {
  OutageStore s(10min, 100);
  const struct {
    const char* token;
    const char* app;
  } pairs[] = {
      {"a/b", "c"}, {"a", "b/c"}, {"ab", "c"},  {"a", "bc"},  {"abc", ""},
      {"", "abc"},  {"a:b", "c"}, {"a", "b:c"}, {"a b", "c"}, {"a", "b c"},
  };
  std::int64_t account = 100;
  for (const auto& p : pairs) s.confirm(p.token, p.app, account++, t0);
  EXPECT_EQ(s.size(), std::size(pairs));
  account = 100;
  for (const auto& p : pairs) {
    EXPECT_EQ(s.recall(p.token, p.app, t0), account++)
        << "token \"" << p.token << "\", app \"" << p.app << "\"";
  }
  s.forget("a/b", "c");
  EXPECT_EQ(s.recall("a/b", "c", t0), std::nullopt);
  EXPECT_EQ(s.recall("a", "b/c", t0), 101);
}

TEST(OutageStore, TheProcessWideStoreExistsOnlyWithAPositiveGrace) {
  for (auto grace : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    serving::setOutageGrace(grace);
    EXPECT_EQ(serving::outageStore(), nullptr) << grace.count();
  }
  serving::setOutageGrace(10min);
  ASSERT_NE(serving::outageStore(), nullptr);
  EXPECT_EQ(serving::outageStore()->grace(), 10min);
  // As many pairs as the allow cache holds.
  auto* store = serving::outageStore();
  for (std::size_t i = 0; i <= serving::AllowCache::kCapacity; ++i) {
    store->confirm("tok", std::to_string(i), 1, t0);
  }
  EXPECT_EQ(store->size(), serving::AllowCache::kCapacity);
  serving::setOutageGrace(0s);
  EXPECT_EQ(serving::outageStore(), nullptr);
}

}  // namespace
