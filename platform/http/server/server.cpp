#include "platform/http/server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/http/host_port.hpp"
#include "platform/http/server/accepted_socket.hpp"
#include "platform/http/server/listen_socket.hpp"
#include "platform/http/server/server_conn.hpp"
#include "platform/metrics/metric.hpp"
#include "platform/stack.hpp"
#include "platform/symboliser.hpp"
#include "platform/uring/loop_ring.hpp"

namespace platform::http {

using asio::use_awaitable;
using asio::ip::tcp;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string sysText(int err) {
  return lowerFirst(std::strerror(err));
}

// "host:port", "[v6host]:port" for IPv6. Made for every connection: an IPv4
// address is written here, as the C library's formatting costs about as
// much as parsing a request head.
std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  char buf[24];
  char* p = buf;
  char* const end = buf + sizeof buf;
  const auto bytes = a.to_v4().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, end, static_cast<unsigned>(bytes[i])).ptr;
  }
  *p++ = ':';
  p = std::to_chars(p, end, static_cast<unsigned>(ep.port())).ptr;
  return std::string(buf, p);
}

// Set on the listening socket: accepted connections inherit these options,
// which spares four system calls per connection.
void setConnectionOptions(int fd) {
  int one = 1, secs = 180;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A connection is handed to accept once its first bytes are in (or after
  // about this many seconds without): an HTTP client speaks first, so its
  // request is read at once, with no readiness wait and no failed read.
  int deferSecs = 5;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSecs, sizeof deferSecs);
}

// Failures of accept worth a pause and a retry (an empty backlog and a
// connection that failed before it was taken are met before this).
bool temporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string delayText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1)) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

namespace detail {

// accepted, closed, accept errors.
const metrics::Counters& connectionCounters() {
  static const metrics::Counters c(3);
  return c;
}

}  // namespace detail

ConnectionCounts connectionCounts() {
  const auto v = detail::connectionCounters().values();
  return ConnectionCounts{v[0], v[1], v[2]};
}

Server::Server(Handler handler, unsigned threads, LineLogger log)
    : handler_(std::move(handler)), log_(std::move(log)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    connections_.push_back(std::make_unique<LoopConnections>());
  }
}

Server::~Server() {
  stop();
}

Error Server::listen(const std::string& address) {
  listenAddress_ = address;
  std::string addr = address.empty() ? ":80" : address;
  auto fail = [&](const std::string& why) {
    return Error::make("listen tcp " + addr + ": " + why);
  };
  // The port follows the last colon; an IPv6 host may go without brackets.
  std::string_view hostView, portView;
  if (!splitHostPort(addr, hostView, portView, {.portAfterLastColon = true, .bareColons = true}))
    return fail("address " + addr + ": missing port in address");
  const std::string host(hostView), port(portView);
  auto& ctx = *contexts_[0];
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      std::size_t used = 0;
      p = std::stoul(port, &used);
      if (used != port.size() || p > 65535) return fail("address " + port + ": invalid port");
    } catch (...) {
      if (port == "http") {
        p = 80;
      } else {
        return fail("lookup tcp/" + port + ": unknown port");
      }
    }
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return fail("lookup " + host + ": no such host");
    ep = results.begin()->endpoint();
  }
  auto opened = openListener(ctx, ep, host.empty(), setConnectionOptions);
  if (opened.err) return fail(opened.err.text());
  auto acc = std::move(opened.value);
  // Accepts are tried without waiting; an empty backlog is waited for.
  acc->non_blocking(true, ec);
  acceptor_ = std::move(acc);
  return Error();
}

std::uint16_t Server::port() const {
  return acceptor_ ? acceptor_->local_endpoint().port() : 0;
}

