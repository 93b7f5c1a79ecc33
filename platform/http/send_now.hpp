#pragma once
// Writes that first send what the socket takes at once
// (StreamSocket::sendNow) and go through the event loop only for what is
// left.
//
// Asio's own writes also try at once, but hand even a write that completed
// straight away to the event loop and resume the waiting coroutine from
// there; most writes of the proxy (a head, a small body) complete at once,
// so each of them paid a scheduler round trip for nothing.
//
// Only one write may be in progress on a socket at a time (as with
// asio::async_write).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/http/stream_socket.hpp"

namespace platform::http {

// The buffers that are left of `bufs` once their first `skip` bytes are gone.
std::vector<boost::asio::const_buffer> buffersAfter(std::span<const boost::asio::const_buffer> bufs,
                                                    std::size_t skip);

// Sends `bufs` after their first `skip` bytes through the event loop (or
// the ring); returns the bytes of that rest that were sent.
boost::asio::awaitable<std::size_t> sendRest(StreamSocket& s,
                                             std::span<const boost::asio::const_buffer> bufs,
                                             std::size_t skip, boost::system::error_code& ec);

}  // namespace platform::http
