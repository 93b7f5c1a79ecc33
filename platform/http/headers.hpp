#pragma once
// A flat header set: every name and value lives in one byte buffer, fields are
// offsets into it. Clearing keeps the capacity, so a set reused for every
// request of a connection allocates nothing once warm. Names compare without
// regard to ASCII case; order and duplicates are kept as received.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

namespace detail {
// Compares `n` bytes without regard to ASCII case.
bool iequalBytes(const char* a, const char* b, std::size_t n);
}  // namespace detail

// Whether two names are equal without regard to ASCII case. Inline so that
// the common cases, names of different lengths or first bytes that differ
// in more than case, cost a comparison or two.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ((a[0] ^ b[0]) & ~0x20) == 0 && detail::iequalBytes(a.data(), b.data(), a.size());
}

class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Headers() = default;
  Headers(const Headers& other) { assign(other); }
  Headers& operator=(const Headers& other) {
    if (this != &other) assign(other);
    return *this;
  }
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;
  ~Headers() { release(); }

  // Empties the set and hands its storage to a per-thread spare list, where
  // the next set that starts filling on this thread picks it up: sets made
  // per request then allocate nothing once warm, and a set that waits
  // empty (an idle connection's) holds no storage.
  void release();

  void clear() {
    bytes_.clear();
    entries_.clear();
    live_ = 0;
  }

  void add(std::string_view name, std::string_view value);
  // add() for a field a parser has checked (its name a token, its value
  // field text), from the parser's input, which cannot lie in this set's own
  // storage: no check for that, one growth of the byte buffer, and the field
  // is not checked again before it is sent on (forEachUnchecked).
  void addParsed(std::string_view name, std::string_view value) {
    if (entries_.capacity() == 0) takeSpare();
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.reserve(at + name.size() + value.size());
    bytes_.append(name.data(), name.size()).append(value.data(), value.size());
    entries_.push_back(Entry{at, static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(at + name.size()),
                             static_cast<std::uint32_t>(value.size()), false, true});
    ++live_;
  }
  // Replaces every value under `name` by one value.
  void set(std::string_view name, std::string_view value);
  // Removes every value under `name`; returns how many were removed.
  std::size_t remove(std::string_view name);
  // Removes, in one pass in order, every field `pred(field)` holds for;
  // returns how many were removed.
  template <class F>
  std::size_t removeIf(F&& pred) {
    std::size_t n = 0;
    for (auto& e : entries_) {
      if (!e.dead && pred(Field{view(e.nameOff, e.nameLen), view(e.valOff, e.valLen)})) {
        e.dead = true;
        ++n;
      }
    }
    live_ -= n;
    return n;
  }
  // Exchanges contents and storage with another set.
  void swap(Headers& other) noexcept {
    bytes_.swap(other.bytes_);
    entries_.swap(other.entries_);
    std::swap(live_, other.live_);
  }

  bool has(std::string_view name) const;
  // The first value under `name`, or the empty text.
  std::string_view get(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  template <class F>
  void forEach(F&& f) const {
    for (const auto& e : entries_) {
      if (!e.dead) f(Field{view(e.nameOff, e.nameLen), view(e.valOff, e.valLen)});
    }
  }
  // forEach() over the fields that did not come from addParsed().
  template <class F>
  void forEachUnchecked(F&& f) const {
    for (const auto& e : entries_) {
      if (!e.dead && !e.parsed) f(Field{view(e.nameOff, e.nameLen), view(e.valOff, e.valLen)});
    }
  }
  template <class F>
  void forEachValue(std::string_view name, F&& f) const {
    for (const auto& e : entries_) {
      if (!e.dead && iequals(view(e.nameOff, e.nameLen), name)) f(view(e.valOff, e.valLen));
    }
  }

  // Copies another set into this one, reusing this one's storage.
  void assign(const Headers& other) {
    if (entries_.capacity() == 0 && !other.entries_.empty()) takeSpare();
    bytes_.assign(other.bytes_);
    entries_.assign(other.entries_.begin(), other.entries_.end());
    live_ = other.live_;
  }

 private:
  struct Entry {
    std::uint32_t nameOff, nameLen, valOff, valLen;
    bool dead;
    bool parsed;  // added by addParsed()
  };
  struct Spare;
  // Takes storage from this thread's spare list, if it has any.
  void takeSpare();

  std::string_view view(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(bytes_.data() + off, len);
  }

  std::string bytes_;
  std::vector<Entry> entries_;
  std::size_t live_ = 0;
};

// Splits a comma-separated header value into trimmed, non-empty tokens.
template <class F>
void forEachToken(std::string_view value, F&& f) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view tok = value.substr(0, comma);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
    if (!tok.empty()) f(tok);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace platform::http
