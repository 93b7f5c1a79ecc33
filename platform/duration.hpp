#pragma once
// Durations as signed 64-bit nanosecond counts, written like "1m30s",
// "1.5h" or "250ms".
#include <chrono>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace platform {

// One or more numbers, each with an optional fraction and a unit (ns, us, µs,
// ms, s, m, h), after at most one sign; a lone "0" needs no unit. The sum is
// computed exactly and must fit in int64 nanoseconds.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// "1h0m5s", "1.5s", "100ms", "1.5µs", "0s": hours and minutes only from the
// first nonzero one down, fractions without trailing zeros, and below one
// second a single unit.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace platform
