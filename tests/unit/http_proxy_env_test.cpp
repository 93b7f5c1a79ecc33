// Which requests go through the outbound proxy, and how its address is read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http/client/proxy_env.hpp"

using platform::Error;
using platform::http::ProxyConfig;

namespace {

// Turns the three possible answers into one text: an error, the proxy's address, or "direct" when
// proxyFor() returns null. The error is looked at first, so that a failure is not taken for a
// direct route.
std::string route(const ProxyConfig& c, const char* scheme, const char* host) {
  Error err;
  auto* p = c.proxyFor(scheme, host, err);
  if (err) return "error: " + err.text();
  return p ? p->hostPort : "direct";
}

}  // namespace

// "p:1" is the proxy for http and "p:2" the one for https. A name entry covers the name and its
// subdomains, but not "badexample.com", which merely ends in the same letters. An address range
// matches literal addresses only, so "10.example.com" is still proxied.
TEST(ProxyConfig, NoProxyEntriesAndLoopback) {
  struct Case {
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* expect;
  } cases[] = {
      {"", "http", "example.com", "p:1"},
      {"", "https", "example.com", "p:2"},
      {"", "http", "localhost:8080", "direct"},
      {"", "http", "127.0.0.5", "direct"},
      {"", "http", "[::1]:80", "direct"},
      {"*", "http", "example.com", "direct"},
      {"example.com", "http", "example.com", "direct"},
      {"example.com", "http", "www.example.com", "direct"},
      {"example.com", "http", "badexample.com", "p:1"},
      {".example.com", "http", "example.com", "direct"},
      {".example.com", "http", "a.b.example.com", "direct"},
      {"*.example.com", "http", "a.example.com", "direct"},
      {"EXAMPLE.com", "http", "Example.COM:80", "direct"},
      {" other.org , example.com ", "http", "example.com", "direct"},
      {"example.com:8080", "http", "example.com:8080", "direct"},
      {"example.com:8080", "http", "example.com", "p:1"},
      {"example.com:443", "https", "example.com", "direct"},
      {"10.0.0.0/8", "http", "10.1.2.3", "direct"},
      {"10.0.0.0/8", "http", "11.1.2.3", "p:1"},
      {"10.0.0.0/8", "http", "10.example.com", "p:1"},
      {"192.168.1.1", "http", "192.168.1.1:81", "direct"},
      {"192.168.1.1", "http", "192.168.1.2", "p:1"},
      {"192.168.1.1:81", "http", "192.168.1.1", "p:1"},
      {"2001:db8::/32", "http", "[2001:db8::1]:8080", "direct"},
      {"2001:db8::/32", "http", "[2001:db9::1]", "p:1"},
  };
  for (const auto& tc : cases) {
    auto c = ProxyConfig::fromValues("http://p:1", "p:2", tc.noProxy);
    EXPECT_EQ(route(c, tc.scheme, tc.host), tc.expect)
        << "NO_PROXY=\"" << tc.noProxy << "\" " << tc.scheme << "://" << tc.host;
  }
}

TEST(ProxyConfig, ProxyAddresses) {
  {  // No https proxy configured: https goes directly even with an http proxy.
    auto c = ProxyConfig::fromValues("http://p:1", "", "");
    EXPECT_EQ(route(c, "https", "example.com"), "direct");
    // A no-proxy list alone doesn't count as configuration.
    EXPECT_TRUE(ProxyConfig::fromValues("", "", "x").empty());
  }
  {
    // The first address has no port and gets 80. In the second, the user part and the closing
    // slash don't show up in hostPort, the brackets stay, and the credentials appear only as the
    // authorization value.
    auto c = ProxyConfig::fromValues("http://proxy.example",
                                     "http://user:pa%20ss@[2001:db8::1]:3128/", "");
    Error err;
    EXPECT_EQ(c.proxyFor("http", "example.com", err)->hostPort, "proxy.example:80");
    EXPECT_TRUE(c.proxyFor("http", "example.com", err)->authorization.empty());
    auto* p = c.proxyFor("https", "example.com", err);
    // Stops the test on null, as the lines below dereference the pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->hostPort, "[2001:db8::1]:3128");
    EXPECT_EQ(p->authorization, "Basic dXNlcjpwYSBzcw==");
  }
  {  // An unusable value fails the requests it would serve, not the others.
    // Building the configuration reports nothing; the error comes out when a request asks for this
    // proxy.
    auto c = ProxyConfig::fromValues("socks5://p:1", "", "");
    EXPECT_EQ(route(c, "http", "example.com"),
              "error: invalid proxy address \"socks5://p:1\": unsupported proxy scheme \"socks5\"");
    // Loopback hosts bypass the proxy, so the bad value doesn't touch them.
    EXPECT_EQ(route(c, "http", "localhost"), "direct");
  }
}

TEST(ProxyConfig, UpperCaseVariablesWin) {
  const char* names[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                         "https_proxy", "NO_PROXY",   "no_proxy"};
  // Clears what the surrounding environment may have set, which would otherwise change the result.
  for (auto* n : names) ::unsetenv(n);
  ::setenv("HTTP_PROXY", "upper:1", 1);
  ::setenv("http_proxy", "lower:1", 1);
  ::setenv("https_proxy", "lower:2", 1);
  ::setenv("NO_PROXY", "", 1);  // empty: the lower-case one applies
  ::setenv("no_proxy", "skip.example", 1);
  // The variables are read here, once. The checks come after they have been removed again, so they
  // also show that the configuration keeps its own values.
  auto c = ProxyConfig::fromEnvironment();
  for (auto* n : names) ::unsetenv(n);
  EXPECT_EQ(route(c, "http", "example.com"), "upper:1");
  // HTTPS_PROXY is unset, so the lower-case variable is used.
  EXPECT_EQ(route(c, "https", "example.com"), "lower:2");
  EXPECT_EQ(route(c, "http", "skip.example"), "direct");
}
