#pragma once
// A bounded key/value cache with adaptive replacement (ARC) and a fixed
// lifetime per entry.
//
// Live entries sit in T1 (used once since they came in) or T2 (used at least
// twice); B1 and B2 remember only the keys that recently fell out of T1 and T2.
// A store that hits one of those ghosts tells the cache which side it should
// have kept larger, and the target size p of T1 moves that way. This is what
// keeps a working set alive through a one-time scan of many new keys, where a
// plain LRU would lose it.
//
// Lifetime: an entry is live until its expiry instant inclusive. Lookups drop
// an entry found past its expiry; nothing sweeps in the background.
//
// One mutex guards everything: even a lookup reorders the lists.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform {

template <class K, class V, class Clock = std::chrono::steady_clock>
class ArcCache {
 public:
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;
  // Tests drive time through this; empty means Clock::now().
  using NowFn = std::function<TimePoint()>;

  // Sizes of the four lists and the adaptive target for T1.
  struct Shape {
    std::size_t t1 = 0;
    std::size_t t2 = 0;
    std::size_t b1 = 0;
    std::size_t b2 = 0;
    std::size_t p = 0;
  };

  // A capacity of 0 is taken as 1.
  ArcCache(std::size_t capacity, Duration lifetime, NowFn now = {})
      : capacity_(capacity < 1 ? 1 : capacity), lifetime_(lifetime), now_(std::move(now)) {
    // Live entries plus ghosts never exceed twice the capacity.
    map_.reserve(2 * capacity_);
  }

  ArcCache(const ArcCache&) = delete;
  ArcCache& operator=(const ArcCache&) = delete;

  TimePoint now() const { return now_ ? now_() : Clock::now(); }

  std::optional<V> get(const K& key) { return get(key, now()); }

  // As get(key), with the caller's reading of the clock (saves a second one
  // when the caller needs the time anyway).
  std::optional<V> get(const K& key, TimePoint now) {
    Lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    Entry& e = it->second;
    if (isGhost(e)) return std::nullopt;
    if (now > e.expiry) {
      unlink(e);
      map_.erase(it);
      return std::nullopt;
    }
    unlink(e);
    pushMru(t2_, e, List::T2);
    return e.value;
  }

  void set(const K& key, V value) { set(key, std::move(value), now()); }

  void set(const K& key, V value, TimePoint now) {
    Lock lock(mu_);
    const TimePoint expiry = now + lifetime_;
    auto it = map_.find(key);
    if (it != map_.end()) {
      Entry& e = it->second;
      switch (e.list) {
        case List::T1:
        case List::T2:
          // A refresh is not a use: the entry keeps its place.
          e.value = std::move(value);
          e.expiry = expiry;
          return;
        case List::B1: {
          // T1 was too small to keep this key: give T1 more room.
          const std::size_t delta = std::max<std::size_t>(b2_.size / b1_.size, 1);
          p_ = std::min(capacity_, p_ + delta);
          unlink(e);
          replace(false);
          revive(e, std::move(value), expiry);
          return;
        }
        case List::B2: {
          const std::size_t delta = std::max<std::size_t>(b1_.size / b2_.size, 1);
          p_ = p_ > delta ? p_ - delta : 0;
          unlink(e);
          replace(true);
          revive(e, std::move(value), expiry);
          return;
        }
      }
    }

    if (t1_.size + b1_.size == capacity_) {
      if (t1_.size < capacity_) {
        drop(*b1_.lru);
        replace(false);
      } else {
        drop(*t1_.lru);
      }
    } else {
      const std::size_t total = t1_.size + t2_.size + b1_.size + b2_.size;
      if (total >= capacity_) {
        if (total == 2 * capacity_) drop(*b2_.lru);
        replace(false);
      }
    }
    auto [pos, inserted] = map_.try_emplace(key);
    Entry& e = pos->second;
    e.key = &pos->first;
    e.value.emplace(std::move(value));
    e.expiry = expiry;
    pushMru(t1_, e, List::T1);
  }

