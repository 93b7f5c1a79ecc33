#pragma once
// The process-wide objects, built once at start in this order: promRE, gen,
// tesslog. They live until the process ends.
#include <re2/re2.h>

#include <cstdint>
#include <mutex>
#include <random>

#include "platform/log/event_log.hpp"

namespace tessaran {

// The account segment inside a Prometheus path: searched, not matched whole.
inline constexpr const char* kPromPattern = R"(/prometheus/2.0/.*?/(\d+)/.*$)";

// Pseudo-random generator with a fixed seed, so every start draws the same
// sequence. Each draw holds the lock.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : engine_(seed) {}
  // A non-negative integer of up to 63 bits.
  std::int64_t draw() {
    std::lock_guard lk(mu_);
    return static_cast<std::int64_t>(engine_() >> 1);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// Builds the process-wide objects; idempotent.
void initGlobals();

const re2::RE2& promRE();
Generator& gen();
// The event log on standard error.
platform::log::EventLog& tesslog();

}  // namespace tessaran
