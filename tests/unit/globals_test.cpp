/*
 * Checks that generators with equal seeds draw equal, non-negative sequences, and which path
 * segment the account pattern captures.
 */
#include "tessaran/globals.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

TEST(Globals, GeneratorIsSeededAndNonNegative) {
  tessaran::Generator a(2), b(2);
  for (int i = 0; i < 1000; ++i) {
    auto x = a.draw();
    EXPECT_GE(x, 0);
    EXPECT_EQ(x, b.draw());
  }
}

// The leftmost fitting segment wins, so "a/12/7/x" yields 12. The "2X0" row shows that the
// version's dot matches another character too.
TEST(Globals, AccountPatternCapturesTheFirstDigitSegmentAfterTheFirst) {
  struct Case {
    const char* path;
    const char* account;  // null: no match
  } cases[] = {
      {"/prometheus/2.0/api/7/x", "7"},        {"/prometheus/2.0/api/07/x", "07"},
      {"/prometheus/2.0/7/x", nullptr},        {"/prometheus/2.0/api/7", nullptr},
      {"/prometheus/2.0/a/b/7/x", "7"},        {"/prometheus/2.0/a/12/7/x", "12"},
      {"/prometheus/2.0/api/7/x\ny", nullptr}, {"/prometheus/2X0/api/7/x", "7"},
      {"/x/prometheus/2.0/api/7/", "7"},
  };
  for (const auto& c : cases) {
    std::string account;
    // A partial match need not start at the beginning of the path, hence the match under "/x".
    bool matched = RE2::PartialMatch(c.path, tessaran::promRE(), &account);
    if (c.account) {
      EXPECT_TRUE(matched) << c.path;
      EXPECT_EQ(account, c.account) << c.path;
    } else {
      EXPECT_FALSE(matched) << c.path;
    }
  }
}