  void remove(const K& key) {
    Lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || isGhost(it->second)) return;
    unlink(it->second);
    map_.erase(it);
  }

  // Live entries, including any past their lifetime not yet looked up.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return t1_.size + t2_.size;
  }

  Shape shape() const {
    std::lock_guard lock(mu_);
    return Shape{t1_.size, t2_.size, b1_.size, b2_.size, p_};
  }

  std::size_t capacity() const { return capacity_; }

 private:
  // The lock is held for well under a microsecond, far less than a sleep and
  // wake-up through the kernel costs; so a contended caller first retries for
  // a little while before it blocks.
  class Lock {
   public:
    explicit Lock(std::mutex& mu) : mu_(mu) {
      for (int i = 0; i < 32; ++i) {
        if (mu_.try_lock()) return;
        pause();
      }
      mu_.lock();
    }
    ~Lock() { mu_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::mutex& mu_;
  };

  enum class List : std::uint8_t { T1, T2, B1, B2 };

  // Entries live in the map's nodes, which never move; the lists thread
  // through them, so a move between lists allocates nothing.
  struct Entry {
    const K* key = nullptr;
    Entry* prev = nullptr;   // towards LRU
    Entry* next = nullptr;   // towards MRU
    std::optional<V> value;  // empty for ghosts
    TimePoint expiry{};
    List list = List::T1;
  };

  struct Chain {
    Entry* lru = nullptr;
    Entry* mru = nullptr;
    std::size_t size = 0;
  };

  static bool isGhost(const Entry& e) {
    return e.list == List::B1 || e.list == List::B2;
  }

  Chain& chainOf(List l) {
    switch (l) {
      case List::T1:
        return t1_;
      case List::T2:
        return t2_;
      case List::B1:
        return b1_;
      case List::B2:
        break;
    }
    return b2_;
  }

  void pushMru(Chain& c, Entry& e, List l) {
    e.list = l;
    e.next = nullptr;
    e.prev = c.mru;
    if (c.mru != nullptr) {
      c.mru->next = &e;
    } else {
      c.lru = &e;
    }
    c.mru = &e;
    ++c.size;
  }

  void unlink(Entry& e) {
    Chain& c = chainOf(e.list);
    if (e.prev != nullptr) {
      e.prev->next = e.next;
    } else {
      c.lru = e.next;
    }
    if (e.next != nullptr) {
      e.next->prev = e.prev;
    } else {
      c.mru = e.prev;
    }
    e.prev = e.next = nullptr;
    --c.size;
  }

  // Forget the entry altogether, live or ghost.
  void drop(Entry& e) {
    unlink(e);
    map_.erase(map_.find(*e.key));
  }

  void revive(Entry& e, V value, TimePoint expiry) {
    e.value.emplace(std::move(value));
    e.expiry = expiry;
    pushMru(t2_, e, List::T2);
  }

  // Make room for one live entry by turning the LRU of T1 or T2 into a ghost.
  // Only when the live lists are full: after removals and expiries there is
  // free room, and evicting then would lose a live entry for nothing.
  void replace(bool hitInB2) {
    if (t1_.size + t2_.size < capacity_) return;
    const bool fromT1 =
        t1_.size > 0 && (t1_.size > p_ || (hitInB2 && t1_.size == p_) || t2_.size == 0);
    Chain& from = fromT1 ? t1_ : t2_;
    Chain& to = fromT1 ? b1_ : b2_;
    Entry& victim = *from.lru;
    unlink(victim);
    victim.value.reset();
    pushMru(to, victim, fromT1 ? List::B1 : List::B2);
  }

  const std::size_t capacity_;
  const Duration lifetime_;
  const NowFn now_;

  mutable std::mutex mu_;
  std::unordered_map<K, Entry> map_;
  Chain t1_, t2_, b1_, b2_;
  std::size_t p_ = 0;
};

}  // namespace platform
