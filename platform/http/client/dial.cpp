/*
 * Opens a TCP connection under one time limit. A single timer is armed before the name lookup and
 * raced against the lookup, then against each connect attempt, so time used by one step is gone
 * for the next. Candidate addresses are tried one after the other in the order they were found,
 * and the first that connects ends the call. Failures come back as text in the result's error.
 */
#include "platform/http/client/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "platform/http/host_port.hpp"

namespace platform::http {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

// The strings are taken by value because the coroutine uses them after it has been suspended, when
// a caller's temporaries could be gone.
asio::awaitable<Result<tcp::socket>> dialTimeout(std::string network, std::string address,
                                                 std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  Result<tcp::socket> r{tcp::socket(ex), Error()};
  auto fail = [&](const std::string& what) {
    r.err = Error::make("dial " + network + " " + address + ": " + what);
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    r.err = Error::make("dial " + network + ": unknown network " + network);
    co_return r;
  }
  std::string_view hostView, portView;
  if (!splitHostPort(address, hostView, portView)) {
    r.err = Error::make("dial " + network + ": address " + address + ": missing port in address");
    co_return r;
  }
  const std::string host(hostView), port(portView);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  unsigned long portNumber = 0;
  // `stoul` stops quietly at the first non-digit, so `used` is compared to refuse "80x". A port
  // that is no number fails here only for a literal address; with a host name its text goes to the
  // resolver, which also knows service names such as "http".
  try {
    std::size_t used = 0;
    portNumber = std::stoul(port, &used);
    if (used != port.size() || portNumber > 65535) throw std::invalid_argument("port");
  } catch (...) {
    portNumber = 0;
    if (!ec) {
      fail("unknown port");
      co_return r;
    }
  }
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(ex);
    // The index tells who finished first: 0 the lookup, 1 the timer; the loser is cancelled. The
    // redirected error makes a failed lookup count as finished. Thrown instead, it would leave
    // `||` waiting for the timer.
    auto res =
        co_await (resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec)) ||
                  timer.async_wait(use_awaitable));
    if (res.index() == 1) {
      fail("i/o timeout");
      co_return r;
    }
    if (ec) {
      r.err = Error::make("dial " + network + ": lookup " + host + ": no such host");
      co_return r;
    }
    for (const auto& e : std::get<0>(res)) {
      const auto& ep = e.endpoint();
      if (network == "tcp4" && !ep.address().is_v4()) continue;
      if (network == "tcp6" && !ep.address().is_v6()) continue;
      endpoints.push_back(ep);
    }
    if (endpoints.empty()) {
      r.err = Error::make("dial " + network + ": lookup " + host + ": no such host");
      co_return r;
    }
  }

  std::string lastFailure;
  for (const auto& ep : endpoints) {
    // Each attempt gets a new socket, and a failed one closes at the end of its round. When every
    // address fails, only the last one's text is reported.
    tcp::socket sock(ex);
    ec = {};
    auto res = co_await (sock.async_connect(ep, asio::redirect_error(use_awaitable, ec)) ||
                         timer.async_wait(use_awaitable));
    // The deadline is shared, so addresses not yet tried have no time left either.
    if (res.index() == 1) {
      r.err = Error::make("dial " + network + " " + endpointText(ep) + ": i/o timeout");
      co_return r;
    }
    if (!ec) {
      int one = 1;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      r.value = std::move(sock);
      co_return r;
    }
    lastFailure = "dial " + network + " " + endpointText(ep) +
                  ": connect: " + lowerFirst(std::strerror(ec.value()));
  }
  r.err = Error::make(lastFailure);
  co_return r;
}

}  // namespace platform::http
