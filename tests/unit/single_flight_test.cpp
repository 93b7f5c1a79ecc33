#include "platform/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {

struct Counted {
  int value = 0;
};

// Callers on two threads ask for the same key while its work is running:
// the work runs once and every caller gets its result; a different key and
// a later call each run their own.
TEST(SingleFlight, ConcurrentCallersOfOneKeyShareOneRun) {
  platform::SingleFlight<Counted> flights;
  std::atomic<int> runs{0};
  std::atomic<int> done{0};
  std::vector<int> seen(20, -1);
  asio::io_context a, b;

  auto work = [&](int value) {
    return [&runs, value]() -> asio::awaitable<Counted> {
      ++runs;
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      co_return Counted{value};
    };
  };
  for (int i = 0; i < 20; ++i) {
    auto& ctx = i % 2 ? b : a;
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          std::function<asio::awaitable<Counted>()> fn = work(7);
          Counted c = co_await flights.run("key", fn);
          seen[i] = c.value;
          ++done;
        },
        asio::detached);
  }
  std::thread tb([&] { b.run(); });
  a.run();
  tb.join();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 7);

  // Finished flights are forgotten: the same key runs again, another key
  // runs on its own.
  a.restart();
  for (const char* key : {"key", "other"}) {
    asio::co_spawn(
        a,
        [&, key]() -> asio::awaitable<void> {
          std::function<asio::awaitable<Counted>()> fn = work(9);
          Counted c = co_await flights.run(key, fn);
          EXPECT_EQ(c.value, 9);
        },
        asio::detached);
  }
  a.run();
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
