#pragma once
// Accepting client connections with accept4: the descriptor comes
// non-blocking, with its peer's address (StreamSocket::adopt hands it to the
// connection's loop).
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace platform::http {

// A descriptor from accept, closed unless adopted by a socket.
class AcceptedFd {
 public:
  AcceptedFd() = default;
  explicit AcceptedFd(int fd) : fd_(fd) {}
  AcceptedFd(AcceptedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  AcceptedFd& operator=(AcceptedFd&& o) noexcept;
  ~AcceptedFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Takes one connection from the listener's backlog without waiting. On
// failure the descriptor is invalid and errno tells why (EAGAIN: nothing
// waits).
AcceptedFd acceptNow(int listenFd, boost::asio::ip::tcp::endpoint& peer);

}  // namespace platform::http
