#pragma once
// How many events each level wrote and how many sampling dropped, over every
// event log of the process (metrics).
#include <array>
#include <cstdint>

namespace platform::log {

inline constexpr std::size_t kLevels = 7;  // as many as Level has

struct EventCounts {
  std::array<std::uint64_t, kLevels> written{};  // indexed by Level
  std::array<std::uint64_t, kLevels> dropped{};
};

// One event of level `level` (a Level's value), written or dropped.
void countEvent(unsigned level, bool written);
EventCounts eventCounts();

}  // namespace platform::log
