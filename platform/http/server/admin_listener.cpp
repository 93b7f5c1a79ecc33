/*
 * Checks and binds a listen address, then accepts connections in one coroutine and serves each in
 * a coroutine of its own. `listen` has to succeed before `start`, which does nothing without an
 * acceptor. The accept loop and the sessions share ownership of one `State`, so the route and the
 * acceptor stay valid for them even after the listener object is gone. A session reads a request,
 * asks the route for the answer, writes it and repeats while the connection is kept alive.
 */
#include "platform/http/server/admin_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/http/host_port.hpp"
#include "platform/http/server/listen_socket.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Set anew before each read and each write. It bounds the whole operation, so a request that
// trickles in slowly is cut off as well.
constexpr auto kIdle = std::chrono::seconds(60);

// A listen address: "host:port", "[v6]:port"; a bare IPv6 address has no port.
constexpr HostPortRules kListenAddress{.portAfterLastColon = true};

}  // namespace

// Only looks at the text and resolves nothing, so a well-formed name that does not exist passes
// here and fails in `listen`.
bool validListenAddress(std::string_view address, std::string& why) {
  std::string_view host, port;
  if (!splitHostPort(address, host, port, kListenAddress)) {
    why = "address " + std::string(address) + ": missing port in address";
    return false;
  }
  unsigned long p = 0;
  // Five digits at most keep `p` below 100000, so it cannot overflow: "70000" is computed in full
  // and then refused by the range check, while "123456" is refused for its length.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || p > 65535) {
    why = "address " + std::string(address) + ": invalid port";
    return false;
  }
  for (char c : host) {
    // The cast matters because `isalnum` is undefined for negative values, which a plain `char`
    // above 127 may have. An empty host skips this loop and passes.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '_' || c == '%')) {
      why = "address " + std::string(address) + ": invalid host";
      return false;
    }
  }
  return true;
}

struct AdminListener::State {
  std::vector<asio::io_context*> loops;
  AdminRoute route;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Counts accepts to pick the loop in turn. Only the accept coroutine touches it, so it needs no
  // lock.
  std::size_t next = 0;
};

AdminListener::AdminListener(std::vector<asio::io_context*> loops, AdminRoute route)
    : state_(std::make_shared<State>()) {
  state_->loops = std::move(loops);
  state_->route = std::move(route);
}

// The close ends a waiting accept with `operation_aborted`, which ends the accept loop. Sessions
// already running go on with their share of the state.
AdminListener::~AdminListener() {
  if (state_->acceptor) {
    error_code ec;
    state_->acceptor->close(ec);
  }
}

Error AdminListener::listen(const std::string& address) {
  auto fail = [&](const std::string& why) {
    return Error::make("listen tcp " + address + ": " + why);
  };
  std::string why;
  if (!validListenAddress(address, why)) return fail(why);
  std::string_view hostView, portView;
  splitHostPort(address, hostView, portView, kListenAddress);
  const std::string host(hostView), port(portView);
  auto& ctx = *state_->loops.front();
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // The port has passed the digit and range checks above, so `stoul` cannot throw and the cast
    // loses nothing.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup " + host + ": no such host");
    ep = results.begin()->endpoint();
  }
  auto opened = openListener(ctx, ep, host.empty());
  if (opened.err) return fail(opened.err.text());
  auto acc = std::move(opened.value);
  state_->acceptor = std::move(acc);
  return Error();
}

std::uint16_t AdminListener::port() const {
  error_code ec;
  return state_->acceptor ? state_->acceptor->local_endpoint(ec).port() : 0;
}

namespace {

asio::awaitable<void> session(std::shared_ptr<AdminListener::State> st, tcp::socket sock);

}  // namespace

void AdminListener::start() {
  if (!state_->acceptor) return;
  auto st = state_;
  asio::co_spawn(
      *st->loops.front(),
      [st]() -> asio::awaitable<void> {
        for (;;) {
          // The socket is created on the chosen loop although the accept itself runs on the first
          // one. With three loops, connections go to loops 0, 1, 2, 0 and so on.
          auto& loop = *st->loops[st->next++ % st->loops.size()];
          error_code ec;
          tcp::socket s =
              co_await st->acceptor->async_accept(loop, asio::redirect_error(use_awaitable, ec));
          // An accept may have completed just before the close, without an error, so the acceptor
          // is checked too.
          if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
          if (ec) {
            // A connection that failed before it was taken, or no descriptors
            // left: the next accept may do, but not in a tight loop on a
            // loop that also serves clients.
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
          }
          asio::co_spawn(loop, session(st, std::move(s)), asio::detached);
        }
      },
      asio::detached);
}

namespace {

asio::awaitable<void> session(std::shared_ptr<AdminListener::State> st, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  // Outlives the single request: bytes of a following request that were read along with this one
  // stay here for the next round. The parser is made anew each time, as it handles one message
  // only.
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // A request over either limit makes the read fail, which ends the connection without an
    // answer.
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(kIdle);
    error_code ec;
    co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) break;  // the peer left, went quiet, or sent something that is not HTTP
    const auto& req = parser.get();
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    const bool head = req.method() == bhttp::verb::head;
    if (req.method() != bhttp::verb::get && !head) {
      res.result(bhttp::status::method_not_allowed);
      res.set(bhttp::field::allow, "GET, HEAD");
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "method not allowed\n";
    } else {
      std::string_view target = req.target();
      // Without a '?', `find` gives `npos` and the whole target is the path. The view points into
      // the parser's request, which lives until the end of this round and so through the wait for
      // the route.
      const std::string_view path = target.substr(0, target.find('?'));
      AdminAnswer a = co_await st->route(path);
      res.result(a.status);
      res.set(bhttp::field::content_type, a.contentType);
      res.body() = std::move(a.body);
    }
    // Sets Content-Length from the body, so it has to run before a HEAD answer's body is cleared.
    res.prepare_payload();
    if (head) res.body().clear();  // the length stays that of the GET answer
    stream.expires_after(kIdle);
    co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  error_code ec;
  // Tells the peer that no more answers follow. The error is ignored, as the peer may be gone
  // already; the socket closes with `stream`.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

}  // namespace platform::http
