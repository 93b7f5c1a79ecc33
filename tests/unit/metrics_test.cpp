// Per-thread counters, histograms and the text they are exposed in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server/admin_listener.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/metrics/metric.hpp"

using namespace std::chrono_literals;
using platform::metrics::Counters;
using platform::metrics::Exposition;
using platform::metrics::Histogram;

TEST(Metrics, CountsOfEveryThreadAddUpAndOutliveTheirThreads) {
  const Counters c(3);
  constexpr int kThreads = 8, kEach = 10000;
  for (int round = 0; round < 2; ++round) {  // the second round reuses the first one's blocks
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads run; `c` can be a
      // reference as all threads are joined before it goes.
      threads.emplace_back([&c, t] {
        for (int i = 0; i < kEach; ++i) c.inc(static_cast<std::size_t>(t % 3));
      });
    }
    // Joining first means that every increment has happened when the values are read, so the sums
    // are exact.
    for (auto& t : threads) t.join();
  }
  const auto v = c.values();
  // Threads 0, 3, 6 count in slot 0; 1, 4, 7 in 1; 2, 5 in 2; twice over.
  EXPECT_EQ(v, (std::vector<std::uint64_t>{6u * kEach, 6u * kEach, 4u * kEach}));
  // A single slot read on its own must agree with the full list.
  EXPECT_EQ(c.value(2), 4u * kEach);
  // Counters of their own: another set starts at zero.
  EXPECT_EQ(Counters(2).values(), (std::vector<std::uint64_t>{0, 0}));
}

TEST(Metrics, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  // Bounds are in seconds. The 2 is the number of separate series, and the second argument of
  // observe() chooses one.
  const Histogram h({0.001, 0.01, 0.1}, 2);
  for (std::chrono::nanoseconds d : {500us, 1000us, 1001us}) h.observe(d, 1);
  h.observe(50ms, 1);
  h.observe(2s, 1);
  h.observe(5ms, 0);
  const auto s = h.snapshot(1);
  // 500us and 1000us fall within 0.001, the latter exactly on the bound; 1001us is the third
  // within 0.01 and 50ms the fourth within 0.1. The last entry has no upper bound and takes in the
  // 2s as well.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(s.sumSeconds, 0.0005 + 0.001 + 0.001001 + 0.05 + 2);
  // Series 0 holds just the 5ms, untouched by the five observations of series 1.
  EXPECT_EQ(h.snapshot(0).cumulative, (std::vector<std::uint64_t>{0, 1, 1, 1}));
}

TEST(Metrics, ExpositionText) {
  const Histogram h({0.5, 1}, 1);
  // 0.7 seconds lies between the two bounds, so the output below has 0 for "0.5" and 1 from "1"
  // on.
  h.observe(700ms);
  Exposition out;
  out.family("x_total", "Help with a \\ and a\nline.", "counter");
  out.sample("x_total", {{"route", "storage"}, {"code", "200"}}, std::uint64_t{7});
  // A label value needs its quote escaped besides the backslash and the newline, as it stands in
  // quotes itself.
  out.sample("x_total", {{"odd", "a\"b\\c\nd"}}, std::uint64_t{1});
  out.family("y", "A gauge.", "gauge");
  // Without labels the braces are left out too.
  out.sample("y", {}, 0.25);
  // The product is too large for a double and becomes infinity, which has to be written "+Inf".
  out.sample("y", {}, 1e100 * 1e300);
  out.family("d_seconds", "A histogram.", "histogram");
  // The `le` label is added behind the caller's own labels.
  out.histogram("d_seconds", {{"route", "none"}}, h);
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with a \\\\ and a\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"storage\",code=\"200\"} 7\n"
            "x_total{odd=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP y A gauge.\n"
            "# TYPE y gauge\n"
            "y 0.25\n"
            "y +Inf\n"
            "# HELP d_seconds A histogram.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"none\",le=\"0.5\"} 0\n"
            "d_seconds_bucket{route=\"none\",le=\"1\"} 1\n"
            "d_seconds_bucket{route=\"none\",le=\"+Inf\"} 1\n"
            "d_seconds_sum{route=\"none\"} 0.7\n"
            "d_seconds_count{route=\"none\"} 1\n");
}

// Port 0 is allowed and 65536 is one too many; a service name such as "http" is not taken for a
// port.
TEST(Metrics, ListenAddresses) {
  const struct {
    const char* address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9711", true},
      {":9711", true},
      {"[::1]:9711", true},
      {"localhost:0", true},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:http", false},
      {"::1:9711", false},
      {"a b:1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(platform::http::validListenAddress(c.address, why), c.ok) << c.address << ": " << why;
    // The reason must be given exactly when the address is refused.
    EXPECT_EQ(why.empty(), c.ok) << c.address;
  }
}
