/*
 * Runs a connection's I/O on one of two paths, told apart by ring_: when it is null, sock_ holds
 * the descriptor and Asio does the work; when it is set, fd_ holds it and the ring does. adopt()
 * picks the path for an accepted descriptor, and moveToRing() may later switch from Asio to the
 * ring. sendNow() sends what fits without waiting, and startWrite() sends everything and reports
 * through a handler.
 */
#include "platform/http/stream_socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cerrno>

#include "platform/asio_internals.hpp"

namespace platform::http {

namespace asio = boost::asio;

StreamSocket StreamSocket::adopt(asio::io_context& ctx, int fd, const asio::ip::tcp& protocol,
                                 boost::system::error_code& ec) {
  ec = {};
  if (auto* ring = uring::LoopRing::of(ctx)) return StreamSocket(ctx.get_executor(), fd, *ring);
  asio::ip::tcp::socket sock(ctx);
  sock.assign(protocol, fd, ec);
  // A failed assign leaves the descriptor unowned, so without this close it would leak.
  if (ec) {
    ::close(fd);
    return StreamSocket(std::move(sock));
  }
  asio_internals::markAcceptedNonBlocking(sock);
  return StreamSocket(std::move(sock));
}

void StreamSocket::moveToRing() {
  if (ring_ != nullptr || !sock_.is_open()) return;
  uring::LoopRing* ring = uring::LoopRing::of(sock_.get_executor().context());
  if (ring == nullptr) return;
  boost::system::error_code ec;
  const int fd = sock_.release(ec);
  if (ec) return;
  fd_ = fd;
  ring_ = ring;
}

void StreamSocket::cancel() {
  if (ring_ != nullptr) {
    ring_->cancel(fd_);
    return;
  }
  boost::system::error_code ec;
  sock_.cancel(ec);
}

void StreamSocket::close() {
  if (ring_ != nullptr) {
    // fd_ turns -1 before the ring gets the number, so is_open() is false at once and a second
    // close, such as the destructor's, cannot hit a reused descriptor.
    ring_->close(std::exchange(fd_, -1));
    return;
  }
  boost::system::error_code ec;
  sock_.close(ec);
}

bool StreamSocket::nothingToRead() {
  if (!is_open()) return false;
  // A receive the ring's kernel side holds and has said nothing of answers
  // without a system call; otherwise the socket is asked.
  if (ring_ != nullptr && ring_->receiveStillWaiting(fd_)) return true;
  char c;
  for (;;) {
    const ssize_t n = ::recv(native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Only a would-block answer counts as quiet: a waiting byte (1), the end of the stream (0) or
    // another error gives false.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::size_t StreamSocket::sendNow(std::span<const asio::const_buffer> bufs,
                                  boost::system::error_code& ec) {
  ec = {};
  if (ring_ != nullptr) {
    if (fd_ < 0) ec = asio::error::bad_descriptor;
    return 0;
  }
  constexpr std::size_t kMaxIov = 16;
  iovec iov[kMaxIov];
  std::size_t count = 0, total = 0;
  for (const auto& b : bufs) {
    // Skipping empty buffers keeps count at 1 for, say, a 200-byte head with an empty body, which
    // then takes the plain send() below.
    if (b.size() == 0) continue;
    if (count == kMaxIov) break;  // the rest goes with the next send
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    total += b.size();
    ++count;
  }
  if (total == 0) return 0;
  if (!sock_.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  const int fd = sock_.native_handle();
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, which ends up in ec, where SIGPIPE
  // would by default end the process.
  for (;;) {
    // One piece goes by send(), which spares the kernel copying in a
    // message header and an iovec array.
    const ssize_t n = count == 1
                          ? ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec = boost::system::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

void StreamSocket::startWrite(std::span<const asio::const_buffer> bufs,
                              uring::LoopRing::Handler h) {
  if (ring_ != nullptr) {
    // A closed socket's descriptor is -1, which the ring refuses with
    // bad_descriptor.
    ring_->sendAll(fd_, bufs, std::move(h));
    return;
  }
  // Asio copies the span but not the array it views, so that array and the bytes must live until h
  // runs.
  asio::async_write(sock_, bufs, std::move(h));
}

}  // namespace platform::http
