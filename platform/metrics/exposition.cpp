/*
 * Builds the metrics text by appending to one string, out_, so output order is call order. A
 * caller starts a family and then adds samples under the same name; nothing here checks that the
 * names match. series writes a sample line up to the space before its value, and sample or
 * histogram finishes the line with the number and a line feed.
 */
#include "platform/metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace platform::metrics {

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        // HELP text keeps a double quote as it is; only label values, which stand between quotes,
        // need it escaped.
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

}  // namespace

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, so the buffer is always large
  // enough and r.ec needs no check.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::series(std::string_view name, std::string_view suffix, const Labels& labels,
                        std::string_view extraName, std::string_view extraValue) {
  out_ += name;
  out_ += suffix;
  if (labels.empty() && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto put = [&](std::string_view k, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    appendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [k, v] : labels) put(k, v);
  if (!extraName.empty()) put(extraName, extraValue);
  out_ += "} ";
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
  series(name, {}, labels);
  out_ += formatValue(value);
  out_ += '\n';
}

void Exposition::sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  series(name, {}, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, const Labels& labels, const Histogram& h,
                           std::size_t which) {
  const auto snap = h.snapshot(which);
  const auto& bounds = h.bounds();
  // One pass more than there are bounds: two bounds give three _bucket lines, the last for +Inf.
  for (std::size_t b = 0; b <= bounds.size(); ++b) {
    const std::string le = b < bounds.size() ? formatValue(bounds[b]) : "+Inf";
    series(name, "_bucket", labels, "le", le);
    out_ += std::to_string(snap.cumulative[b]);
    out_ += '\n';
  }
  series(name, "_sum", labels);
  out_ += formatValue(snap.sumSeconds);
  out_ += '\n';
  series(name, "_count", labels);
  // Taken from the same snapshot, so _count equals the +Inf bucket even while threads go on
  // counting.
  out_ += std::to_string(snap.cumulative.back());
  out_ += '\n';
}

}  // namespace platform::metrics
