/*
 * Tallies events in one process-wide counter array, which countEvent increments and eventCounts
 * splits back into written and dropped halves.
 */
#include "platform/log/event_counts.hpp"

#include "platform/metrics/metric.hpp"

namespace platform::log {

namespace {

// Written per level, then dropped per level.
const metrics::Counters& counters() {
  static const metrics::Counters c(2 * kLevels);
  return c;
}

}  // namespace

void countEvent(unsigned level, bool written) {
  if (level >= kLevels) return;
  // With 7 levels, level 3 counts in slot 3 when written, 10 when dropped.
  counters().inc((written ? 0 : kLevels) + level);
}

EventCounts eventCounts() {
  const auto v = counters().values();
  EventCounts out;
  for (std::size_t i = 0; i < kLevels; ++i) {
    out.written[i] = v[i];
    out.dropped[i] = v[kLevels + i];
  }
  return out;
}

}  // namespace platform::log
