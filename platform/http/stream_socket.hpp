#pragma once
// The socket of a connection, client or back end: Asio's own, registered
// with the loop's reactor, or, when the loop has a ring (platform/uring), a
// bare descriptor whose reads and writes go through the ring and which the
// reactor never sees (it would only report readiness nobody waits for).
//
// Reads on the reactor go through DrainingBuffer (draining_read.hpp); on the
// ring the kernel itself waits first after a read that emptied the socket.
// One read and one write may be pending at a time, as with Asio's sockets.
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <utility>

#include "platform/http/draining_read.hpp"
#include "platform/uring/loop_ring.hpp"

namespace platform::http {

class StreamSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // A socket on the loop's reactor.
  explicit StreamSocket(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  // A connected descriptor whose I/O goes through `ring` (the ring of the
  // loop `ex` belongs to).
  StreamSocket(const executor_type& ex, int fd, uring::LoopRing& ring)
      : sock_(ex), fd_(fd), ring_(&ring) {}
  StreamSocket(StreamSocket&& o) noexcept
      : sock_(std::move(o.sock_)), fd_(std::exchange(o.fd_, -1)), ring_(o.ring_) {}
  StreamSocket& operator=(StreamSocket&&) = delete;
  ~StreamSocket() { close(); }

  // Takes an open socket off the reactor and onto the ring of its loop,
  // when that loop has one. Call with no operation pending.
  void moveToRing();
  bool onRing() const { return ring_ != nullptr; }

  // The Asio socket: the connection itself on the reactor; closed (and only
  // good for its executor) on the ring.
  boost::asio::ip::tcp::socket& asio() { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }
  int native_handle() { return ring_ != nullptr ? fd_ : sock_.native_handle(); }
  bool is_open() const { return ring_ != nullptr ? fd_ >= 0 : sock_.is_open(); }

  // Pending operations end with operation_aborted.
  void cancel();
  // Cancels what is pending and closes the descriptor.
  void close();

  template <class Token>
  auto async_read_some(const boost::asio::mutable_buffer& b, Token&& token) {
    if (ring_ != nullptr) return receive(b, 0, std::forward<Token>(token));
    return sock_.async_read_some(DrainingBuffer(b), std::forward<Token>(token));
  }

  // Looks at the next bytes without taking them; completes with eof when
  // the peer closed.
  template <class Token>
  auto async_peek(const boost::asio::mutable_buffer& b, Token&& token) {
    if (ring_ != nullptr) return receive(b, MSG_PEEK, std::forward<Token>(token));
    return sock_.async_receive(DrainingBuffer(b), boost::asio::socket_base::message_peek,
                               std::forward<Token>(token));
  }

  // Sends every byte (through the ring, or the reactor when the socket is
  // full).
  template <class Token>
  auto async_write_all(std::span<const boost::asio::const_buffer> bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamSocket* s, std::span<const boost::asio::const_buffer> bufs) {
          s->startWrite(bufs, std::move(handler));
        },
        token, this, bufs);
  }

 private:
  template <class Token>
  auto receive(const boost::asio::mutable_buffer& b, int flags, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, uring::LoopRing* r, int fd, boost::asio::mutable_buffer b, int flags) {
          r->receive(fd, b.data(), b.size(), flags, std::move(handler));
        },
        token, ring_, fd_, b, flags);
  }
  void startWrite(std::span<const boost::asio::const_buffer> bufs, uring::LoopRing::Handler h);

  boost::asio::ip::tcp::socket sock_;
  int fd_ = -1;
  uring::LoopRing* ring_ = nullptr;
};

}  // namespace platform::http
