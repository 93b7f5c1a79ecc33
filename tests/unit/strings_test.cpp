#include "platform/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Split, EveryBlankCutsAndEmptyPiecesStay) {
  using V = std::vector<std::string>;
  const struct {
    const char* in;
    V out;
  } cases[] = {
      {"", V{""}},
      {"a", V{"a"}},
      {"a b", V{"a", "b"}},
      {"a  b", V{"a", "", "b"}},
      {" a ", V{"", "a", ""}},
      {" ", V{"", ""}},
      {"a\tb\nc", V{"a\tb\nc"}},  // only the blank cuts
  };
  for (const auto& c : cases) EXPECT_EQ(platform::split(c.in, ' '), c.out) << '"' << c.in << '"';
}

}  // namespace
