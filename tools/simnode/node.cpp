/*
 * Accepts HTTP connections and answers each request with a node document, a generated stream or an
 * echo, bent by the behaviour in force. The accept loop spawns one session per connection; a
 * session reads a request, refreshes the control state, picks the behaviour, builds an Answer and
 * lets respond() frame and write it. The control state, the acceptor and the request counts are
 * shared by all sessions without locks, which relies on the io_context being run by a single
 * thread. listen() must succeed before start().
 */
#include "tools/simnode/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <iostream>
#include <memory>

#include "tools/simnode/body.hpp"

namespace simnode {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

namespace {

// With this token co_await returns the error code as a value instead of throwing, so callers have
// to look at it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Plain bytes requested from a generated body per round, before gzip and chunk framing.
constexpr std::size_t kPiece = 32768;

// The query is cut off first: "/state?x=1" is a document, while "/state/" is not.
bool isDocument(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path == "/state" || path == "/gossip/json" || path == "/topology/xml" ||
         path.starts_with("/topology/xml/");
}

// Linger with a zero timeout makes close() drop unsent data and send a TCP reset instead of an
// orderly end, so the option has to be set before closing.
void resetConnection(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// Reads and drops whatever the peer sends until it closes.
asio::awaitable<void> drainUntilClosed(tcp::socket& s) {
  char tmp[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tuple);
    if (ec) co_return;
  }
}

struct Answer {
  unsigned status = 200;
  std::string contentType;
  std::string body;                     // used unless `stream`
  std::optional<std::uint64_t> stream;  // generated body of this length
};

// The size line is in hex: a piece of 32768 bytes starts with "8000". Never pass an empty piece,
// since a chunk of size 0 ends the body.
std::string chunk(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size) + std::string(piece) + "\r\n";
}

// Writes one answer; returns whether the connection may serve another request.
asio::awaitable<bool> respond(tcp::socket& s, const Request& req, const std::string& id,
                              const Behaviour& b, Answer a) {
  const bool noBody =
      req.method() == http::verb::head || a.status < 200 || a.status == 204 || a.status == 304;
  // A streamed body or one with trailers goes out without Content-Length. HTTP/1.1 clients get it
  // chunked; for HTTP/1.0 the close marks its end, which rules out keep-alive.
  const bool unframed = a.stream || !b.trailers.empty();
  const bool chunked = !noBody && unframed && req.version() >= 11;
  const bool closeDelimited = !noBody && unframed && !chunked;
  const bool keepAlive = req.keep_alive() && !closeDelimited && !b.close;

  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(a.status))) +
                     "\r\n";
  head += "X-Simnode-Id: " + id + "\r\n";
  head += "Content-Type: " + a.contentType + "\r\n";
  // The hash covers the plain body before gzip, so a client compares it after decoding. It is also
  // sent when the body itself is left out.
  head +=
      "X-Simnode-Body-Sha256: " + (a.stream ? streamSha256(*a.stream) : sha256Hex(a.body)) + "\r\n";
  if (b.gzip && !noBody) head += "Content-Encoding: gzip\r\n";
  std::string fixed;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    if (!b.trailers.empty()) {
      head += "Trailer: ";
      for (std::size_t i = 0; i < b.trailers.size(); ++i)
        head += (i ? ", " : "") + b.trailers[i].first;
      head += "\r\n";
    }
  } else if (!unframed) {
    // Built for HEAD too, because Content-Length needs its size even though the bytes are not
    // sent.
    fixed = b.gzip ? gzipAll(a.body) : a.body;
    if (a.status != 204 && a.status != 304 && a.status >= 200)
      head += "Content-Length: " + std::to_string(fixed.size()) + "\r\n";
  }
  if (!keepAlive)
    head += "Connection: close\r\n";
  else if (req.version() < 11)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";

  boost::system::error_code ec;
  if (noBody || !unframed) {
    if (!noBody) head += fixed;
    std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(head), tuple);
    co_return !ec && keepAlive;
  }

  // A body that goes out piece by piece, chunked or up to the close.
  std::optional<StreamPattern> pattern;
  if (a.stream) pattern.emplace(*a.stream);
  bool fixedSent = false;
  // Returns the next plain piece, and an empty string once the body is used up. A fixed body comes
  // as one piece; an empty one ends the loop below on its first round.
  auto nextPlain = [&]() -> std::string {
    if (pattern) return pattern->done() ? std::string() : pattern->next(kPiece);
    if (fixedSent) return {};
    fixedSent = true;
    return a.body;
  };
  std::unique_ptr<Gzip> gz;
  if (b.gzip) gz = std::make_unique<Gzip>();
  // The head waits here and leaves in the same write as the first output.
  std::string out = std::move(head);
  bool finished = false;
  // For a chunked body "hello" without gzip, the first round writes the head and "5\r\nhello\r\n";
  // the second gets no more input and writes the "0" chunk, the trailers and the blank line.
  while (!finished) {
    std::string plain = nextPlain();
    std::string piece;
    if (plain.empty()) {
      finished = true;
      if (gz) piece = gz->finish();
    } else {
      piece = gz ? gz->add(plain) : std::move(plain);
    }
    // Gzip may hold input back and return nothing. Framing that as a chunk would end the body
    // early.
    if (!piece.empty()) out += chunked ? chunk(piece) : piece;
    if (finished && chunked) {
      out += "0\r\n";
      for (const auto& t : b.trailers) out += t.first + ": " + t.second + "\r\n";
      out += "\r\n";
    }
    if (out.empty()) continue;
    std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(out), tuple);
    if (ec) co_return false;
    out.clear();
  }
  co_return keepAlive;
}

}  // namespace

