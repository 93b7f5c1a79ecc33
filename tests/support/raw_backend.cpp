/*
 * Serves loopback connections, each on its own thread, by handing them to a test's script as a
 * RawConn. Before the script runs, acceptLoop completes the TLS handshake if a context was given,
 * peeks at the first request line and answers node document requests itself. Peeking, readHead and
 * readBody share buf_, so bytes that one of them read ahead are there for the next. Shutdown goes
 * in order: end the accept thread, shut the open sockets down, join the connection threads.
 */
#include "tests/support/raw_backend.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/headers.hpp"

namespace testsupport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::vector<std::string> RawRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (platform::http::iequals(n, name)) out.push_back(v);
  }
  return out;
}

std::string RawRequest::field(std::string_view name) const {
  auto v = values(name);
  return v.empty() ? "<absent>" : v.front();
}

// The TLS stream only refers to sock_, so sock_ must be declared first and outlive it. Without a
// context tls_ stays empty, and handshake() and sni() must not be called.
RawConn::RawConn(tcp::socket s, ssl::context* tls) : sock_(std::move(s)) {
  if (tls) tls_.emplace(sock_, *tls);
}

bool RawConn::handshake() {
  error_code ec;
  tls_->handshake(ssl::stream_base::server, ec);
  return !ec;
}

std::string RawConn::sni() {
  const char* n = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

std::string RawConn::peekRequestLine() {
  error_code ec;
  for (;;) {
    std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (have.find("\r\n\r\n") != std::string_view::npos) {
      return std::string(have.substr(0, have.find("\r\n")));
    }
    // prepare only reserves room; commit adds the bytes that really came. A read may bring part of
    // the body or the next request as well, and that stays buffered.
    auto room = buf_.prepare(4096);
    std::size_t got = tls_ ? tls_->read_some(room, ec) : sock_.read_some(room, ec);
    if (ec) return {};
    buf_.commit(got);
  }
}

std::optional<RawRequest> RawConn::readHead() {
  // A Beast parser handles a single message, so each request gets a new one. It stays in place for
  // readBody to continue with.
  parser_.emplace();
  // Raises the body limit to 4 GiB, well above Beast's default for requests.
  parser_->body_limit(1ull << 32);
  error_code ec;
  std::size_t n = 0;
  for (;;) {
    std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
      // Counts the blank line in: for "GET / HTTP/1.1\r\n\r\n" the search finds 14 and n is 18.
      n = end + 4;
      break;
    }
    auto room = buf_.prepare(4096);
    std::size_t got = tls_ ? tls_->read_some(room, ec) : sock_.read_some(room, ec);
    if (ec) return std::nullopt;
    buf_.commit(got);
  }
  RawRequest r;
  r.rawHead.assign(static_cast<const char*>(buf_.data().data()), n);
  // The parser gets the head alone, so body bytes already received remain in buf_ for readBody. A
  // malformed head gives nullopt, like a closed connection.
  parser_->put(asio::buffer(r.rawHead), ec);
  buf_.consume(n);
  if (ec || !parser_->is_header_done()) return std::nullopt;
  const auto& m = parser_->get();
  r.method.assign(m.method_string());
  r.target.assign(m.target());
  r.chunked = parser_->chunked();
  for (const auto& f : m) {
    r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return r;
}

bool RawConn::readBody(RawRequest& r) {
  error_code ec;
  if (tls_) {
    beasthttp::read(*tls_, buf_, *parser_, ec);
  } else {
    beasthttp::read(sock_, buf_, *parser_, ec);
  }
  if (ec) return false;
  // The parser has removed any chunked framing, so this is the decoded content and not the bytes
  // on the wire.
  r.body = parser_->get().body();
  return true;
}

std::optional<RawRequest> RawConn::readRequest() {
  auto r = readHead();
  if (r && !readBody(*r)) return std::nullopt;
  return r;
}

bool RawConn::send(std::string_view bytes) {
  error_code ec;
  if (tls_) {
    asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()), ec);
  } else {
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  return !ec;
}

bool RawConn::waitClosed() {
  char b[4096];
  for (;;) {
    // Reads the descriptor directly, below TLS, so that the receive time-out set in acceptLoop
    // ends the wait. A reset counts as closed.
    ssize_t n = ::recv(sock_.native_handle(), b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// The blank after each path makes the whole target match: "GET /state?x HTTP/1.1" is left to the
// script.
bool answerNodeDocument(RawConn& c, const std::string& requestLine) {
  std::string body;
  if (requestLine.rfind("GET /state ", 0) == 0) {
    body = R"({"identity":"raw-node","current":""})";
  } else if (requestLine.rfind("GET /gossip/json ", 0) == 0) {
    body = R"([{"id":"raw-node","gossip_age":"0"}])";
  } else {
    return false;
  }
  // The request was only peeked at so far; this takes it out of buf_.
  c.readHead();
  c.send(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  return true;
}

RawBackend::RawBackend(Script script, ssl::context* tls)
    : script_(std::move(script)), tls_(tls), acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The thread starts last, when port_ is set and the socket already listens, so a client may
  // connect as soon as the constructor returns.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawBackend::~RawBackend() {
  // Once the accept thread is joined, nothing adds to threads_, and the loop below can walk it
  // without a lock.
  stopAccepting();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

void RawBackend::stopAccepting() {
  // Makes a second call harmless, as when a test stopped accepting before the destructor does.
  if (!acceptThread_.joinable()) return;
  // A listening socket that is shut down stops listening: the accept fails
  // and later connection attempts are refused.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptThread_.join();
  error_code ec;
  acceptor_.close(ec);
}

void RawBackend::acceptLoop() {
  for (;;) {
    tcp::socket s(io_);
    error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    ++accepted_;
    ++open_;
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    threads_.emplace_back([this, s = std::move(s)]() mutable {
      RawConn c(std::move(s), tls_);
      int fd = c.fd();
      {
        std::lock_guard lk(mu_);
        fds_.insert(fd);
      }
      if (!tls_ || c.handshake()) {
        // The proxy reads a node's state document before it uses the node;
        // those requests are answered here and never reach the script.
        std::string line = c.peekRequestLine();
        if (answerNodeDocument(c, line)) {
          // Takes the connection back out of accepted(). One that fails its handshake or closes
          // before a whole head has come stays counted.
          --accepted_;
        } else if (!line.empty()) {
          // All connection threads call the same script object, possibly at once, so state it
          // captures needs its own protection. It must not let an exception out of the thread.
          script_(c);
        }
      }
      std::lock_guard lk(mu_);
      fds_.erase(fd);  // before the socket closes and its number is reused
      --open_;
    });
  }
}

}  // namespace testsupport
