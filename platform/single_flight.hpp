#pragma once
// Coalesces concurrent work on the same key: the first caller runs it, and
// every caller that asks for the same key while it runs waits for that
// result instead of running it again. Callers may sit on different threads
// and io_contexts; each is resumed on its own executor.
//
// A run frees its key on every way out, or every later caller of the key
// would wait for ever: with the result, with the exception the work threw
// (each waiter gets that same exception), or with operation_aborted when the
// first caller's coroutine is destroyed while the work is suspended. The next
// caller of the key then starts a new run.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

template <class Result>
class SingleFlight {
 public:
  // Runs `work` unless the same key is in flight, in which case the outcome
  // of the running one is awaited: its result, or its failure rethrown.
  boost::asio::awaitable<Result> run(std::string key,
                                     const std::function<boost::asio::awaitable<Result>()>& work) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lk(mu_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (!leader) {
      auto ex = co_await boost::asio::this_coro::executor;
      // The initiation captures plain pointers only: this compiler destroys
      // the by-value initiation of an awaitable operation twice.
      co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(std::exception_ptr, Result)>(
          [f = flight.get(), m = &mu_, e = &ex](auto handler) {
            std::unique_lock lk(*m);
            if (f->done) {
              // The leader finished between our look and this registration.
              std::exception_ptr failure = f->failure;
              Result r = f->result;
              lk.unlock();
              boost::asio::post(*e, [h = std::move(handler), failure, r]() mutable {
                std::move(h)(failure, std::move(r));
              });
              return;
            }
            f->waiters.push_back(Waiter{*e, std::move(handler)});
          },
          boost::asio::use_awaitable);
    }
    Landing landing(this, std::move(key), std::move(flight));
    Result result;
    try {
      result = co_await work();
    } catch (...) {
      landing.land(std::current_exception(), Result());
      throw;
    }
    landing.land(nullptr, result);
    co_return result;
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void(std::exception_ptr, Result)> handler;
  };
  struct Flight {
    std::vector<Waiter> waiters;
    bool done = false;
    std::exception_ptr failure;
    Result result{};
  };

  // Lives in the leader's frame and ends its flight exactly once. The
  // destructor covers the way out that runs none of our code: the frame
  // destroyed while the work is suspended (a cancelled or abandoned caller,
  // its io_context gone).
  class Landing {
   public:
    Landing(SingleFlight* owner, std::string key, std::shared_ptr<Flight> flight)
        : owner_(owner), key_(std::move(key)), flight_(std::move(flight)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() {
      if (!flight_) return;
      land(std::make_exception_ptr(boost::system::system_error(
               boost::asio::error::operation_aborted, "shared work abandoned")),
           Result());
    }

    void land(std::exception_ptr failure, const Result& result) {
      std::vector<Waiter> waiters;
      {
        std::lock_guard lk(owner_->mu_);
        auto it = owner_->flights_.find(key_);
        if (it != owner_->flights_.end() && it->second == flight_) owner_->flights_.erase(it);
        flight_->done = true;
        flight_->failure = failure;
        flight_->result = result;
        waiters = std::move(flight_->waiters);
      }
      flight_.reset();
      for (auto& w : waiters) {
        boost::asio::post(w.ex, [h = std::move(w.handler), failure, result]() mutable {
          std::move(h)(failure, std::move(result));
        });
      }
    }

   private:
    SingleFlight* owner_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
  };

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace platform
