/*
 * Checks how errors carry messages, stacks and codes as they are wrapped or collected. The two
 * helpers wrap a failure in turn, and the tests read the result as one chained line or as the
 * extended form with stacks.
 */
#include "platform/errors.hpp"

#include <gtest/gtest.h>

using platform::Error;

namespace {

// Wrapping in named functions gives each recorded stack a name the extended form can be searched
// for.
Error innerWrap(Error e) {
  return platform::wrap(e, "failed to decode response body");
}
Error outerWrap(Error e) {
  return platform::wrap(e, "failed to decode");
}

}  // namespace

TEST(Errors, WrappedTextChainsMessages) {
  Error e = outerWrap(innerWrap(Error::make("unexpected EOF")));
  EXPECT_EQ(e.text(), "failed to decode: failed to decode response body: unexpected EOF");
  EXPECT_EQ(e.cause().text(), "failed to decode response body: unexpected EOF");
  // Wrapping an empty error leaves it empty, so a success does not turn into a failure.
  EXPECT_FALSE(platform::wrap(Error(), "x"));
}

TEST(Errors, ExtendedFormOfTwiceWrappedFailure) {
  Error e = outerWrap(innerWrap(Error::make("unexpected EOF")));
  std::string ext = e.extended();
  // Innermost cause first, then each message followed by its own stack.
  ASSERT_EQ(ext.rfind("unexpected EOF\nfailed to decode response body\n", 0), 0u) << ext;
  auto inner = ext.find("\nfailed to decode response body\n");
  // The closing line feed keeps this search from matching the longer inner message, which begins
  // with the same words.
  auto outer = ext.find("\nfailed to decode\n");
  ASSERT_NE(outer, std::string::npos);
  EXPECT_LT(inner, outer);
  // Each recorded frame is "\n<function>\n\t<file>:<line>"; the first frame of
  // each stack is the function that wrapped.
  EXPECT_NE(ext.find("innerWrap"), std::string::npos) << ext;
  EXPECT_NE(ext.find("outerWrap"), std::string::npos) << ext;
  EXPECT_NE(ext.find("\n\t"), std::string::npos);
  EXPECT_NE(ext.find("errors_test.cpp:"), std::string::npos) << ext;
  EXPECT_EQ(Error::make("plain").extended(), "plain");
}

TEST(Errors, MultiErrorTexts) {
  auto m = platform::newMultiError();
  EXPECT_EQ(m.text(), "");
  // Even with nothing added, toError gives an error that tests true, so callers must check empty()
  // first.
  EXPECT_TRUE(static_cast<bool>(m.toError()));
  m.add(Error());
  EXPECT_TRUE(m.empty());
  m.add(Error::make("a"));
  m.add(Error::make("b"));
  EXPECT_EQ(m.text(), "a; b");
  EXPECT_EQ(m.toError().text(), "a; b");
}

TEST(Errors, CodeComesFromInnermostTaggedCause) {
  // The outer wrap has no code of its own, so the code has to come from the cause.
  Error e = platform::wrap(Error::make("bad uuid", "22P02"), "query");
  EXPECT_EQ(e.code(), "22P02");
  EXPECT_EQ(Error::make("x").code(), "");
}