asio::awaitable<void> Server::acceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  int taken = 0;
  for (;;) {
    tcp::endpoint peer;
    AcceptedFd fd = acceptNow(acceptor_->native_handle(), peer);
    if (fd.get() >= 0) {
      delay = std::chrono::milliseconds(0);
      handOver(std::move(fd), peer, next);
      ++handedOver_;
      next = (next + 1) % contexts_.size();
      // The backlog is taken in one go, so that a crowd of clients
      // connecting at once (every load balancer's health round, a client
      // pool starting) is not let in one per round of the loop; but after
      // this many the connections already in get their turn.
      if (++taken == kAcceptBatch) {
        taken = 0;
        co_await asio::post(acceptor_->get_executor(), use_awaitable);
        if (stopped_) co_return;
      }
      continue;
    }
    const int err = errno;
    boost::system::error_code ec;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      taken = 0;
      co_await acceptor_->async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(use_awaitable, ec));
      if (stopped_ || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        acceptFailure_ = Error::make("accept tcp: " + sysText(ec.value()));
        co_return;
      }
      continue;
    }
    if (stopped_) co_return;
    // A connection that failed between its handshake and its accept: the
    // next one may be fine.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (temporaryAcceptError(err)) {
      detail::connectionCounters().inc(2);
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
      if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
      if (log_) {
        std::string where = "accept tcp " + endpointText(acceptor_->local_endpoint(ec)) +
                            ": accept4: " + sysText(err);
        log_("http: Accept error: " + where + "; retrying in " + delayText(delay));
      }
      asio::steady_timer t(acceptor_->get_executor());
      t.expires_after(delay);
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped_) co_return;
      continue;
    }
    acceptFailure_ = Error::make("accept tcp: " + sysText(err));
    co_return;
  }
}

void Server::handOver(AcceptedFd fd, const tcp::endpoint& peer, std::size_t loop) {
  asio::io_context& target = *contexts_[loop];
  // The descriptor is adopted by the connection's own loop, on that loop's
  // thread, and read at once: its request is in already (the listener
  // defers accepting until it is). Should the loop stop first, the
  // descriptor closes with the dropped task; only a connection that was
  // adopted counts as accepted.
  asio::post(target, [this, fd = std::move(fd), peer, &target, loop,
                      slot = ClientSlot(clients_)]() mutable {
    boost::system::error_code ec;
    StreamSocket sock = StreamSocket::adopt(target, fd.release(), peer.protocol(), ec);
    if (ec) return;
    auto conn =
        std::make_shared<ServerConn>(std::move(sock), endpointText(peer), *this, std::move(slot));
    connections_[loop]->list.push_back(*conn);
    conn->waitForRequest();
  });
}

void Server::serveConnection(std::shared_ptr<ServerConn> conn) {
  auto* c = conn.get();
  auto* self = this;
  asio::co_spawn(c->socket().get_executor(), c->run(handler_),
                 [conn = std::move(conn), self](std::exception_ptr ep) {
                   if (!ep) return;
                   std::string what;
                   try {
                     std::rethrow_exception(ep);
                   } catch (const AbandonResponse&) {
                     return;
                   } catch (const std::exception& e) {
                     what = e.what();
                   } catch (...) {
                     what = "unknown failure";
                   }
                   if (self->log_)
                     self->logPanic("http: panic serving " + conn->remoteAddress() + ": " + what);
                 });
}

void Server::logPanic(std::string head) {
  Stack stack = Stack::capture();
  std::string known;
  // Symbolising may read the binary's debug information, for which an event
  // loop must not wait: the symboliser's worker finishes the line then.
  if (!symboliser::started() || stack.formatKnown(known)) {
    log_(head + "\n" + (symboliser::started() ? known : stack.format()));
    return;
  }
  symboliser::post([log = log_, head = std::move(head), stack = std::move(stack)] {
    log(head + "\n" + stack.format());
  });
}

void Server::start() {
  for (auto& c : contexts_) {
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        c->get_executor()));
  }
  asio::co_spawn(*contexts_[0], acceptLoop(), asio::detached);
  for (auto& c : contexts_) {
    auto* ctx = c.get();
    workers_.emplace_back([this, ctx] { runLoop(*ctx); });
  }
}

Error Server::serve() {
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    auto* ctx = contexts_[i].get();
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        ctx->get_executor()));
    workers_.emplace_back([this, ctx] { runLoop(*ctx); });
  }
  // The first context serves connections too, so it runs until accepting
  // fails. It runs in one run() call, not a loop of run_one(): Asio keeps
  // the freed memory of coroutine frames and handlers for reuse only for as
  // long as one run call lasts, and with run_one every request's frames went
  // back to the allocator.
  auto& ctx0 = *contexts_[0];
  // A drain closes the listener at its end and goes on serving what it took.
  asio::co_spawn(ctx0, acceptLoop(), [this, &ctx0](std::exception_ptr) {
    if (!listenerClosed_) ctx0.stop();
  });
  auto guard = asio::make_work_guard(ctx0);
  runLoop(ctx0);
  return acceptFailure_ ? acceptFailure_ : Error::make("http: Server closed");
}

