// How "host:port" texts are split, and what each reader of addresses (the
// dialer, the Host and X-Forwarded-For handling, the two listeners) makes
// of the texts on which their rules differ.
#include "platform/http/host_port.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "platform/http/client/dial.hpp"
#include "platform/http/client/transport.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/reverse_proxy.hpp"
#include "platform/http/server/admin_listener.hpp"
#include "platform/http/server/server.hpp"
#include "tests/support/run_await.hpp"

using namespace platform::http;

namespace {

boost::asio::awaitable<std::string> dialFailure(std::string address) {
  auto r = co_await dialTimeout("tcp", std::move(address), std::chrono::milliseconds(500));
  co_return r.err ? r.err.text() : "connected";
}

}  // namespace

TEST(HostPort, SplitsUnderEachRuleSet) {
  const HostPortRules plain{};
  const HostPortRules listen{.portAfterLastColon = true};
  const HostPortRules loose{.portAfterLastColon = true, .bareColons = true};
  const struct {
    const char* address;
    HostPortRules rules;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:80", plain, true, "example.com", "80"},
      {"[::1]:7111", plain, true, "::1", "7111"},
      {":80", plain, true, "", "80"},
      {"host:", plain, true, "host", ""},
      {"[::1]:", plain, true, "::1", ""},
      {"[]:80", plain, true, "", "80"},
      {"a]:80", plain, true, "a]", "80"},
      // Without a port the host is the whole text, or what the brackets hold.
      {"example.com", plain, false, "example.com", ""},
      {"", plain, false, "", ""},
      {"::1", plain, false, "::1", ""},
      {"::1:7111", plain, false, "::1:7111", ""},
      {"[::1]", plain, false, "::1", ""},
      {"[::1]x:80", plain, false, "::1", ""},
      {"[::1", plain, false, "[::1", ""},
      // A bracketed host ends at the first "]"; the port is all that follows.
      {"[::1]:80:90", plain, true, "::1", "80:90"},
      {"[a]b]:80", plain, false, "a", ""},
      {"[a:80", plain, false, "[a:80", ""},

      // Listen addresses: the port follows the last colon.
      {"127.0.0.1:9711", listen, true, "127.0.0.1", "9711"},
      {"[::1]:9711", listen, true, "::1", "9711"},
      {":9711", listen, true, "", "9711"},
      {"127.0.0.1", listen, false, "127.0.0.1", ""},
      {"::1:9711", listen, false, "::1:9711", ""},
      {"[::1]:80:90", listen, false, "::1", ""},
      {"[a]b]:80", listen, true, "a]b", "80"},
      {"[a:80", listen, true, "[a", "80"},

      // ... and, where bare colons are allowed, a host may hold them.
      {"::1:7111", loose, true, "::1", "7111"},
      {"[::1]:7111", loose, true, "::1", "7111"},
      {"[::1]:80:90", loose, true, "[::1]:80", "90"},
      {"127.0.0.1", loose, false, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " lastColon=" + (c.rules.portAfterLastColon ? "1" : "0") +
                 " bareColons=" + (c.rules.bareColons ? "1" : "0"));
    std::string_view host = "unset", port = "unset";
    EXPECT_EQ(splitHostPort(c.address, host, port, c.rules), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// The admin listener refuses a bare IPv6 address; the main listener takes
// one ("::1:7111" is host "::1"). Both name what is wrong the same way.
TEST(HostPort, ListenAddressTexts) {
  const struct {
    const char* address;
    const char* admin;  // validListenAddress's reason; empty: accepted
    const char* main;   // Server::listen's failure; empty: not tried (it would resolve a name)
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address",
       "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: invalid port", ""},
      {":99999", "address :99999: invalid port", "listen tcp :99999: address 99999: invalid port"},
      {":nope", "address :nope: invalid port", "listen tcp :nope: lookup tcp/nope: unknown port"},
      {"127.0.0.1:nope", "address 127.0.0.1:nope: invalid port",
       "listen tcp 127.0.0.1:nope: lookup 127.0.0.1: no such host"},
      {"::1:9711", "address ::1:9711: missing port in address", ""},
      {"[::1]:80:90", "address [::1]:80:90: missing port in address", ""},
      {"[a:80", "address [a:80: invalid host", ""},
      {"[a]b]:80", "address [a]b]:80: invalid host", ""},
      {"a b:1", "address a b:1: invalid host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string why;
    EXPECT_FALSE(validListenAddress(c.address, why));
    EXPECT_EQ(why, c.admin);
    if (*c.main != '\0') {
      Server s([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; }, 1,
               nullptr);
      auto err = s.listen(c.address);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.main);
    }
  }

  // The main listener's bare IPv6 address.
  Server probe([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; }, 1,
               nullptr);
  if (probe.listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
  Server s([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; }, 1,
           nullptr);
  auto err = s.listen("::1:0");
  EXPECT_FALSE(err) << err.text();
  EXPECT_NE(s.port(), 0);
}

TEST(HostPort, DialTexts) {
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: missing port in address"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
      {"[::1]:80:90", "dial tcp [::1]:80:90: unknown port"},
      {"127.0.0.1:nope", "dial tcp 127.0.0.1:nope: unknown port"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(testsupport::runAwait(io, dialFailure(c.address)), c.error);
  }
}

// A Host field or URL host without a port is dialed at the scheme's port;
// X-Forwarded-For takes the host of the client's "host:port".
TEST(HostPort, DialAddressAndForwardedFor) {
  const struct {
    const char* scheme;
    const char* host;
    const char* dial;
  } dials[] = {
      {"http", "example.com", "example.com:80"},
      {"https", "example.com", "example.com:443"},
      {"http", "example.com:8080", "example.com:8080"},
      {"http", "example.com:", "example.com:80"},
      {"http", "[::1]:8080", "[::1]:8080"},
      {"http", "[::1]", "[::1]:80"},
      {"https", "::1", "[::1]:443"},
      {"http", "[::1]x", "[::1]:80"},
  };
  for (const auto& d : dials) {
    EXPECT_EQ(dialAddress(d.scheme, d.host), d.dial) << d.scheme << "://" << d.host;
  }

  const struct {
    const char* remote;
    const char* sent;  // X-Forwarded-For from the client; null: none
    const char* forwarded;
  } remotes[] = {
      {"10.0.0.1:5000", nullptr, "10.0.0.1"},
      {"[::1]:5000", nullptr, "::1"},
      {"10.0.0.1:5000", "10.0.0.9", "10.0.0.9, 10.0.0.1"},
      {"no-port", nullptr, ""},
      {"::1", "10.0.0.9", "10.0.0.9"},
  };
  for (const auto& r : remotes) {
    SCOPED_TRACE(r.remote);
    Headers h;
    if (r.sent) h.add("X-Forwarded-For", r.sent);
    appendForwardedFor(h, r.remote);
    EXPECT_EQ(h.get("X-Forwarded-For"), r.forwarded);
  }
}
