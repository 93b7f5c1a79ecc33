#pragma once
// Counters that the request path can bump without sharing a cache line
// between threads: every thread that counts gets a block of slots of its
// own, written by it alone (a plain load and store, no locked instruction);
// a reader adds one slot up over every block. Blocks outlive their threads
// (a later thread takes one over), so sums never go back.
//
// Slots are handed out at start, before anything counts; a block holds
// kSlots of them.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform::metrics {

inline constexpr std::size_t kSlots = 4096;

namespace detail {
inline thread_local std::atomic<std::uint64_t>* ownBlock = nullptr;
std::atomic<std::uint64_t>* attachBlock();
}  // namespace detail

// This thread's block.
inline std::atomic<std::uint64_t>* block() {
  auto* b = detail::ownBlock;
  return b != nullptr ? b : detail::attachBlock();
}

inline void add(std::size_t slot, std::uint64_t n = 1) {
  auto& s = block()[slot];
  s.store(s.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// `n` consecutive slots, zero everywhere; throws std::length_error when the
// table is full (a programming error found at start).
std::size_t reserve(std::size_t n);

// The slot added up over every block.
std::uint64_t sum(std::size_t slot);

// The slots [first, first + n) added up over every block, into `out`.
void sumRange(std::size_t first, std::size_t n, std::uint64_t* out);

}  // namespace platform::metrics
