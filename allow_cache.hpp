#pragma once
// Remembers, for a short while, which account a (token, application) pair was
// allowed as, so that repeated requests skip the accounts database.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/arc_cache.hpp"

namespace serving {

// Made anew for every store and never changed afterwards, so readers may share
// it without the cache's lock; they copy the account id out.
struct accessEntry {
  std::int64_t accountID;
  std::chrono::steady_clock::time_point expiry;
};

class AllowCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = platform::ArcCache<std::string, std::shared_ptr<const accessEntry>>::NowFn;

  static constexpr std::size_t kCapacity = 10000;
  static constexpr Clock::duration kLifetime = std::chrono::seconds(120);

  // An empty now reads the monotonic clock.
  explicit AllowCache(NowFn now = {});

  // Replaces any earlier entry for the pair and starts a fresh lifetime.
  void save(std::string_view token, std::string_view app, std::int64_t accountID);

  // (true, account) while the pair's entry is within its lifetime (its expiry
  // instant included); (false, 0) otherwise. A lookup never extends an entry.
  std::pair<bool, std::int64_t> get(std::string_view token, std::string_view app);

  std::size_t size() const { return cache_.size(); }

 private:
  platform::ArcCache<std::string, std::shared_ptr<const accessEntry>> cache_;
};

// The process-wide cache is absent until built; while absent, stores are
// ignored and lookups miss. Build it during start-up, before requests are
// served: building is not synchronised with the two calls below.
void buildAuthCache();
// As above with an injected clock; tests use this.
void buildAuthCache(AllowCache::NowFn now);
// Back to absent; tests use this.
void dropAuthCache();

void cacheSaveAllow(std::string_view token, std::string_view app, std::int64_t accountID);
std::pair<bool, std::int64_t> cacheGetAllow(std::string_view token, std::string_view app);

// Entries the process-wide cache holds now (0 while it is absent).
std::size_t cacheEntries();

}  // namespace serving
