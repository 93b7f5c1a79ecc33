#pragma once
// A counting semaphore for coroutines on any number of threads and
// io_contexts: acquire() waits (without blocking a thread) until one of the
// slots is free; waiters are served first come, first served, each resumed
// on its own executor.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t slots) : free_(slots) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<void> acquire() {
    {
      std::lock_guard lk(mu_);
      if (free_ > 0 && waiters_.empty()) {
        --free_;
        co_return;
      }
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // The initiation captures plain pointers only: this compiler destroys
    // the by-value initiation of an awaitable operation twice.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [self = this, e = &ex](auto handler) {
          std::unique_lock lk(self->mu_);
          if (self->free_ > 0 && self->waiters_.empty()) {
            // A slot came free between the look above and now.
            --self->free_;
            lk.unlock();
            boost::asio::post(*e, std::move(handler));
            return;
          }
          self->waiters_.push_back(Waiter{*e, std::move(handler)});
        },
        boost::asio::use_awaitable);
  }

  // Hands the slot to the longest waiter, or frees it.
  void release() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    boost::asio::post(w.ex, std::move(w.handler));
  }

  std::size_t waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

  std::size_t available() const {
    std::lock_guard lk(mu_);
    return free_;
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };

  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<Waiter> waiters_;
};

// Releases a slot when it goes out of scope.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(AsyncSemaphore& s) : s_(&s) {}
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
  ~SemaphoreSlot() { s_->release(); }

 private:
  AsyncSemaphore* s_;
};

}  // namespace platform
