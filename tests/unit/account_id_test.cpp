// Reading the account column of an access-check row: anything but a whole
// signed 64-bit integer is a failure, never a stand-in account.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db.hpp"

namespace {

using platform::pg::Row;

// Column 0 holds the status and column 1 the account, the layout readAccountID is tested against.
// An empty optional stands for SQL NULL, which differs from an empty string.
Row statusAnd(std::optional<std::string> account) {
  Row row;
  row.cols.emplace_back("allow");
  row.cols.push_back(std::move(account));
  return row;
}

TEST(AccountID, WholeSigned64BitIntegersAreRead) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  // The cases include both ends of the range, so a reader that parsed the digits first and negated
  // them afterwards would overflow on INT64_MIN.
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    auto r = serving::readAccountID(statusAnd(text));
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, value);
  }
}

TEST(AccountID, AnythingElseFailsAndSaysWhatWasThere) {
  // A leading minus is accepted but a leading plus is not, and spaces are not skipped. The
  // expected texts are raw strings, so the line feed in the last input must appear in the message
  // as a backslash and an n.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "NULL"},
      {"", R"("" is not a signed 64-bit integer)"},
      {"abc", R"("abc" is not a signed 64-bit integer)"},
      {"12abc", R"("12abc" is not a signed 64-bit integer)"},
      {" 12", R"(" 12" is not a signed 64-bit integer)"},
      {"+12", R"("+12" is not a signed 64-bit integer)"},
      {"1.0", R"("1.0" is not a signed 64-bit integer)"},
      {"9223372036854775808", R"("9223372036854775808" is not a signed 64-bit integer)"},
      {"-9223372036854775809", R"("-9223372036854775809" is not a signed 64-bit integer)"},
      {"1\n2", R"("1\n2" is not a signed 64-bit integer)"},
  };
  for (const auto& [text, failure] : cases) {
    SCOPED_TRACE(failure);
    auto r = serving::readAccountID(statusAnd(text));
    EXPECT_EQ(r.err.text(), failure);
    EXPECT_EQ(r.value, 0);
  }
  // Here the account column is absent rather than NULL, and that must also be an error.
  Row statusOnly;
  statusOnly.cols.emplace_back("allow");
  EXPECT_TRUE(serving::readAccountID(statusOnly).err);
}

}  // namespace
