#include "platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quote, EscapesWhatAReaderCannotSee) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc :7111", R"("abc :7111")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xc2\x80\xc2\x9f\xc2\xad\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
       R"("\u0080\u009f\u00ad\u2028\u2029\ufeff")"},
      // Invalid UTF-8, byte by byte: stray continuation, overlong, surrogate,
      // beyond U+10FFFF, truncated sequence.
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quote(c.in), c.out) << c.out;
}

}  // namespace
