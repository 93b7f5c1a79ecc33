#pragma once
// Writes metrics in the Prometheus text exposition format (version 0.0.4):
// a HELP and a TYPE line per family, then its samples.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metrics/metric.hpp"

namespace platform::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

class Exposition {
 public:
  // Starts a family: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  void sample(std::string_view name, std::uint64_t value) { sample(name, {}, value); }
  // The _bucket, _sum and _count samples of one series.
  void histogram(std::string_view name, const Labels& labels, const Histogram& h,
                 std::size_t series = 0);

  const std::string& text() const { return out_; }

 private:
  void series(std::string_view name, std::string_view suffix, const Labels& labels,
              std::string_view extraName = {}, std::string_view extraValue = {});

  std::string out_;
};

// A floating-point value as the format writes it ("+Inf", "NaN", shortest
// round-trip decimal otherwise).
std::string formatValue(double v);

}  // namespace platform::metrics
