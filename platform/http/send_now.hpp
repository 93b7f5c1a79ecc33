#pragma once
// Writes to a plain TCP socket that first send what the socket takes at once
// and go through the event loop only for what is left.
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

// Sends as much of `bufs` as the socket takes without waiting; returns the
// bytes sent. `ec` is set only on failure (not when the socket is full). On
// a ring it sends nothing: the ring's sends of one loop turn go to the kernel
// together, which costs less than a system call each.
std::size_t sendNow(StreamSocket& s, std::span<const boost::asio::const_buffer> bufs,
                    boost::system::error_code& ec);

// The buffers that are left of `bufs` once their first `skip` bytes are gone.
std::vector<boost::asio::const_buffer> buffersAfter(std::span<const boost::asio::const_buffer> bufs,
                                                    std::size_t skip);

// Sends `bufs` after their first `skip` bytes through the event loop (or
// the ring);
// returns the bytes of that rest that were sent.
boost::asio::awaitable<std::size_t> sendRest(StreamSocket& s,
                                             std::span<const boost::asio::const_buffer> bufs,
                                             std::size_t skip, boost::system::error_code& ec);

}  // namespace platform::http