void Server::runLoop(asio::io_context& ctx) {
  uring::LoopRing* ring = nullptr;
  if (useRing_) {
    std::string why;
    ring = uring::LoopRing::start(ctx, why);
    // Said once: the loops of one machine fail for one reason.
    if (ring == nullptr && log_ && !ringRefusalTold_.exchange(true))
      log_("http: event loops use epoll for socket I/O: " + why);
  }
  uring::countLoop(ring != nullptr, 1);
  ctx.run();
  uring::countLoop(ring != nullptr, -1);
  if (ring != nullptr) ring->drain();
}

void Server::drain(std::chrono::nanoseconds timeout, std::function<void(std::size_t)> done) {
  if (draining_.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    asio::co_spawn(*contexts_[i], sweepIdle(i), asio::detached);
  }
  asio::co_spawn(*contexts_[0], watchDrain(deadline, std::move(done)), asio::detached);
}

asio::awaitable<void> Server::sweepIdle(std::size_t i) {
  asio::steady_timer timer(*contexts_[i]);
  for (;;) {
    // Closing lets a connection go only once its read completes, later:
    // the list stays as it is while it is walked.
    for (ServerConn& c : connections_[i]->list) c.drainSweep();
    timer.expires_after(kDrainSweep);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec || stopped_) co_return;
  }
}

bool Server::backlogWaiting() {
  if (!acceptor_ || !acceptor_->is_open()) return false;
  pollfd p{acceptor_->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void Server::closeListener() {
  // What waits in the backlog is taken first: closing resets it.
  for (;;) {
    tcp::endpoint peer;
    AcceptedFd fd = acceptNow(acceptor_->native_handle(), peer);
    if (fd.get() < 0) break;
    handOver(std::move(fd), peer, 0);
  }
  listenerClosed_ = true;
  boost::system::error_code ec;
  acceptor_->close(ec);
}

asio::awaitable<void> Server::watchDrain(std::chrono::steady_clock::time_point deadline,
                                         std::function<void(std::size_t)> done) {
  // Connections are counted when the accept loop, on this loop too, takes
  // them from the backlog, so none is missed between the looks. A balancer
  // that has not yet seen the drain keeps opening connections, one per
  // request (each answer closes its own): only a quiet moment with none
  // open and none arriving says that nothing is routed here any more. Then
  // the listener is closed, after taking what its backlog holds, so that a
  // late connection is refused (which a balancer retries elsewhere) rather
  // than reset with its request when the process ends.
  constexpr std::chrono::milliseconds kLook{50};
  asio::steady_timer timer(*contexts_[0]);
  std::optional<std::chrono::steady_clock::time_point> quietSince;
  std::uint64_t seen = handedOver_;
  for (;;) {
    const std::size_t open = clients_.load();
    const auto now = std::chrono::steady_clock::now();
    const bool listening = acceptor_ && acceptor_->is_open();
    if (open == 0 && !listening) {
      done(0);
      co_return;
    }
    if (now >= deadline) {
      done(open);
      co_return;
    }
    if (listening) {
      const bool quiet = open == 0 && handedOver_ == seen && !backlogWaiting();
      seen = handedOver_;
      if (!quiet) {
        quietSince.reset();
      } else if (!quietSince) {
        quietSince = now;
      } else if (now - *quietSince >= kDrainQuiet) {
        closeListener();
        continue;
      }
    }
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        kLook, deadline - std::chrono::steady_clock::now()));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec || stopped_) co_return;
  }
}

void Server::stop() {
  if (stopped_.exchange(true)) return;
  if (acceptor_) {
    asio::post(*contexts_[0], [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
    });
  }
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  // No thread runs now: close the listener here, so that the port refuses
  // connections at once (the close posted above may never have run).
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

}  // namespace platform::http
