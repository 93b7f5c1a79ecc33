#pragma once
// The client side of HTTP/1.1 that the reverse proxy talks to its back ends
// with: sends a Request over a pooled (or newly dialed) connection and hands
// back the answer's head with its body as a stream.
//
// Threading: a round trip runs entirely on the io_context of the coroutine
// that calls it, and so does every connection it uses. Idle connections are
// kept per Transport and per io_context, so the hot path takes no lock shared
// between threads.
//
// Lifetimes: a Transport must outlive every round trip and every
// ClientResponse it made, and it must be destroyed while none of the
// io_contexts it served is running (and before they are destroyed). A
// ClientResponse must be closed (or destroyed) before the request's Context
// goes away.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http/message.hpp"
#include "platform/http/parser.hpp"

namespace boost::asio {
class execution_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace platform::http {

class ClientConn;
class IdlePool;
class GzipInflater;

struct DialResult {
  asio::ip::tcp::socket socket;
  std::shared_ptr<const void> tag;  // kept with the connection, shown to TransportOptions::reusable
  Error err;
  // Where the connection leads, as a URL writes the host ("name" or
  // "name:port"), when the dialer connected elsewhere than it was asked (a
  // fail-over); empty when it connected where asked. The connection is then
  // pooled under that back end and TLS verifies that host's name.
  std::string host = {};
};

// Opens every new connection, on the calling coroutine's io_context.
// `network` is "tcp"; `address` is the "host:port" the request is meant for
// (the outbound proxy's when one applies). A dialer that connects elsewhere
// says where in DialResult::host. A dial is not cancelled: it may outlive the
// request that started it, so a dialer must not use `ctx` after its first
// suspension.
using Dialer = std::function<asio::awaitable<DialResult>(Context* ctx, std::string network,
                                                         std::string address)>;

// The address a dialer is asked for when a request goes to `scheme://host`
// directly: the host with the scheme's port filled in ("name:443").
std::string dialAddress(std::string_view scheme, std::string_view host);

struct TransportOptions {
  Dialer dialer;  // required: the only source of new connections
  std::chrono::milliseconds tlsHandshakeTimeout{100};
  // Idle connections kept per pool key (scheme, host and outbound proxy);
  // they are never closed for idleness.
  std::size_t maxIdlePerHost = 256;
  // Ask for gzip and decompress transparently when the request leaves the
  // encoding open.
  bool compression = true;
  // Sent when the request has no "User-Agent" header at all.
  std::string defaultUserAgent;
  // When set, an idle connection whose tag this refuses is closed instead of reused.
  std::function<bool(const void* tag)> reusable;
  // Go through the outbound proxy that HTTP_PROXY, HTTPS_PROXY and NO_PROXY
  // name. A transport whose dialer picks its own back ends turns this off:
  // its requests then never carry a proxy's request form or credentials.
  bool proxyFromEnvironment = true;
};

// Failures a body read reports besides the socket's and the parser's own.
enum class TransportErrc {
  canceled = 1,  // "context canceled"
  closed,        // the response was closed before its body ended
};
const boost::system::error_category& transportCategory();
inline error_code makeTransportError(TransportErrc e) {
  return {static_cast<int>(e), transportCategory()};
}

class ClientResponse {
 public:
  ClientResponse();
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status = 0;
  std::string statusText;  // "200 OK": the code, a blank and the reason as sent
  unsigned version = 11;   // 10 or 11
  Headers header;
  Headers trailers;                 // complete once the body has been read to its end
  std::int64_t contentLength = -1;  // -1 when unknown
  bool uncompressed = false;        // the transport decompressed a gzip answer

  // Reads up to `buf.size()` (> 0) body bytes. Returns 0 with no error at the
  // end of the body; 0 with `ec` set on failure (the connection is closed
  // then, and every later read reports the same failure).
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec);

  // Whether the body has been read to its end without failure.
  bool bodyComplete() const { return ended_ && !failure_; }

  // Done with the answer: the connection goes back to the pool only when the
  // body was read to its end and the exchange allows reuse (that already
  // happened when the last read ended the body); otherwise it is closed.
  void close();

