#include "allow_cache.hpp"

namespace serving {

namespace {

// Joined as they are: neither part is escaped.
std::string cacheKey(std::string_view token, std::string_view app) {
  std::string key;
  key.reserve(token.size() + 1 + app.size());
  key.append(token);
  key.push_back('/');
  key.append(app);
  return key;
}

std::unique_ptr<AllowCache> authCache;

}  // namespace

AllowCache::AllowCache(NowFn now) : cache_(kCapacity, kLifetime, std::move(now)) {}

void AllowCache::save(std::string_view token, std::string_view app, std::int64_t accountID) {
  const auto now = cache_.now();
  cache_.set(cacheKey(token, app),
             std::make_shared<const accessEntry>(accessEntry{accountID, now + kLifetime}), now);
}

std::pair<bool, std::int64_t> AllowCache::get(std::string_view token, std::string_view app) {
  const auto now = cache_.now();
  // Looked up on every request: the key is built in this thread's buffer,
  // unless it is long enough that the buffer should not keep its size.
  thread_local std::string buffer;
  std::string own;
  std::string& key = token.size() + app.size() < 1024 ? buffer : own;
  key.clear();
  key.append(token).append(1, '/').append(app);
  auto found = cache_.get(key, now);
  if (!found) return {false, 0};
  const auto& entry = **found;
  // The entry's own expiry is the one that counts, should it ever fall before
  // the cache's lifetime for it.
  if (entry.expiry < now) {
    cache_.remove(key);
    return {false, 0};
  }
  return {true, entry.accountID};
}

void buildAuthCache() {
  authCache = std::make_unique<AllowCache>();
}

void buildAuthCache(AllowCache::NowFn now) {
  authCache = std::make_unique<AllowCache>(std::move(now));
}

void dropAuthCache() {
  authCache.reset();
}

void cacheSaveAllow(std::string_view token, std::string_view app, std::int64_t accountID) {
  if (!authCache) return;
  authCache->save(token, app, accountID);
}

std::pair<bool, std::int64_t> cacheGetAllow(std::string_view token, std::string_view app) {
  if (!authCache) return {false, 0};
  return authCache->get(token, app);
}

std::size_t cacheEntries() {
  return authCache ? authCache->size() : 0;
}

}  // namespace serving
