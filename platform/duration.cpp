/*
 * Converts between duration text and signed nanosecond counts. Both directions work on an unsigned
 * magnitude and handle the sign apart from it, because the most negative count has no positive
 * counterpart in 64 bits. Parsing adds up one number-and-unit term after another and checks the
 * sizes against 2^63 before a step could wrap. It uses integers only, so a term loses nothing but
 * what lies below one nanosecond.
 */
#include "platform/duration.hpp"

#include <cstdint>

#include "platform/quote.hpp"

namespace platform {

namespace {

// The magnitude of the most negative duration; positive ones stop one below.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Names are compared whole, so the order here does not matter and "ms" is not taken for "m". Three
// spellings of the microsecond are read; formatDuration() writes the U+00B5 one.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5"
     "s",
     1'000},  // U+00B5 micro sign
    {"\xce\xbc"
     "s",
     1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Result<std::chrono::nanoseconds> failure(std::string text) {
  return {std::chrono::nanoseconds{}, Error::make(std::move(text))};
}

Result<std::chrono::nanoseconds> invalid(std::string_view orig) {
  return failure("invalid duration " + quote(orig));
}

Result<std::chrono::nanoseconds> outOfRange(std::string_view orig) {
  return failure("duration out of range " + quote(orig));
}

// floor(0.<digits> × unit), exactly: folding the digits in from the last one,
// floor((d·unit + r)/10) equals the floor of the exact partial value because
// flooring the inner remainder first never changes an outer integer floor.
std::uint64_t scaledFraction(std::string_view digits, std::uint64_t unit) {
  // For "25" and a unit of 1000: 5 gives 500, then 2 gives (2000 + 500) / 10 = 250. acc stays
  // below unit, so no number of digits can overflow it.
  std::uint64_t acc = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    acc = (static_cast<std::uint64_t>(*it - '0') * unit + acc) / 10;
  }
  return acc;
}

// `value` / 10^prec with the fraction's trailing zeros (and a bare point) left off.
std::string decimal(std::uint64_t value, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // to_string loses the leading zeros that give the fraction its place: 1'050'000 with prec 6
    // leaves 50000, padded to "050000" and trimmed to "05", for "1.05".
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" match as well.
  if (s == "0") return {std::chrono::nanoseconds{0}, {}};
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid(text);

    std::size_t i = 0;
    std::uint64_t whole = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Testing before the multiplication keeps it from wrapping. Exactly 2^63 gets through, since
      // it is valid after a minus sign.
      if (whole > kMaxMagnitude / 10) return outOfRange(text);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return outOfRange(text);
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    std::string_view fraction;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      while (j < s.size() && isDigit(s[j])) ++j;
      fraction = s.substr(0, j);
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are both accepted; a point with no digit on either side is not.
    if (!hasWhole && fraction.empty()) return invalid(text);

    // The unit runs up to the next digit or point, so a space or a second sign becomes part of it:
    // "1h-5m" fails on the unknown unit "h-".
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    if (unitName.empty()) return failure("missing unit in duration " + quote(text));
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return failure("unknown unit " + quote(unitName) + " in duration " + quote(text));
    }

    // The division keeps whole * nanos within 2^63, and the fraction adds less than one unit, so
    // term cannot wrap. total never passes kMaxMagnitude, so the subtraction below cannot either.
    if (whole > kMaxMagnitude / unit->nanos) return outOfRange(text);
    std::uint64_t term = whole * unit->nanos + scaledFraction(fraction, unit->nanos);
    if (term > kMaxMagnitude - total) return outOfRange(text);
    total += term;
  }

  if (negative) {
    // Two's complement negation of the magnitude; 2^63 lands on INT64_MIN.
    return {std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)}, {}};
  }
  // Only a magnitude of exactly 2^63 is turned away here: it fits with a minus sign but not
  // without.
  if (total >= kMaxMagnitude) return outOfRange(text);
  return {std::chrono::nanoseconds{static_cast<std::int64_t>(total)}, {}};
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  const std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out = negative ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + decimal(u, 3) + "\xc2\xb5s";
  if (u < 1'000'000'000) return out + decimal(u, 6) + "ms";

  // 3'605'500'000'000 ns gives 1 hour, 0 minutes and a rest of 5.5 seconds, written "1h0m5.5s".
  const std::uint64_t seconds = u / 1'000'000'000;
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  if (hours != 0) out += std::to_string(hours) + "h";
  if (hours != 0 || minutes != 0) out += std::to_string(minutes) + "m";
  out += decimal(u % 60'000'000'000, 9) + "s";
  return out;
}

}  // namespace platform
