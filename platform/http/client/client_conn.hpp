#pragma once
// A connection to a back end as the transport keeps it (the socket, the TLS
// layer over it for https, the read buffer the answer parser works from and
// the write buffers reused for every request sent over it), and the pool of
// idle connections of one io_context.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/stream_socket.hpp"

namespace platform::http {

class IdlePool;

class ClientConn {
 public:
  ClientConn(asio::ip::tcp::socket sock, std::shared_ptr<const void> tag, std::string key);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Moves a plain-text connection's I/O onto its loop's ring, when the loop
  // has one (see StreamSocket).
  void moveToRing() { sock_.moveToRing(); }
  const void* tag() const { return tag_.get(); }
  const std::string& key() const { return key_; }

  // Puts TLS over the socket; the handshake is the caller's.
  asio::ssl::stream<asio::ip::tcp::socket&>& startTls(asio::ssl::context& ctx) {
    return tls_.emplace(sock_.asio(), ctx);
  }
  bool isTls() const { return tls_.has_value(); }
  asio::ssl::stream<asio::ip::tcp::socket&>& tls() { return *tls_; }

  asio::awaitable<void> readHeader(ResponseParser& p, error_code& ec);
  asio::awaitable<void> readSome(ResponseParser& p, error_code& ec);
  // Makes the parser progress from the buffered bytes alone: true when that
  // settled it (`ec` says how), false when readSome is due.
  bool parseBuffered(ResponseParser& p, error_code& ec);
  // Writes every buffer; returns the bytes written (some, on failure).
  asio::awaitable<std::size_t> write(std::span<const asio::const_buffer> bufs, error_code& ec);
  // The same in two steps: what the socket takes at once (nothing over TLS),
  // then, awaited only when something is left, the rest after `skip` bytes.
  std::size_t writeNow(std::span<const asio::const_buffer> bufs, error_code& ec);
  asio::awaitable<std::size_t> writeRest(std::span<const asio::const_buffer> bufs, std::size_t skip,
                                         error_code& ec);

  // Closes the socket; pending operations end with an error.
  void close();
  // Closes because the request's context was cancelled.
  void abort() {
    cancelled_ = true;
    close();
  }
  bool cancelled() const { return cancelled_; }
  bool open() const { return sock_.is_open(); }

  boost::beast::flat_buffer& buffer() { return buf_; }
  std::string& head() { return head_; }
  // A body piece buffer, allocated at first need.
  std::vector<char>& bodyBuffer();

  // Counted in `open` (one more now, one less when this is destroyed).
  void countIn(std::shared_ptr<std::atomic<std::int64_t>> open) {
    open_ = std::move(open);
    open_->fetch_add(1, std::memory_order_relaxed);
  }

  // Set while a TLS handshake runs, so that a time-out firing after it
  // ended leaves the connection alone.
  bool handshaking = false;
  bool timedOut = false;

 private:
  friend class IdlePool;

  asio::awaitable<std::size_t> writeTls(std::span<const asio::const_buffer> bufs, std::size_t skip,
                                        error_code& ec);

  StreamSocket sock_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::shared_ptr<const void> tag_;
  std::string key_;
  boost::beast::flat_buffer buf_;
  std::string head_;
  std::vector<char> body_;
  bool cancelled_ = false;
  std::shared_ptr<std::atomic<std::int64_t>> open_;

  // Pool bookkeeping.
  IdlePool* pool_ = nullptr;
  bool idle_ = false;
  std::uint64_t idleGen_ = 0;
  char idlePeek_ = 0;  // where the idle watch peeks at a byte
};

// The idle connections of one Transport on one io_context, by pool key. Used
// only from that io_context's thread.
class IdlePool {
 public:
  explicit IdlePool(std::size_t maxPerKey) : maxPerKey_(maxPerKey) {}
  ~IdlePool();
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // The most recently parked connection for `key` that `reusable` accepts;
  // the ones it refuses are closed. Null when there is none.
  std::shared_ptr<ClientConn> take(std::string_view key,
                                   const std::function<bool(const void*)>& reusable);
  // Parks a connection (or closes it when its key has enough idle ones) and
  // watches it: one the back end closes, or sends anything on, is dropped.
  void put(std::shared_ptr<ClientConn> c);

  std::size_t idleCount(std::string_view key) const;
  // Idle connections over every key; may be read from any thread.
  std::size_t idleTotal() const { return total_.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void drop(ClientConn* c);

  // Changed only on this pool's thread (a plain store), read from others.
  void setTotal(std::size_t n) { total_.store(n, std::memory_order_relaxed); }
  std::atomic<std::size_t> total_{0};
  std::size_t maxPerKey_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ClientConn>>, KeyHash,
                     std::equal_to<>>
      idle_;
};

}  // namespace platform::http
