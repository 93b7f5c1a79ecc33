#pragma once
// Coalesces concurrent work on the same key: the first caller runs it, and
// every caller that asks for the same key while it runs waits for that
// result instead of running it again. Callers may sit on different threads
// and io_contexts; each is resumed on its own executor.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  // Runs `work` unless the same key is in flight, in which case the result
  // of the running one is awaited. `work` must not throw.
  boost::asio::awaitable<Result> run(const std::string& key,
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
                                                     void(Result)>(
          [f = flight.get(), m = &mu_, e = &ex](auto handler) {
            std::unique_lock lk(*m);
            if (f->done) {
              // The leader finished between our look and this registration.
              Result r = f->result;
              lk.unlock();
              boost::asio::post(
                  *e, [h = std::move(handler), r]() mutable { std::move(h)(std::move(r)); });
              return;
            }
            f->waiters.push_back(Waiter{*e, std::move(handler)});
          },
          boost::asio::use_awaitable);
    }
    Result result = co_await work();
    std::vector<Waiter> waiters;
    {
      std::lock_guard lk(mu_);
      flights_.erase(key);
      flight->done = true;
      flight->result = result;
      waiters = std::move(flight->waiters);
    }
    for (auto& w : waiters) {
      boost::asio::post(
          w.ex, [h = std::move(w.handler), result]() mutable { std::move(h)(std::move(result)); });
    }
    co_return result;
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void(Result)> handler;
  };
  struct Flight {
    std::vector<Waiter> waiters;
    bool done = false;
    Result result{};
  };

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace platform
