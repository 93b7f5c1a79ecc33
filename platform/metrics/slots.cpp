/*
 * Keeps the table of per-thread counter blocks behind add and the sums. A thread's first add calls
 * attachBlock, which takes a block from the free list or makes a zeroed one, and caches it in
 * ownBlock for later adds. When the thread ends, Owner puts the block back on the list with its
 * counts. The mutex guards both lists, while the slots are atomics that add updates without it.
 */
#include "platform/metrics/slots.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace platform::metrics {

namespace {

// Aligned so that no two threads' slots share a cache line.
struct alignas(64) Block {
  std::atomic<std::uint64_t> slots[kSlots];
};

struct Table {
  std::mutex mu;
  std::vector<std::unique_ptr<Block>> blocks;  // never shrinks
  // Blocks without a running thread; the pointers stay valid because blocks owns the memory.
  std::vector<std::atomic<std::uint64_t>*> free;
  std::atomic<std::size_t> reserved{0};
};

Table& table() {
  static Table* t = new Table;  // outlives every thread that counts
  return *t;
}

// Gives the block back when its thread ends, values and all.
struct Owner {
  std::atomic<std::uint64_t>* block = nullptr;
  ~Owner() {
    if (block == nullptr) return;
    detail::ownBlock = nullptr;
    Table& t = table();
    std::lock_guard lk(t.mu);
    t.free.push_back(block);
  }
};
thread_local Owner owner;

}  // namespace

namespace detail {

std::atomic<std::uint64_t>* attachBlock() {
  Table& t = table();
  std::atomic<std::uint64_t>* b;
  {
    std::lock_guard lk(t.mu);
    if (!t.free.empty()) {
      b = t.free.back();
      t.free.pop_back();
    } else {
      auto fresh = std::make_unique<Block>();
      for (auto& s : fresh->slots) s.store(0, std::memory_order_relaxed);
      b = fresh->slots;
      t.blocks.push_back(std::move(fresh));
    }
  }
  // Using owner here is what makes its destructor run when this thread ends, which returns the
  // block.
  owner.block = b;
  ownBlock = b;
  return b;
}

}  // namespace detail

std::size_t reserve(std::size_t n) {
  Table& t = table();
  std::size_t first = t.reserved.fetch_add(n);
  if (first + n > kSlots) throw std::length_error("metrics: out of counter slots");
  return first;
}

std::uint64_t sum(std::size_t slot) {
  std::uint64_t v = 0;
  sumRange(slot, 1, &v);
  return v;
}

void sumRange(std::size_t first, std::size_t n, std::uint64_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 0;
  Table& t = table();
  // Keeps blocks from growing during the walk; other threads go on counting, so the sums are not
  // from one instant.
  std::lock_guard lk(t.mu);
  for (const auto& b : t.blocks) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] += b->slots[first + i].load(std::memory_order_relaxed);
  }
}

}  // namespace platform::metrics
