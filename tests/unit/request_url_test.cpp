#include "platform/http/request_url.hpp"

#include <gtest/gtest.h>

using namespace platform::http;

TEST(RequestUrl, ParsesTargetsKeepingTheEscapedForm) {
  struct Case {
    const char* target;
    const char* path;
    const char* escaped;
    const char* query;
  } cases[] = {
      {"/graphite/render?target=a.b", "/graphite/render", "/graphite/render", "target=a.b"},
      {"/graphite%2Frender", "/graphite/render", "/graphite%2Frender", ""},
      {"/a%20b", "/a b", "/a%20b", ""},
      {"/a b", "/a b", "/a%20b", ""},
      {"/prom/(x)", "/prom/(x)", "/prom/(x)", ""},
      {"/q?", "/q", "/q", ""},
      {"/%41", "/A", "/%41", ""},
      {"/a%2fb", "/a/b", "/a%2fb", ""},
      {"/%7E", "/~", "/%7E", ""},
      {"/\xC3\xA9", "/\xC3\xA9", "/%C3%A9", ""},
      {"/x%C3%A9/y", "/x\xC3\xA9/y", "/x%C3%A9/y", ""},
      {"/ab c/d%20", "/ab c/d ", "/ab%20c/d%20", ""},
  };
  for (const auto& c : cases) {
    auto r = parseRequestTarget(c.target);
    ASSERT_FALSE(r.err) << c.target << ": " << r.err.text();
    EXPECT_EQ(r.value.path, c.path) << c.target;
    EXPECT_EQ(r.value.escapedPath(), c.escaped) << c.target;
    EXPECT_EQ(r.value.rawQuery, c.query) << c.target;
  }
}

TEST(RequestUrl, RefusesMalformedTargets) {
  for (const char* t : {"/a%zz", "/a%4", "a/b", "", "http:/x"}) {
    EXPECT_TRUE(parseRequestTarget(t).err) << t;
  }
}

TEST(RequestUrl, AbsoluteFormAndTextForm) {
  auto r = parseRequestTarget("http://node:8080/x?y=1");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.scheme, "http");
  EXPECT_EQ(r.value.host, "node:8080");
  EXPECT_EQ(r.value.text(), "http://node:8080/x?y=1");
  RequestUrl u = r.value;
  u.setPath("/graphite/42/a/b c");
  EXPECT_EQ(u.text(), "http://node:8080/graphite/42/a/b%20c?y=1");
  RequestUrl bare;
  bare.setPath("/p");
  bare.rawQuery = "q";
  EXPECT_EQ(bare.text(), "/p?q");
  EXPECT_EQ(bare.requestUri(), "/p?q");
}
