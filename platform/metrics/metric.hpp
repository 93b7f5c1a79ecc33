#pragma once
// Counters and histograms over per-thread slots (slots.hpp): made once at
// start, bumped from any thread, read by adding the threads' slots up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/metrics/slots.hpp"

namespace platform::metrics {

// `n` counters side by side, picked by index (one per label value).
class Counters {
 public:
  explicit Counters(std::size_t n = 1) : first_(reserve(n)), n_(n) {}
  void inc(std::size_t i = 0, std::uint64_t by = 1) const { add(first_ + i, by); }
  std::uint64_t value(std::size_t i = 0) const { return sum(first_ + i); }
  std::vector<std::uint64_t> values() const {
    std::vector<std::uint64_t> v(n_);
    sumRange(first_, n_, v.data());
    return v;
  }
  std::size_t size() const { return n_; }

 private:
  std::size_t first_, n_;
};

// A histogram of durations: upper bounds in seconds, counts per bucket and
// the sum in nanoseconds. `series` histograms side by side (one per label
// value) share the bounds.
class Histogram {
 public:
  Histogram(std::initializer_list<double> boundsSeconds, std::size_t series = 1);

  void observe(std::chrono::nanoseconds d, std::size_t series = 0) const {
    const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    std::size_t b = 0;
    while (b < boundsNs_.size() && ns > boundsNs_[b]) ++b;
    const std::size_t base = first_ + series * stride();
    add(base + b);
    add(base + boundsNs_.size() + 1, ns);
  }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (= the count)
    double sumSeconds = 0;
  };
  Snapshot snapshot(std::size_t series = 0) const;
  const std::vector<double>& bounds() const { return bounds_; }
  std::size_t series() const { return series_; }

 private:
  // Buckets (bounds and +Inf), then the sum.
  std::size_t stride() const { return boundsNs_.size() + 2; }

  std::vector<double> bounds_;
  std::vector<std::uint64_t> boundsNs_;
  std::size_t series_;
  std::size_t first_;
};

}  // namespace platform::metrics
