#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace {

TEST(RedactPassword, ReplacesOnlyThePassword) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@host:9000/path", "http://user:xxxxx@host:9000/path"},
      {"http://user:@host", "http://user:xxxxx@host"},
      {"http://:secret@host", "http://:xxxxx@host"},
      {"//user:secret@host/x", "//user:xxxxx@host/x"},
      // Everything else keeps its exact bytes: case, escapes, query, fragment.
      {"HTTP://Us%65r:p%40ss@Host:80/%7e/?q=a:b@c#F", "HTTP://Us%65r:xxxxx@Host:80/%7e/?q=a:b@c#F"},
      // Malformed, yet carrying credentials: still masked.
      {"http://u:p@ss@host/x", "http://u:xxxxx@host/x"},
      {"http://u:p%zz@host", "http://u:xxxxx@host"},
      // No password, or not a URL at all: unchanged.
      {"http://user@host:9000", "http://user@host:9000"},
      {"http://host:9000/a:b@c", "http://host:9000/a:b@c"},
      {"host:9000", "host:9000"},
      {"user:secret@host", "user:secret@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redactPassword(c.in), c.out) << c.in;
}

}  // namespace
