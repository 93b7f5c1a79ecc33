#pragma once
// Opening a listening socket, shared by the server and the admin listener.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/errors.hpp"

namespace platform::http {

// Opens, binds and listens on `ep`. With `anyHost` (the address named no
// host) an IPv6 endpoint also takes IPv4, and a machine without IPv6 gets
// every IPv4 interface instead. `beforeBind` may set options on the
// descriptor. The failure text is what failed and why ("bind: address
// already in use"); the caller names the address.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> openListener(
    boost::asio::io_context& ctx, boost::asio::ip::tcp::endpoint ep, bool anyHost,
    const std::function<void(int fd)>& beforeBind = {});

}  // namespace platform::http
