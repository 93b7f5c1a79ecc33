/*
 * Takes connections from a listening socket as descriptors with a single owner: moving one empties
 * its source, so each descriptor is closed once.
 */
#include "platform/http/server/accepted_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace platform::http {

using boost::asio::ip::tcp;

AcceptedFd& AcceptedFd::operator=(AcceptedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AcceptedFd::~AcceptedFd() {
  if (fd_ >= 0) ::close(fd_);
}

AcceptedFd acceptNow(int listenFd, tcp::endpoint& peer) {
  tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  const int fd = ::accept4(listenFd, ep.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return AcceptedFd();
  // The kernel has set `len` to the real size of the address, which differs between IPv4 and IPv6.
  ep.resize(len);
  peer = ep;
  return AcceptedFd(fd);
}

}  // namespace platform::http
