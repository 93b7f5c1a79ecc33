#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/log/event_log.hpp"

using platform::log::EventLog;
using platform::log::Field;
using platform::log::Level;
using platform::log::TimePoint;

namespace {

int devNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The cost of an event the sampler drops. The clock reads the system time as
// the default one does but always answers the same instant, so the counts are
// known: of each hundred events past the first hundred, 99 are dropped and
// one is written; only the dropped ones are timed.
void BM_SampledOutEvent(benchmark::State& state) {
  const TimePoint fixed = std::chrono::system_clock::now();
  EventLog log({.fd = devNull(), .clock = [fixed] {
                  benchmark::DoNotOptimize(std::chrono::system_clock::now());
                  return fixed;
                }});
  for (int i = 0; i < 100; ++i) log.info("upstream connection refused");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 99; ++i) log.info("upstream connection refused");
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count() / 99);
    log.info("upstream connection refused");
  }
}
BENCHMARK(BM_SampledOutEvent)->UseManualTime()->Iterations(200000);

// The same with the default clock, as the proxy runs it. A window restarts
// each second, so now and then a timed event is written: the figure is a
// slight overestimate.
void BM_SampledOutEventDefaultClock(benchmark::State& state) {
  EventLog log({.fd = devNull()});
  for (int i = 0; i < 100; ++i) log.info("upstream connection refused");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 99; ++i) log.info("upstream connection refused");
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count() / 99);
    log.info("upstream connection refused");
  }
}
BENCHMARK(BM_SampledOutEventDefaultClock)->UseManualTime()->Iterations(200000);

// The same with a message known only at run time, hashed on every call.
void BM_SampledOutEventRuntimeText(benchmark::State& state) {
  const TimePoint fixed = std::chrono::system_clock::now();
  EventLog log({.fd = devNull(), .clock = [fixed] {
                  benchmark::DoNotOptimize(std::chrono::system_clock::now());
                  return fixed;
                }});
  const std::string msg = "upstream connection refused";
  for (int i = 0; i < 100; ++i) log.info(msg);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 99; ++i) log.info(msg);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count() / 99);
    log.info(msg);
  }
}
BENCHMARK(BM_SampledOutEventRuntimeText)->UseManualTime()->Iterations(200000);

// The encoder alone: an info event with three fields into a warm buffer.
void BM_EncodeInfoThreeFields(benchmark::State& state) {
  const Field fields[] = {Field::text("user", "alice@example.com"), Field::integer("status", 502),
                          Field::url("url", "https://backend.internal:8443/api/v1/query?q=up")};
  const auto loc = std::source_location::current();
  const TimePoint ts = std::chrono::system_clock::now();
  std::string buf;
  for (auto _ : state) {
    platform::log::encodeEvent(buf, Level::Info, ts, "request failed upstream", fields, loc,
                               nullptr);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_EncodeInfoThreeFields);

// Options for a log on /dev/null whose clock jumps a sampling window per
// event, so that the sampler never drops one; `ns` holds the clock's time.
platform::log::EventLogOptions everyEventToDevNull(std::int64_t& ns) {
  ns = 1'700'000'000'000'000'000;
  return {.fd = devNull(), .clock = [&ns] {
            ns += 2'000'000'000;
            return TimePoint(std::chrono::nanoseconds(ns));
          }};
}

// A whole info call with three fields written to /dev/null.
void BM_InfoThreeFieldsToDevNull(benchmark::State& state) {
  std::int64_t ns;
  EventLog log(everyEventToDevNull(ns));
  for (auto _ : state) {
    log.info("request failed upstream",
             {Field::text("user", "alice@example.com"), Field::integer("status", 502),
              Field::url("url", "https://backend.internal:8443/api/v1/query?q=up")});
  }
}
BENCHMARK(BM_InfoThreeFieldsToDevNull);

// An error event, which carries the caller's stack, written to /dev/null: the
// cost a client leaving mid-request, or a back end failing, puts on the loop.
// The same call site each time, as a burst of such events would be.
void BM_ErrorEventWithStackToDevNull(benchmark::State& state) {
  std::int64_t ns;
  EventLog log(everyEventToDevNull(ns));
  for (auto _ : state) {
    log.error("http: proxy error: context canceled", {Field::text("ID", "b3c1")});
  }
}
BENCHMARK(BM_ErrorEventWithStackToDevNull);

}  // namespace
