#pragma once
// A per-thread list of spare objects of one kind: what a request used is
// handed back when it ends and taken again by the next request on the same
// thread, so the hot path allocates nothing once warm and an idle
// connection holds none of it.
//
// The list lives as long as its thread. Whatever is handed back while the
// thread's objects are being destroyed (or later, e.g. by objects destroyed
// at exit) finds no list and is simply destroyed.
#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

template <class T, std::size_t Capacity>
class ThreadSpares {
 public:
  // Moves a spare into `out`; false when this thread has none.
  static bool take(T& out) {
    auto* l = list(true);
    if (l == nullptr || l->empty()) return false;
    out = std::move(l->back());
    l->pop_back();
    return true;
  }

  // Keeps `item` as a spare; false (and `item` untouched) when the list is
  // full or gone.
  static bool give(T& item) {
    auto* l = list(false);
    if (l == nullptr || l->size() >= Capacity) return false;
    l->push_back(std::move(item));
    return true;
  }

 private:
  // Null while the thread has no list (made on demand when `create`) and
  // once it has been destroyed.
  static std::vector<T>* list(bool create) {
    if (tls_ == nullptr && create && !gone_) {
      struct Owner {
        std::vector<T> items;
        Owner() { tls_ = &items; }
        ~Owner() {
          tls_ = nullptr;
          gone_ = true;
        }
      };
      thread_local Owner owner;
    }
    return tls_;
  }

  static inline thread_local std::vector<T>* tls_ = nullptr;
  static inline thread_local bool gone_ = false;
};

}  // namespace platform
