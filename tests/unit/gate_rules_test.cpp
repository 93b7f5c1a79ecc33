/*
 * Checks the rules a gate applies to a request: which credentials its headers carry, which route
 * its path falls under, and whether a Prometheus path names the caller's account. It also checks
 * the UUID and Base64 helpers. The tests share no state; the credential rows build their Basic
 * values with a local encoder, so they don't depend on an encoder from the platform library. The
 * last test inspects the route table itself.
 */
#include "tessaran/gate_rules.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/base64.hpp"
#include "platform/uuid.hpp"

using namespace tessaran;
using platform::http::Headers;

namespace {

// Encodes standard Base64 with padding, three bytes to four characters. "a:b" is 0x613A62, whose
// six-bit groups 24, 19, 41 and 34 give "YTpi".
std::string b64(std::string_view s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for strings shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    // Without the unsigned char casts, a byte of 0x80 or more could be sign-extended where char is
    // signed, and n >> 18 would then index past the alphabet.
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  // One byte left over fills two characters: "a" becomes "YQ==".
  if (s.size() - i == 1) {
    unsigned n = (unsigned char)s[i] << 16;
    out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    // Two bytes left over fill three characters: "ab" becomes "YWI=".
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// A non-empty token or application header settles the result, and Authorization is read only when
// both are absent or empty. Basic credentials split at the first colon, so "app:tok:x" gives app
// "app" and token "tok:x". A lone ":" still counts as present, with both parts empty.
TEST(GateRules, Credentials) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool present;
    std::string token, app;
  } cases[] = {
      {{{"X-Tessaran-Auth-Token", "t"}, {"X-Tessaran-App-Name", "a"}}, true, "t", "a"},
      {{{"x-tessaran-auth-token", "t1"}, {"X-Tessaran-Auth-Token", "t2"}}, true, "t1", ""},
      // Only the application header: Basic credentials are not looked at.
      {{{"X-Tessaran-App-Name", "a"}, {"Authorization", "Basic " + b64("u:p")}}, true, "", "a"},
      {{{"Authorization", "basic " + b64("app:tok:x")}}, true, "tok:x", "app"},
      {{{"Authorization", "BASIC " + b64(":")}}, true, "", ""},
      {{{"Authorization", "Basic " + b64("nocolon")}}, false, "", ""},
      {{{"Authorization", "Basic !!!!"}}, false, "", ""},
      {{{"Authorization", "Basic " + b64("app:tok").substr(0, 6)}}, false, "", ""},
      {{{"Authorization", "Bearer " + b64("app:tok")}}, false, "", ""},
      {{{"Authorization", "Basic"}}, false, "", ""},
      {{}, false, "", ""},
      // Empty header values count as absent.
      {{{"X-Tessaran-Auth-Token", ""}, {"Authorization", "Basic " + b64("a:t")}}, true, "t", "a"},
  };
  for (const auto& c : cases) {
    Headers h;
    // Uses add rather than set so that the row with the token header twice really carries both
    // fields; the first one wins.
    for (const auto& [k, v] : c.headers) h.add(k, v);
    auto got = readCredentials(h);
    // The empty case is handled apart because calling back() on an empty vector is undefined.
    std::string label =
        c.headers.empty() ? "(none)" : c.headers.back().first + ": " + c.headers.back().second;
    EXPECT_EQ(got.present, c.present) << label;
    EXPECT_EQ(got.token, c.token) << label;
    EXPECT_EQ(got.app, c.app) << label;
  }
}

// Prefixes match by case, and "/graphite" without a following slash is no route. Under lua only
// the public branch is routed.
TEST(GateRules, RoutesOnTheDecodedPath) {
  struct Case {
    const char* path;
    Route route;
  } cases[] = {
      {"/graphite/render", Route::Storage},
      {"/orvane/graphite/x", Route::Storage},
      {"/orvane/find/a", Route::Storage},
      {"/orvane/rollups/x", Route::Storage},
      {"/orvane/histogram", Route::Storage},
      {"/orvane/extension/lua/public/f", Route::Storage},
      {"/orvane/extension/lua/x", Route::None},
      {"/render", Route::None},
      {"/graphite", Route::None},
      {"/Graphite/render", Route::None},
      {"/prometheus/2.0", Route::Prometheus},
      {"/prometheus/2.0/api/7/x", Route::Prometheus},
      {"/prometheus/2.1/x", Route::None},
  };
  for (const auto& c : cases) EXPECT_EQ(routeFor(c.path), c.route) << c.path;
  // Only a segment that is exactly ".." counts, including the last one; "a..b", "..c" and "." do
  // not.
  EXPECT_TRUE(hasDotDotSegment("/graphite/../43/render"));
  EXPECT_TRUE(hasDotDotSegment("/orvane/rollup/.."));
  EXPECT_FALSE(hasDotDotSegment("/graphite/a..b/..c/"));
  EXPECT_FALSE(hasDotDotSegment("/graphite/./x"));
}

// The account is compared as text, so "07" is foreign to "7". It needs a segment between it and
// the version and a slash after it, otherwise the answer is NotFound.
TEST(GateRules, PrometheusAccountCheck) {
  struct Case {
    const char* path;
    // The path before percent-decoding. With "api%2F7/8" the decoded path puts account 7 first,
    // but the raw one has "api%2F7" as a single segment and so reaches 8 first.
    const char* raw;
    PromCheck want;
  } cases[] = {
      {"/prometheus/2.0/api/7/x", "/prometheus/2.0/api/7/x", PromCheck::Ok},
      {"/prometheus/2.0/api/07/x", "/prometheus/2.0/api/07/x", PromCheck::Foreign},
      {"/prometheus/2.0/7/x", "/prometheus/2.0/7/x", PromCheck::NotFound},
      {"/prometheus/2.0/api/7", "/prometheus/2.0/api/7", PromCheck::NotFound},
      {"/prometheus/2.0/a/b/7/x", "/prometheus/2.0/a/b/7/x", PromCheck::Ok},
      {"/prometheus/2.0/a/12/7/x", "/prometheus/2.0/a/12/7/x", PromCheck::Foreign},
      // An encoded slash would put another account first at the adapter.
      {"/prometheus/2.0/api/7/8/x", "/prometheus/2.0/api%2F7/8/x", PromCheck::Foreign},
      {"/prometheus/2.0/api/7/8/x", "/prometheus/2.0/api%2f7/8/x", PromCheck::Foreign},
      {"/prometheus/2.0/api/7/a b", "/prometheus/2.0/api/7/a%20b", PromCheck::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(checkPromAccount(c.path, c.raw, "7"), c.want) << c.raw;
}

TEST(GateRules, RequestIdsAreVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = platform::newUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The second member of the result is false when the id was already in the set, so a repeat
    // fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Every digit turns up in the random places: none is mapped onto another.
  std::set<char> digits;
  for (const auto& id : seen) digits.insert(id.begin(), id.end());
  // A std::set iterates in sorted order and '-' sorts before the digits, which fixes the expected
  // string.
  EXPECT_EQ(std::string(digits.begin(), digits.end()), "-0123456789abcdef");
}

TEST(GateRules, Base64IsStandardAndPadded) {
  EXPECT_EQ(platform::decodeBase64("YTpi"), "a:b");
  EXPECT_EQ(platform::decodeBase64("YQ=="), "a");
  EXPECT_EQ(platform::decodeBase64("YWI="), "ab");
  EXPECT_EQ(platform::decodeBase64(""), "");
  // Covers missing or misplaced padding, text after padding, the URL-safe characters "-" and "_",
  // and a trailing newline.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "YW=I", "a-_b", "YTpi\n"}) {
    EXPECT_FALSE(platform::decodeBase64(bad)) << bad;
  }
}

// A path matches at most one row of the route table, so the gate's
// allow-list and the storage rewrite, which once tested the prefixes in
// different orders, cannot disagree about which row a path falls under.
TEST(GateRules, NoRoutePrefixBeginsAnother) {
  for (const auto& a : tessaran::kRouteTable) {
    for (const auto& b : tessaran::kRouteTable) {
      // Compares addresses, not prefixes: a row always begins itself, but two separate rows with
      // equal prefixes must still fail.
      if (&a == &b) continue;
      EXPECT_FALSE(b.prefix.starts_with(a.prefix)) << a.prefix << " begins " << b.prefix;
    }
  }
}
