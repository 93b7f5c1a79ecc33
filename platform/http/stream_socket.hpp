#pragma once
// The socket of a connection, client or back end: the one interface both
// socket I/O paths are used through (read, peek, write-all, send-at-once,
// cancel, close). Which path a connection takes is chosen here, by its loop:
// a loop that has an io_uring ring (platform/uring) does the I/O of its
// plain-text connections through it, on bare descriptors the reactor never
// sees; otherwise the socket is Asio's own, on the loop's reactor. TLS runs
// over Asio's socket, so a connection that will carry TLS stays there.
//
// On both paths: at most one read and one write pending at a time, and
// every operation on a closed socket completes with bad_descriptor. On the
// ring the rules of loop_ring.hpp hold (closing goes through the ring,
// behind every entry queued before, and a buffer belongs to the kernel
// until its operation's completion).
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <utility>

#include "platform/uring/loop_ring.hpp"

namespace platform::http {

class StreamSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // A connected socket on its loop's reactor (moveToRing may move it).
  explicit StreamSocket(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  StreamSocket(StreamSocket&& o) noexcept
      : sock_(std::move(o.sock_)), fd_(std::exchange(o.fd_, -1)), ring_(o.ring_) {}
  StreamSocket& operator=(StreamSocket&&) = delete;
  ~StreamSocket() { close(); }

  // An accepted, non-blocking descriptor for the loop of `ctx` (called on
  // that loop's thread), which the socket owns from now on: on the loop's
  // ring when it has one, registered with its reactor otherwise. On failure
  // `ec` is set and the socket is closed.
  static StreamSocket adopt(boost::asio::io_context& ctx, int fd,
                            const boost::asio::ip::tcp& protocol, boost::system::error_code& ec);

  // Takes an open socket off the reactor and onto the ring of its loop,
  // when that loop has one. Call with no operation pending.
  void moveToRing();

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

  // Whether nothing waits to be read: no bytes and no end of the stream or
  // error from the peer (one non-blocking peek, unless a receive pending on
  // the ring tells as much). A connection about to be reused for a new
  // exchange must have nothing to say. Ask before cancelling the receive
  // that watches the socket.
  bool nothingToRead();

  // Sends as much of `bufs` as the socket takes without waiting; returns the
  // bytes sent. `ec` is set only on failure (not when the socket is full).
  // On a ring it sends nothing: the ring's sends of one loop turn go to the
  // kernel together, which costs less than a system call each.
  std::size_t sendNow(std::span<const boost::asio::const_buffer> bufs,
                      boost::system::error_code& ec);

  template <class Token>
  auto async_read_some(const boost::asio::mutable_buffer& b, Token&& token) {
    if (ring_ != nullptr) return receive(b, 0, std::forward<Token>(token));
    return sock_.async_read_some(b, std::forward<Token>(token));
  }

  // Looks at the next bytes without taking them; completes with eof when
  // the peer closed.
  template <class Token>
  auto async_peek(const boost::asio::mutable_buffer& b, Token&& token) {
    if (ring_ != nullptr) return receive(b, MSG_PEEK, std::forward<Token>(token));
    return sock_.async_receive(b, boost::asio::socket_base::message_peek,
                               std::forward<Token>(token));
  }

  // Sends every byte.
  template <class Token>
  auto async_write_all(std::span<const boost::asio::const_buffer> bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, StreamSocket* s, std::span<const boost::asio::const_buffer> bufs) {
          s->startWrite(bufs, std::move(handler));
        },
        token, this, bufs);
  }

 private:
  StreamSocket(const executor_type& ex, int fd, uring::LoopRing& ring)
      : sock_(ex), fd_(fd), ring_(&ring) {}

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
