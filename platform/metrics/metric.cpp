/*
 * Lays histograms out in reserved slots and reads them back as running totals per bound.
 */
#include "platform/metrics/metric.hpp"

#include <cmath>

namespace platform::metrics {

Histogram::Histogram(std::initializer_list<double> boundsSeconds, std::size_t series)
    : bounds_(boundsSeconds), series_(series) {
  for (double b : bounds_) boundsNs_.push_back(static_cast<std::uint64_t>(std::llround(b * 1e9)));
  // stride() depends on boundsNs_, so the bounds must be converted first.
  first_ = reserve(series_ * stride());
}

Histogram::Snapshot Histogram::snapshot(std::size_t series) const {
  std::vector<std::uint64_t> raw(stride());
  sumRange(first_ + series * stride(), raw.size(), raw.data());
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t b = 0; b <= boundsNs_.size(); ++b) {
    running += raw[b];
    s.cumulative.push_back(running);
  }
  // With two bounds a series has four slots: raw[0] to raw[2] are buckets, raw[3] the nanosecond
  // sum.
  s.sumSeconds = static_cast<double>(raw.back()) / 1e9;
  return s;
}

}  // namespace platform::metrics
