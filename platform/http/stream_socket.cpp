#include "platform/http/stream_socket.hpp"

#include <unistd.h>

#include <boost/asio/write.hpp>

namespace platform::http {

namespace asio = boost::asio;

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
    if (fd_ < 0) return;
    // The kernel keeps the connection for as long as an operation on it is
    // pending: those are cancelled, and the connection goes with the last.
    ring_->cancel(fd_);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  boost::system::error_code ec;
  sock_.close(ec);
}

void StreamSocket::startWrite(std::span<const asio::const_buffer> bufs,
                              uring::LoopRing::Handler h) {
  if (ring_ != nullptr) {
    if (fd_ < 0) {
      asio::post(sock_.get_executor(),
                 [h = std::move(h)]() mutable { std::move(h)(asio::error::bad_descriptor, 0); });
      return;
    }
    ring_->sendAll(fd_, bufs, std::move(h));
    return;
  }
  asio::async_write(sock_, bufs, std::move(h));
}

}  // namespace platform::http
