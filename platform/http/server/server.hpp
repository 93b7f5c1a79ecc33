#pragma once
// The HTTP/1.0 and 1.1 server: one listening socket, one io_context and
// thread per core, each accepted connection handed to the next thread and
// served there by one coroutine that reads requests in order (keep-alive
// and pipelining) and calls the handler for each.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http/message.hpp"
#include "platform/http/server/accepted_socket.hpp"
#include "platform/uring/loop_ring.hpp"

namespace platform::metrics {
class Counters;
}

namespace platform::http {

class ServerConn;
struct LoopConnections;

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Told of every request answered: Request::label as the handler left it (0
// for a request refused before any handler saw it), the status sent, and the
// time from the arrival of the whole head to the answer's last byte. Runs on
// the connection's loop for every request, so it must be cheap.
using ExchangeObserver = void (*)(unsigned label, int status, std::chrono::nanoseconds took);

// Client connections of every Server in the process so far.
struct ConnectionCounts {
  std::uint64_t accepted = 0;
  std::uint64_t closed = 0;
  std::uint64_t acceptErrors = 0;  // failed accepts that were retried
};
ConnectionCounts connectionCounts();

namespace detail {
// Behind connectionCounts: accepted, closed, accept errors.
const metrics::Counters& connectionCounters();
}  // namespace detail
// Where the server's own lines go (accept retries, failures that escaped a handler).
using LineLogger = std::function<void(const std::string&)>;

// Request heads beyond this many bytes get 431.
inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;

// Connections per thread that keep their coroutine while they wait for their
// next request. Starting the coroutine again for every request of a busy
// keep-alive connection costs about a twentieth of a proxied request's CPU
// time; keeping it costs about two kilobytes while the connection is idle.
// This many per thread bound that cost for a crowd of idle connections.
inline constexpr int kDefaultWarmConnections = 256;

class Server {
 public:
  Server(Handler handler, unsigned threads, LineLogger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (an empty host means every interface;
  // an empty address means port 80). The failure text names the address and
  // the system's reason, e.g. "listen tcp :7111: bind: address already in use".
  Error listen(const std::string& address);

  std::uint16_t port() const;

  // Accepts and serves on the calling thread and the worker threads until
  // accepting fails for good (or stop() is called); returns that failure.
  Error serve();

  // Starts serving on background threads only and returns at once (tests).
  void start();
  // Stops every thread and closes the listener (tests).
  void stop();

  // The io_context that serves a given worker index; connections and their
  // back-end exchanges run there.
  asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::size_t threads() const { return contexts_.size(); }

  // Runs a connection's request loop on its io_context (called from that
  // io_context when a waiting connection's next request comes in).
  void serveConnection(std::shared_ptr<ServerConn> conn);

  // How many connections per thread may wait for their next request inside
  // their coroutine (see ServerConn::run); the others wait with none. Set
  // before serving.
  void setWarmConnections(int perThread) { warmConnections_ = perThread; }
  int warmConnections() const { return warmConnections_; }

  // Whether each loop does its socket I/O through an io_uring instance of
  // its own when the kernel allows it (the default unless SOCKET_IO=epoll);
  // otherwise, or where setting one up fails, through Asio's reactor. Set
  // before serving.
  void setRing(bool on) { useRing_ = on; }

  // Drains the server; callable from any thread, and only the first call
  // counts. From then on every answer that starts carries "Connection:
  // close" and ends its connection, a connection found waiting for its next
  // request on two sweeps in a row (kDrainSweep apart) is closed, and the
  // listener goes on accepting. Once no client connection has been open and
  // none has arrived for kDrainQuiet, the listener takes what waits in its
  // backlog and closes. `done` runs once, on the first loop: with 0 when the
  // listener is closed and no client connection is left, or with the number
  // still open once `timeout` has passed. The server itself goes on
  // serving: ending the process is the caller's.
  void drain(std::chrono::nanoseconds timeout, std::function<void(std::size_t open)> done);
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  static constexpr std::chrono::milliseconds kDrainSweep{250};
  static constexpr std::chrono::milliseconds kDrainQuiet{1000};

  // Client connections open now: accepted and not yet closed.
  std::size_t clientConnections() const { return clients_.load(); }

  // Set before serving; none by default (and then no clock is read per
  // request).
  void setExchangeObserver(ExchangeObserver f) { observer_ = f; }
  ExchangeObserver exchangeObserver() const { return observer_; }

 private:
  asio::awaitable<void> acceptLoop();
  // Logs a handler's failure with the stack where it was caught.
  void logPanic(std::string head);
  // Runs one loop on the calling thread, with its ring when it may have one.
  void runLoop(asio::io_context& ctx);
  // Makes an accepted socket a connection served on `target`.
  void handOver(AcceptedFd fd, const asio::ip::tcp::endpoint& peer, std::size_t loop);

  // Closes, on loop `i`, the connections idle since the sweep before.
  asio::awaitable<void> sweepIdle(std::size_t i);
  asio::awaitable<void> watchDrain(std::chrono::steady_clock::time_point deadline,
                                   std::function<void(std::size_t)> done);
  // Whether a connection waits in the listener's backlog.
  bool backlogWaiting();
  // Ends a drain's accepting: takes what the backlog holds, then closes.
  void closeListener();

  friend class ServerConn;

  // Connections taken from the backlog before the loop serves others.
  static constexpr int kAcceptBatch = 64;

  Handler handler_;
  LineLogger log_;
  // Declared before the loops: connections that end with their loop still
  // unlink themselves and count down.
  std::atomic<std::size_t> clients_{0};
  std::vector<std::unique_ptr<LoopConnections>> connections_;  // one per loop
  std::atomic<bool> draining_{false};
  // Touched on the first loop only (the accept loop and the drain's watch).
  std::uint64_t handedOver_ = 0;
  bool listenerClosed_ = false;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> workers_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::string listenAddress_;
  Error acceptFailure_;
  std::atomic<bool> stopped_{false};
  int warmConnections_ = kDefaultWarmConnections;
  ExchangeObserver observer_ = nullptr;
  bool useRing_ = uring::ringWanted();
  std::atomic<bool> ringRefusalTold_{false};
};

}  // namespace platform::http
