#include "platform/http/headers.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/thread_spares.hpp"

namespace platform::http {

namespace {

constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace

namespace {

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The eight bytes of `w` with ASCII capitals made small, all at once: a byte
// below 0x80 that is at least 'A' and not above 'Z' gains 0x20.
std::uint64_t lower8(std::uint64_t w) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t low7 = w & ~kHigh;
  const std::uint64_t atLeastA = low7 + 0x3f3f3f3f3f3f3f3full;  // 0x80 - 'A'
  const std::uint64_t aboveZ = low7 + 0x2525252525252525ull;    // 0x80 - 'Z' - 1
  const std::uint64_t capital = atLeastA & ~aboveZ & ~w & kHigh;
  return w | (capital >> 2);
}

}  // namespace

bool detail::iequalBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    // Eight bytes a step; the last step overlaps the one before it.
    // Names are mostly written alike, so bytes equal as they stand are
    // taken without folding.
    auto same = [](std::uint64_t x, std::uint64_t y) { return x == y || lower8(x) == lower8(y); };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (!same(load8(a + i), load8(b + i))) return false;
    }
    return i == n || same(load8(a + n - 8), load8(b + n - 8));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kLower[static_cast<unsigned char>(a[i])] != kLower[static_cast<unsigned char>(b[i])])
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- spare storage

struct Headers::Spare {
  std::string bytes;
  std::vector<Entry> entries;
};

namespace {

// Enough for every set of the requests in flight on a loop at a time; beyond
// that, storage is freed. A set that grew past the size limits is not kept
// either: one odd request must not pin its size on the thread.
constexpr std::size_t kMaxSpares = 256;
constexpr std::size_t kMaxSpareBytes = 16 * 1024;
constexpr std::size_t kMaxSpareEntries = 128;

}  // namespace

void Headers::release() {
  bytes_.clear();
  entries_.clear();
  live_ = 0;
  if (entries_.capacity() == 0) return;
  if (bytes_.capacity() <= kMaxSpareBytes && entries_.capacity() <= kMaxSpareEntries) {
    Spare s{std::move(bytes_), std::move(entries_)};
    ThreadSpares<Spare, kMaxSpares>::give(s);
  }
  std::string().swap(bytes_);
  std::vector<Entry>().swap(entries_);
}

void Headers::takeSpare() {
  Spare s;
  if (!ThreadSpares<Spare, kMaxSpares>::take(s)) return;
  bytes_ = std::move(s.bytes);
  entries_ = std::move(s.entries);
}

// ---------------------------------------------------------------- fields

void Headers::add(std::string_view name, std::string_view value) {
  // Either view may point into our own buffer (copying one field onto
  // another); grow first and re-derive such a view afterwards.
  if (entries_.capacity() == 0) takeSpare();
  const char* base = bytes_.data();
  auto inside = [&](std::string_view v) {
    return !v.empty() && v.data() >= base && v.data() < base + bytes_.size();
  };
  const bool nameInside = inside(name), valueInside = inside(value);
  const std::size_t nameAt = nameInside ? name.data() - base : 0;
  const std::size_t valueAt = valueInside ? value.data() - base : 0;
  bytes_.reserve(bytes_.size() + name.size() + value.size());
  if (nameInside) name = std::string_view(bytes_.data() + nameAt, name.size());
  if (valueInside) value = std::string_view(bytes_.data() + valueAt, value.size());

  Entry e;
  e.nameOff = static_cast<std::uint32_t>(bytes_.size());
  e.nameLen = static_cast<std::uint32_t>(name.size());
  bytes_.append(name);
  e.valOff = static_cast<std::uint32_t>(bytes_.size());
  e.valLen = static_cast<std::uint32_t>(value.size());
  bytes_.append(value);
  e.dead = false;
  e.parsed = false;
  entries_.push_back(e);
  ++live_;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

std::size_t Headers::remove(std::string_view name) {
  std::size_t n = 0;
  for (auto& e : entries_) {
    if (!e.dead && iequals(view(e.nameOff, e.nameLen), name)) {
      e.dead = true;
      ++n;
    }
  }
  live_ -= n;
  return n;
}

bool Headers::has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (!e.dead && iequals(view(e.nameOff, e.nameLen), name)) return true;
  }
  return false;
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (!e.dead && iequals(view(e.nameOff, e.nameLen), name)) return view(e.valOff, e.valLen);
  }
  return {};
}

std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (!e.dead && iequals(view(e.nameOff, e.nameLen), name)) ++n;
  }
  return n;
}

}  // namespace platform::http
