#include "platform/http/server/accepted_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/version.hpp>

// adoptAccepted sets two bits of the socket's state inside Asio's reactive
// socket service (socket_ops::internal_non_blocking and possible_dup). Before
// allowing another Boost, check that its socket_ops still has those bits with
// the same meaning and that basic_socket still keeps its implementation in
// impl_.
static_assert(BOOST_VERSION / 100 == 1081,
              "accepted_socket.cpp reaches into Boost 1.81's socket state: check adoptAccepted "
              "against this Boost before building with it");

namespace platform::http {

namespace {

using boost::asio::ip::tcp;
namespace socket_ops = boost::asio::detail::socket_ops;

// The socket's implementation is a protected member of basic_socket; a
// member pointer formed through a derived class reaches it on any socket.
struct SocketAccess : tcp::socket {
  static socket_ops::state_type& state(tcp::socket& s) {
    constexpr auto impl = &SocketAccess::impl_;
    return (s.*impl).get_implementation().state_;
  }
};

}  // namespace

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
  ep.resize(len);
  peer = ep;
  return AcceptedFd(fd);
}

void adoptAccepted(tcp::socket& sock, AcceptedFd fd, const tcp& protocol,
                   boost::system::error_code& ec) {
  sock.assign(protocol, fd.get(), ec);
  if (ec) return;
  fd.release();
  auto& state = SocketAccess::state(sock);
  state &= ~socket_ops::possible_dup;
  state |= socket_ops::internal_non_blocking;
}

}  // namespace platform::http
