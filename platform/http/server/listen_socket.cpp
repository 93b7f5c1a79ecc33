/*
 * Turns an endpoint into a listening acceptor step by step: open, options, bind, listen. A failure
 * of open, bind or listen returns at once with the step's name and reason, and the half-made
 * acceptor closes itself; errors from setting options are passed over.
 */
#include "platform/http/server/listen_socket.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cstring>

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lowers the first letter because the text follows a prefix: "Address already in use" ends up as
// "bind: address already in use".
std::string sysText(const boost::system::error_code& ec) {
  std::string s = std::strerror(ec.value());
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Result<std::unique_ptr<tcp::acceptor>> openListener(asio::io_context& ctx, tcp::endpoint ep,
                                                    bool anyHost,
                                                    const std::function<void(int fd)>& beforeBind) {
  using R = Result<std::unique_ptr<tcp::acceptor>>;
  boost::system::error_code ec;
  auto acc = std::make_unique<tcp::acceptor>(ctx);
  acc->open(ep.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec = {};
    acc->open(ep.protocol(), ec);
  }
  if (ec) return R{nullptr, Error::make("socket: " + sysText(ec))};
  if (ep.protocol() == tcp::v6() && anyHost) acc->set_option(asio::ip::v6_only(false), ec);
  // This and the IPv6 option above must be set before `bind`, which is when they take effect.
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (beforeBind) beforeBind(acc->native_handle());
  acc->bind(ep, ec);
  if (ec) return R{nullptr, Error::make("bind: " + sysText(ec))};
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return R{nullptr, Error::make("listen: " + sysText(ec))};
  return R{std::move(acc), Error()};
}

}  // namespace platform::http
