/*
 * Checks the conversion between duration texts and signed 64-bit nanosecond counts in both
 * directions. Two tables drive the parser, one of texts with their exact counts and one of texts
 * it must refuse. A third table is formatted and then parsed back, so the two functions must agree
 * on every count listed, including both ends of the range.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using platform::formatDuration;
using platform::parseDuration;

namespace {

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kMax, so the parser has to accept 9223372036854775808ns with a
// minus sign and refuse it without one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  const char* text;
  std::int64_t nanos;
};

// A unit may be left out only for a lone zero, and a unit may repeat, its amounts adding up. The
// long run of threes is just under a third of an hour, 1200 s, so truncation gives
// 1'199'999'999'999 where rounding would give 1'200'000'000'000.
const ParseCase kValid[] = {
    {"0", 0},
    {"+0", 0},
    {"-0", 0},
    {"5s", 5 * kSec},
    {"+5s", 5 * kSec},
    {"-2m", -120 * kSec},
    {"1m30s", 90 * kSec},
    {"1.5h", 5400 * kSec},
    {".5s", kSec / 2},
    {"1.s", kSec},
    {"0s", 0},
    {"100ms", 100'000'000},
    {"1us", 1'000},
    {"1\xc2\xb5s", 1'000},  // micro sign
    {"1\xce\xbcs", 1'000},  // Greek mu
    {"1ns", 1},
    {"1h1m1s1ms1us1ns", 3661 * kSec + 1'001'001},
    {"1s1s", 2 * kSec},
    {"1.000000001s", kSec + 1},
    // Fractions are truncated exactly, however many digits they have.
    {"0.0000000019s", 1},
    {"0.33333333333333333333333333h", 1'199'999'999'999},
    {"0.1ns", 0},
    {"9223372036854775807ns", kMax},
    {"2562047h47m16.854775807s", kMax},
    {"-9223372036854775808ns", kMin},
    {"-2562047h47m16.854775808s", kMin},
};

// A sign may stand only once, at the front. 2562048h overflows because it is 9,223,372,800 s,
// while the range ends near 9,223,372,036.85 s.
const char* const kInvalid[] = {
    "",
    "+",
    "-",
    "5",  // no unit
    "00",
    "1.5",
    ".",
    ".s",
    "s",
    "5x",
    "5sec",
    "5 s",
    " 5s",
    "5s ",
    "1..5s",
    "--5s",
    "+-5s",
    "1e3s",
    "5s-3s",
    // Overflow, in each place it can happen.
    "9223372036854775808ns",
    "2562047h47m16.854775808s",
    "-9223372036854775809ns",
    "2562048h",
    "99999999999999999999ns",
    "9223372036854775808ns9223372036854775808ns",  // must not wrap to zero
    "5124095576030431h",
};

TEST(Duration, ParsesValidTexts) {
  for (const auto& c : kValid) {
    auto r = parseDuration(c.text);
    EXPECT_FALSE(r.err) << c.text << ": " << r.err.text();
    EXPECT_EQ(r.value.count(), c.nanos) << c.text;
  }
}

TEST(Duration, RejectsInvalidTexts) {
  for (const char* text : kInvalid) {
    auto r = parseDuration(text);
    EXPECT_TRUE(r.err) << '"' << text << "\" gave " << r.value.count();
  }
}

TEST(Duration, ErrorTextNamesTheInput) {
  // A missing unit, an unknown unit and a text with no number each have their own message, and the
  // whole input is quoted in it.
  EXPECT_EQ(parseDuration("5").err.text(), "missing unit in duration \"5\"");
  EXPECT_EQ(parseDuration("5x").err.text(), "unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(parseDuration("").err.text(), "invalid duration \"\"");
}

TEST(Duration, FormatsAndParsesBack) {
  // Below one second the text uses a single unit with a fraction if needed. From one second up it
  // uses hours, minutes and seconds, and keeps zero parts after the largest: 3605 s is 1h0m5s and
  // 120 s is 2m0s.
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {5'000'000, "5ms"},
      {100'000'000, "100ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {kSec + 1, "1.000000001s"},
      {3 * kSec / 2, "1.5s"},
      {5 * kSec, "5s"},
      {90 * kSec, "1m30s"},
      {120 * kSec, "2m0s"},
      {-120 * kSec, "-2m0s"},
      {-1'500, "-1.5\xc2\xb5s"},
      {3600 * kSec, "1h0m0s"},
      {3605 * kSec, "1h0m5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(std::chrono::nanoseconds{c.nanos}), c.text) << c.nanos;
    auto back = parseDuration(c.text);
    EXPECT_FALSE(back.err) << c.text;
    EXPECT_EQ(back.value.count(), c.nanos) << c.text;
  }
}

}  // namespace
