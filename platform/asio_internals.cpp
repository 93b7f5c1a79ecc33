#include "platform/asio_internals.hpp"

namespace platform::asio_internals {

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

void markAcceptedNonBlocking(tcp::socket& sock) {
  auto& state = SocketAccess::state(sock);
  state &= ~socket_ops::possible_dup;
  state |= socket_ops::internal_non_blocking;
}

}  // namespace platform::asio_internals
