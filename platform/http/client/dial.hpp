#pragma once
// A TCP connect bounded in time: the bound covers name resolution and the
// connection itself.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "platform/errors.hpp"

namespace platform::http {

// Connects to "host:port" over `network` ("tcp", "tcp4" or "tcp6"). The host
// is used as written; no default port is supplied. Failure texts read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTimeout(
    std::string network, std::string address, std::chrono::milliseconds timeout);

}  // namespace platform::http