// The lambda reads opts_, not the moved-from parameter, so opts_ must stay declared before
// control_ in the class.
Node::Node(asio::io_context& io, NodeOptions opts)
    : io_(io), opts_(std::move(opts)), control_(opts_.controlPath, [&] {
        Control c;
        c.identity = opts_.identifier;
        return c;
      }()) {}

std::string Node::listen(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  tcp::resolver r(io_);
  auto results = r.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return "resolve " + host + ":" + port + ": " + ec.message();
  endpoint_ = results.begin()->endpoint();
  if (!openListener()) return "listen " + host + ":" + port + ": " + lastError_;
  // Replaces port 0 with the port actually bound, so that a later reopening uses the same one.
  endpoint_ = acceptor_->local_endpoint();
  self_.host = endpoint_.address().to_string();
  self_.port = endpoint_.port();
  return {};
}

// Works on a local acceptor and stores it only when every step succeeded; after a failure
// acceptor_ is unchanged and lastError_ holds the reason.
bool Node::openListener() {
  auto a = std::make_shared<tcp::acceptor>(io_);
  boost::system::error_code ec;
  a->open(endpoint_.protocol(), ec);
  // Must precede bind(), so that reopening is not blocked by old connections of the same port
  // still in TIME_WAIT.
  if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a->bind(endpoint_, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    lastError_ = ec.message();
    return false;
  }
  acceptor_ = std::move(a);
  return true;
}

void Node::start() {
  // The listener was opened even so, because listen() has to learn the port that a later reopening
  // will use.
  if (control_.current().refuse) {
    acceptor_->close();
    acceptor_.reset();
  } else {
    asio::co_spawn(io_, acceptLoop(acceptor_), asio::detached);
  }
  if (!opts_.controlPath.empty()) asio::co_spawn(io_, watchControl(), asio::detached);
}

