#include "platform/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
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

// Failed runs. Everything below runs on one thread: io_context::poll() lets
// every caller take its place before the run is ended, and a bounded run
// stands in for "never resumed" when a key is left held.

using Work = std::function<asio::awaitable<Counted>()>;
constexpr auto kBound = std::chrono::seconds(20);

// Work that counts its runs and waits on a timer that never expires, until
// it is cancelled or its frame destroyed.
Work parkedWork(int& runs) {
  return [&runs]() -> asio::awaitable<Counted> {
    ++runs;
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
    co_return Counted{1};
  };
}

// Spawns a caller of "key" that records the exception it ends with (null
// for a result) and counts itself finished.
void spawnCaller(asio::io_context& ctx, platform::SingleFlight<Counted>& flights, const Work& work,
                 std::exception_ptr& failure, int& finished,
                 asio::cancellation_slot slot = asio::cancellation_slot()) {
  asio::co_spawn(
      ctx,
      [&flights, &work, &failure, &finished]() -> asio::awaitable<void> {
        try {
          co_await flights.run("key", work);
        } catch (...) {
          failure = std::current_exception();
        }
        ++finished;
      },
      asio::bind_cancellation_slot(slot, asio::detached));
}

// After a failed run the key is free: the next caller runs the work anew.
std::optional<int> nextRun(asio::io_context& ctx, platform::SingleFlight<Counted>& flights,
                           int& runs) {
  std::optional<int> value;
  Work work = [&runs]() -> asio::awaitable<Counted> {
    ++runs;
    co_return Counted{5};
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Counted c = co_await flights.run("key", work);
        value = c.value;
      },
      asio::detached);
  ctx.restart();
  ctx.run_for(kBound);
  return value;
}

// The work throws (a leader and two waiters), or the leader is cancelled
// while the work waits: every caller ends with the very exception the
// leader got, and the key is free again.
TEST(SingleFlight, FailedRunReachesEveryCallerAndFreesTheKey) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "leader cancelled" : "work threw");
    asio::io_context ctx;
    platform::SingleFlight<Counted> flights;
    asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
    asio::cancellation_signal cancel;
    int runs = 0;
    Work throwing = [&runs, &gate]() -> asio::awaitable<Counted> {
      ++runs;
      boost::system::error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      throw std::runtime_error("lookup failed");
    };
    Work work = cancelled ? parkedWork(runs) : throwing;

    std::exception_ptr failures[3];
    int finished = 0;
    spawnCaller(ctx, flights, work, failures[0], finished, cancel.slot());
    spawnCaller(ctx, flights, work, failures[1], finished);
    spawnCaller(ctx, flights, work, failures[2], finished);
    ctx.poll();
    ASSERT_EQ(runs, 1);
    ASSERT_EQ(finished, 0);
    if (cancelled) {
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      gate.cancel();
    }
    ctx.run_for(kBound);
    ASSERT_EQ(finished, 3);

    ASSERT_TRUE(failures[0]);
    EXPECT_EQ(failures[1], failures[0]);
    EXPECT_EQ(failures[2], failures[0]);
    try {
      std::rethrow_exception(failures[0]);
    } catch (const boost::system::system_error& e) {
      EXPECT_TRUE(cancelled) << e.what();
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(cancelled);
      EXPECT_STREQ(e.what(), "lookup failed");
    }

    EXPECT_EQ(nextRun(ctx, flights, runs), 5);
    EXPECT_EQ(runs, 2);
  }
}

// The leader's coroutine is destroyed while its work waits (its io_context
// goes away): the waiters, elsewhere, are woken with operation_aborted
// rather than left waiting, and the key is free again.
TEST(SingleFlight, AbandonedRunFailsItsWaitersAndFreesTheKey) {
  asio::io_context waitersCtx;
  platform::SingleFlight<Counted> flights;
  int runs = 0;
  Work work = parkedWork(runs);
  std::optional<asio::io_context> leaderCtx;
  leaderCtx.emplace();
  std::exception_ptr leaderFailure, failures[2];
  int leaderFinished = 0, finished = 0;
  spawnCaller(*leaderCtx, flights, work, leaderFailure, leaderFinished);
  leaderCtx->poll();
  ASSERT_EQ(runs, 1);
  spawnCaller(waitersCtx, flights, work, failures[0], finished);
  spawnCaller(waitersCtx, flights, work, failures[1], finished);
  waitersCtx.poll();
  ASSERT_EQ(finished, 0);

  leaderCtx.reset();
  waitersCtx.run_for(kBound);
  ASSERT_EQ(finished, 2);
  EXPECT_EQ(leaderFinished, 0);
  for (const auto& failure : failures) {
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
    }
  }

  EXPECT_EQ(nextRun(waitersCtx, flights, runs), 5);
  EXPECT_EQ(runs, 2);
}

}  // namespace
