// Command-line flags as the proxy defines them, and durations.
//
// Input: the whole input is one duration text; split at NUL bytes it is an
// argument list; its first eight bytes are also a nanosecond count.
//
// Invariants: parseDuration agrees with an exact reference evaluation in
// 128-bit integers (value or failure); a parsed duration prints to a text
// that parses back to it, and printing is canonical; every int64 prints and
// parses back; after a flag parse the diagnostics match the outcome, the
// remaining arguments are the list's tail where flag parsing had to stop,
// and the duration flag holds its default or a value given in the list.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/duration.hpp"
#include "platform/flags.hpp"

namespace {

using i128 = __int128;
using std::chrono::nanoseconds;

// nullopt: invalid text; a value beyond int64 range: out of range. Covers
// fractions of up to 24 digits; `exact` turns false beyond that.
std::optional<i128> referenceDuration(std::string_view s, bool& exact) {
  exact = true;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  const i128 cap = i128(1) << 70;  // far beyond int64, and no overflow below
  i128 total = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    std::size_t i = 0;
    i128 whole = 0;
    while (i < s.size() && digit(s[i])) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > cap) whole = cap;
      ++i;
    }
    bool hasWhole = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      std::size_t j = i + 1;
      while (j < s.size() && digit(s[j])) ++j;
      frac = s.substr(i + 1, j - i - 1);
      i = j;
    }
    if (!hasWhole && frac.empty()) return std::nullopt;
    std::size_t k = i;
    while (k < s.size() && s[k] != '.' && !digit(s[k])) ++k;
    std::string_view unit = s.substr(i, k - i);
    s.remove_prefix(k);
    i128 scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1'000;
    } else if (unit == "ms") {
      scale = 1'000'000;
    } else if (unit == "s") {
      scale = 1'000'000'000;
    } else if (unit == "m") {
      scale = 60'000'000'000;
    } else if (unit == "h") {
      scale = 3'600'000'000'000;
    } else {
      return std::nullopt;
    }
    if (frac.size() > 24) exact = false;
    frac = frac.substr(0, 24);
    i128 f = 0, pow = 1;
    for (char c : frac) {
      f = f * 10 + (c - '0');
      pow *= 10;
    }
    total += whole * scale + f * scale / pow;
    if (total > cap) total = cap;
  }
  return negative ? -total : total;
}

void checkDuration(std::string_view text) {
  auto got = platform::parseDuration(text);
  bool exact = true;
  auto want = referenceDuration(text, exact);
  const i128 lo = -(i128(1) << 63), hi = (i128(1) << 63) - 1;
  const bool wantOk = want && *want >= lo && *want <= hi;
  if (exact) {
    FUZZ_CHECK(wantOk == !got.err, got.err.text());
    if (wantOk) FUZZ_CHECK(got.value.count() == static_cast<std::int64_t>(*want), text);
  }
  if (got.err) return;
  std::string shown = platform::formatDuration(got.value);
  auto back = platform::parseDuration(shown);
  FUZZ_CHECK(!back.err && back.value == got.value, shown);
  FUZZ_CHECK(platform::formatDuration(back.value) == shown, shown);
}

void checkCount(std::int64_t n) {
  std::string shown = platform::formatDuration(nanoseconds{n});
  auto back = platform::parseDuration(shown);
  FUZZ_CHECK(!back.err && back.value.count() == n, shown);
}

void checkFlags(const std::vector<std::string>& args) {
  platform::FlagSet flags("proxy");
  const std::string& db = flags.defineString("db", "", "DB Connect String");
  const std::string& listen = flags.defineString("listen", ":7111", "Listen Address");
  const nanoseconds& interval =
      flags.defineDuration("watchInterval", std::chrono::seconds(5), "Watch Interval");
  auto result = flags.parse(args);

  const std::string diag = flags.diagnostics(result);
  if (result.ok()) {
    FUZZ_CHECK(diag.empty());
  } else if (result.helpRequested) {
    FUZZ_CHECK(diag == flags.usage());
  } else {
    FUZZ_CHECK(diag == result.err.text() + "\n" + flags.usage());
  }
  if (!result.ok()) return;

  // The rest is the tail of the list, cut where a non-flag or "--" stopped parsing.
  FUZZ_CHECK(result.rest.size() <= args.size());
  const std::size_t cut = args.size() - result.rest.size();
  for (std::size_t i = 0; i < result.rest.size(); ++i) FUZZ_CHECK(result.rest[i] == args[cut + i]);
  if (!result.rest.empty()) {
    const std::string& first = result.rest.front();
    const bool stopper = first.size() < 2 || first[0] != '-';
    FUZZ_CHECK(stopper || (cut > 0 && args[cut - 1] == "--"), first);
  }

  // Every value came from the list, or is the default.
  auto given = [&](std::string_view v) {
    for (const auto& a : args) {
      if (a == v) return true;
      auto eq = a.find('=');
      if (eq != std::string::npos && std::string_view(a).substr(eq + 1) == v) return true;
    }
    return false;
  };
  FUZZ_CHECK(db.empty() || given(db), db);
  FUZZ_CHECK(listen == ":7111" || given(listen), listen);
  if (interval != std::chrono::seconds(5)) {
    bool found = false;
    for (const auto& a : args) {
      auto eq = a.find('=');
      for (std::string_view v :
           {std::string_view(a),
            eq == std::string::npos ? std::string_view() : std::string_view(a).substr(eq + 1)}) {
        auto d = platform::parseDuration(v);
        if (!d.err && d.value == interval) found = true;
      }
    }
    FUZZ_CHECK(found, platform::formatDuration(interval));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDuration(in);

  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, 8);
    checkCount(n);
  }

  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= in.size()) {
    auto nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  for (const auto& a : args) checkDuration(a);
  checkFlags(args);
  return 0;
}