asio::awaitable<void> Node::acceptLoop(std::shared_ptr<tcp::acceptor> a) {
  while (a->is_open()) {
    auto [ec, s] = co_await a->async_accept(tuple);
    if (ec) {
      // Closing the acceptor aborts the pending accept, which is how this loop ends.
      if (!a->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: try again shortly.
      asio::steady_timer t(io_, std::chrono::milliseconds(10));
      co_await t.async_wait(tuple);
      continue;
    }
    asio::co_spawn(io_, session(std::move(s)), asio::detached);
  }
}

// Polling is needed besides the refresh in session(): while the listener is closed, no new
// connection could trigger a reopening.
asio::awaitable<void> Node::watchControl() {
  asio::steady_timer t(io_);
  for (;;) {
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(tuple);
    control_.refresh();
    applyListenerState();
  }
}

// A null acceptor_ means closed, so repeated calls do nothing until the setting flips. A failed
// reopening leaves it null and is tried again on the next call.
void Node::applyListenerState() {
  const bool refuse = control_.current().refuse;
  if (refuse && acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  } else if (!refuse && !acceptor_) {
    if (openListener()) {
      asio::co_spawn(io_, acceptLoop(acceptor_), asio::detached);
    } else {
      std::cerr << "simnode: cannot listen again on " << endpoint_ << ": " << lastError_
                << std::endl;
    }
  }
}

asio::awaitable<void> Node::session(tcp::socket s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  // Lives across requests, since a read may already have taken in bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.header_limit((1u << 20) + 4096);
    // The header is read on its own because a client that sent Expect may hold the body back until
    // it sees the 100 answer.
    std::tie(ec, std::ignore) = co_await http::async_read_header(s, buf, p, tuple);
    if (ec) co_return;
    if (beast::iequals(p.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(cont), tuple);
      if (ec) co_return;
    }
    std::tie(ec, std::ignore) = co_await http::async_read(s, buf, p, tuple);
    if (ec) co_return;
    Request req = p.release();

    control_.refresh();
    applyListenerState();
    // A copy, because other coroutines may refresh the control state while this one is suspended
    // in a delay or a write.
    const Control c = control_.current();
    if (c.refuse) {
      resetConnection(s);
      co_return;
    }
    std::string path(req.target().substr(0, req.target().find('?')));
    if (path == "/_simnode/requests") {
      // The tool's own view, untouched by behaviours and not counted.
      Answer a;
      a.contentType = "application/json";
      a.body = countsDocument(counts_);
      if (!co_await respond(s, req, opts_.identifier, Behaviour{}, std::move(a))) co_return;
      continue;
    }
    const bool document = opts_.role == Role::node && isDocument(req.target());
    // Documents keep the default behaviour unless the control state extends it to them. Request
    // headers are applied afterwards, on top of either choice.
    Behaviour b = !document || c.behaviourOnDocuments ? c.behaviour : Behaviour{};
    applyRequestHeaders(req, b);

    // The delay comes first and so combines with whatever follows. Of the next three, hang wins
    // over garbage, and garbage over reset.
    if (b.delay.count() > 0) {
      asio::steady_timer t(io_, b.delay);
      co_await t.async_wait(tuple);
    }
    if (b.hang) {
      co_await drainUntilClosed(s);
      co_return;
    }
    if (b.garbage) {
      static constexpr std::string_view junk = "SIMNODE \x01\x02\x03 this is not HTTP\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(junk), tuple);
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
      co_return;
    }
    if (b.reset) {
      resetConnection(s);
      co_return;
    }

    Answer a;
    a.status = b.status.value_or(200);
    if (document && path == "/state") {
      a.contentType = "application/json";
      a.body = stateDocument(c);
    } else if (document && path == "/gossip/json") {
      a.contentType = "application/json";
      a.body = gossipDocument(c);
    } else if (document) {
      a.contentType = "text/xml";
      a.body = topologyDocument(c, self_);
    } else if (b.stream) {
      a.contentType = "text/plain";
      a.stream = b.stream;
    } else {
      a.contentType = "application/json";
      a.body = echoDocument(opts_.identifier, req);
    }
    bool keep = co_await respond(s, req, opts_.identifier, b, std::move(a));
    // Requests that ended in a hang, garbage or a reset never get here and are not counted.
    ++counts_[path];
    if (!keep) {
      // Only the sending side is shut. Closing with unread input could make TCP send a reset and
      // cost the peer the end of the answer.
      s.shutdown(tcp::socket::shutdown_send, ec);
      // Let the peer see the end before the socket goes away.
      co_await drainUntilClosed(s);
      co_return;
    }
  }
}

}  // namespace simnode
