#include "allow_cache.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace serving {

namespace {

constexpr auto kExpiry = std::chrono::seconds(120);

struct Entry {
  std::int64_t accountID;
  std::chrono::steady_clock::time_point expires;
};

std::mutex mu;
std::unordered_map<std::string, Entry> entries;

// Length-prefixed so that no two different pairs share a key.
std::string key(std::string_view token, std::string_view app) {
  std::string k = std::to_string(token.size());
  k += ':';
  k += token;
  k += app;
  return k;
}

}  // namespace

void buildAuthCache() {
  std::lock_guard lk(mu);
  entries.clear();
}

void cacheSaveAllow(std::string_view token, std::string_view app, std::int64_t accountID) {
  std::lock_guard lk(mu);
  entries[key(token, app)] = Entry{accountID, std::chrono::steady_clock::now() + kExpiry};
}

std::pair<bool, std::int64_t> cacheGetAllow(std::string_view token, std::string_view app) {
  std::lock_guard lk(mu);
  auto it = entries.find(key(token, app));
  if (it == entries.end()) return {false, 0};
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    entries.erase(it);
    return {false, 0};
  }
  return {true, it->second.accountID};
}

}  // namespace serving
