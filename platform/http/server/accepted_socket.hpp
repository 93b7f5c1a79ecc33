#pragma once
// Accepting client connections with accept4 and handing each descriptor to
// Asio as what it is.
//
// Asio's own accept leaves a socket blocking, so its first read costs an
// ioctl(FIONBIO), and it marks every socket it is given as possibly shared
// with a duplicate descriptor, so that closing it costs an epoll_ctl DEL
// first. A descriptor from accept4(SOCK_NONBLOCK) is non-blocking already
// and has no duplicate: closing it takes it out of epoll by itself. On a
// connection per request these two calls are a fifth of the proxy's system
// calls.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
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

// Registers an accepted descriptor with the event loop of `sock` (a closed
// socket) and tells Asio that it is non-blocking and has no duplicate. On
// failure `fd` is closed.
void adoptAccepted(boost::asio::ip::tcp::socket& sock, AcceptedFd fd,
                   const boost::asio::ip::tcp& protocol, boost::system::error_code& ec);

}  // namespace platform::http