 private:
  friend class Transport;

  void attach(std::shared_ptr<ClientConn> conn, IdlePool* pool, Context* ctx);
  // Ends the exchange: parks the connection when `reuse` and it is in order,
  // closes it otherwise, and stops watching the context.
  void release(bool reuse);
  void fail(error_code ec);
  // The body as framed on the wire. `direct`: the caller's read itself
  // (not the inflater's), which also answers for failure_ and ended_.
  asio::awaitable<std::size_t> readRaw(asio::mutable_buffer buf, error_code& ec, bool direct);
  asio::awaitable<std::size_t> readInflated(asio::mutable_buffer buf, error_code& ec);

  std::shared_ptr<ClientConn> conn_;
  IdlePool* pool_ = nullptr;
  Context* ctx_ = nullptr;
  std::size_t cancelHandle_ = 0;
  std::optional<ResponseParser> parser_;
  std::unique_ptr<GzipInflater> gzip_;
  bool reusable_ = false;  // the exchange itself allows keeping the connection
  bool rawEnded_ = false;  // the body as framed on the wire has ended
  bool ended_ = false;     // the body as handed to the caller has ended
  error_code failure_;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `req` to req.url.scheme://req.url.host and waits for the answer's
  // status and headers. On failure returns null and sets `err`.
  asio::awaitable<std::unique_ptr<ClientResponse>> roundTrip(Request& req, Error& err);

  // Idle connections this Transport keeps on the calling thread's
  // io_context for `scheme://host` (no outbound proxy) (tests).
  std::size_t idleConnections(asio::execution_context& ctx, const std::string& scheme,
                              const std::string& host);

  const TransportOptions& options() const { return opts_; }

  // This transport's back-end connections now: open (dialed and not yet
  // closed) and idle in its pools. May be called from any thread.
  struct ConnectionStats {
    std::int64_t open = 0;
    std::uint64_t idle = 0;
  };
  ConnectionStats connectionStats();

 private:
  struct Target;
  struct BodyWrite;

  IdlePool& poolFor(asio::execution_context& ctx);
  asio::ssl::context* tlsContext(Error& err);
  // Where requests for `scheme://host` go (built once per thread); no
  // outbound proxy applies unless `proxied`.
  static std::shared_ptr<const Target> targetFor(std::string_view scheme, std::string_view host,
                                                 bool proxied, Error& err);
  // A new connection for `target`; `reached` is set to where it leads.
  asio::awaitable<std::shared_ptr<ClientConn>> connect(Context* ctx,
                                                       std::shared_ptr<const Target> target,
                                                       IdlePool& pool,
                                                       std::shared_ptr<const Target>& reached,
                                                       Error& err);
  asio::awaitable<std::shared_ptr<ClientConn>> dial(Context* ctx, std::shared_ptr<const Target> t,
                                                    std::shared_ptr<const Target>& reached,
                                                    Error& err);
  asio::awaitable<Error> proxyConnect(ClientConn& c, const Target& t);
  asio::awaitable<Error> handshake(std::shared_ptr<ClientConn> c, const Target& t);
  asio::awaitable<Error> exchange(Request& req, const Target& t, ClientResponse& resp,
                                  bool& nothingWritten, bool& stale);
  asio::awaitable<void> writeRest(std::shared_ptr<BodyWrite> st, std::shared_ptr<ClientConn> conn,
                                  Request& req);
  void buildHead(std::string& out, const Request& req, const Target& t, bool& addedGzip,
                 bool& sentClose) const;

  TransportOptions opts_;
  const std::uint64_t id_;
  std::once_flag tlsOnce_;
  std::unique_ptr<asio::ssl::context> tls_;
  Error tlsInitError_;
  std::shared_ptr<std::atomic<std::int64_t>> open_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::mutex mu_;  // guards pools_ (taken once per thread and io_context)
  std::vector<std::pair<asio::execution_context*, std::unique_ptr<IdlePool>>> pools_;
};

}  // namespace platform::http
