#pragma once
// The pairs the database allowed lately, kept for the time it cannot be
// reached: while it is down, a pair allowed within the grace period stays
// allowed. Off (absent) unless a grace period is set; consulted only after
// the database failed to answer a check.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serving {

class OutageStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds at most `capacity` pairs; when full, the one confirmed longest ago
  // makes room.
  OutageStore(std::chrono::nanoseconds grace, std::size_t capacity);

  // The database allowed the pair as `accountID` at `now`.
  void confirm(std::string_view token, std::string_view app, std::int64_t accountID,
               Clock::time_point now = Clock::now());
  // The database answered the pair with anything but an allow: it is no
  // longer vouched for.
  void forget(std::string_view token, std::string_view app);
  // The account, when the pair was confirmed within the grace period
  // before `now`.
  std::optional<std::int64_t> recall(std::string_view token, std::string_view app,
                                     Clock::time_point now = Clock::now()) const;

  std::chrono::nanoseconds grace() const { return grace_; }
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t accountID;
    Clock::time_point confirmed;
    std::list<std::string>::iterator age;  // its place in byAge_
  };
  static std::string key(std::string_view token, std::string_view app);

  const std::chrono::nanoseconds grace_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> byAge_;  // oldest confirmation first
};

// The process-wide store: built by setOutageGrace with a positive grace,
// absent otherwise (and then every call below does nothing).
void setOutageGrace(std::chrono::nanoseconds grace);
OutageStore* outageStore();

}  // namespace serving
