/*
 * Remembers the account last confirmed for a token and app, so it can be recalled within a grace
 * period. A map finds entries by key, while a list keeps the same keys in order of their latest
 * confirm call; one mutex guards both, and they change together.
 */
#include "outage_store.hpp"

#include <memory>

#include "allow_cache.hpp"

namespace serving {

OutageStore::OutageStore(std::chrono::nanoseconds grace, std::size_t capacity)
    : grace_(grace), capacity_(capacity) {}

std::string OutageStore::key(std::string_view token, std::string_view app) {
  // A check never gets this far with a NUL in either part.
  std::string k;
  k.reserve(token.size() + 1 + app.size());
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  k.append(token).push_back('\0');
  k.append(app);
  return k;
}

void OutageStore::confirm(std::string_view token, std::string_view app, std::int64_t accountID,
                          Clock::time_point now) {
  std::string k = key(token, app);
  std::lock_guard lk(mu_);
  auto it = entries_.find(k);
  if (it != entries_.end()) {
    it->second.accountID = accountID;
    it->second.confirmed = now;
    // Splicing relinks the list node, so the iterator stored in the entry stays valid.
    byAge_.splice(byAge_.end(), byAge_, it->second.age);
    return;
  }
  if (entries_.size() >= capacity_ && !byAge_.empty()) {
    entries_.erase(byAge_.front());
    byAge_.pop_front();
  }
  // The list takes its copy before k is moved into the map.
  byAge_.push_back(k);
  entries_.emplace(std::move(k), Entry{accountID, now, std::prev(byAge_.end())});
}

void OutageStore::forget(std::string_view token, std::string_view app) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key(token, app));
  if (it == entries_.end()) return;
  byAge_.erase(it->second.age);
  entries_.erase(it);
}

std::optional<std::int64_t> OutageStore::recall(std::string_view token, std::string_view app,
                                                Clock::time_point now) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key(token, app));
  // An entry exactly grace_ old still counts; an expired one stays stored until confirmed again,
  // forgotten or evicted.
  if (it == entries_.end() || now - it->second.confirmed > grace_) return std::nullopt;
  return it->second.accountID;
}

std::size_t OutageStore::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

namespace {
std::unique_ptr<OutageStore> store;
}  // namespace

// Destroys the current store, so pointers from outageStore() dangle afterwards; a zero or negative
// grace leaves it returning null.
void setOutageGrace(std::chrono::nanoseconds grace) {
  store.reset();
  if (grace > std::chrono::nanoseconds::zero()) {
    store = std::make_unique<OutageStore>(grace, AllowCache::kCapacity);
  }
}

OutageStore* outageStore() {
  return store.get();
}

}  // namespace serving
