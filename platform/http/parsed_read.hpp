#pragma once
// Reading a message head, or the next piece of a message, from a buffered
// stream into a MessageParser.
//
// The same steps as Beast's async_read_header and async_read_some (parse what
// the buffer holds, read when the parser needs more, the same read sizes and
// the same end-of-stream and overflow errors), written as a plain loop inside
// the calling coroutine. Beast's composed operations go through the event
// loop once more when the buffer already holds what is wanted (a request
// that came in with the read that woke the connection, an answer whose body
// came with its head), and wrap every read in two layers of handlers; on the
// proxy's hot path that was a scheduler round trip and several type-erased
// handler moves per message.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>

#include "platform/http/parser.hpp"

namespace platform::http {

namespace parsed_read_detail {

// Feeds the parser what the buffer holds. True when it needs more bytes;
// false when it stopped otherwise (`ec` clear after progress, or the error).
template <bool isRequest>
bool feed(boost::beast::flat_buffer& b, MessageParser<isRequest>& p,
          boost::system::error_code& ec) {
  ec = {};
  if (b.size() == 0) return true;
  b.consume(p.put(b.data(), ec));
  if (ec != boost::beast::http::error::need_more) return false;
  ec = {};
  return true;
}

// Room for the next read, sized as Beast sizes it.
inline boost::asio::mutable_buffer room(boost::beast::flat_buffer& b,
                                        boost::system::error_code& ec) {
  const std::size_t size = boost::beast::read_size(b, 65536);
  if (size == 0) {
    ec = boost::beast::http::error::buffer_overflow;
    return {};
  }
  try {
    return b.prepare(size);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::buffer_overflow;
    return {};
  }
}

// Takes in a finished read. True when parsing goes on; false when the read
// ended the step (`ec` set, or clear when the end of the stream completed a
// message that is delimited by it).
template <bool isRequest>
bool took(boost::beast::flat_buffer& b, MessageParser<isRequest>& p, std::size_t n,
          boost::system::error_code& ec) {
  b.commit(n);
  if (ec == boost::asio::error::eof) {
    if (p.got_some()) {
      ec = {};
      p.put_eof(ec);
      return false;
    }
    ec = boost::beast::http::error::end_of_stream;
    return false;
  }
  return !ec;
}

}  // namespace parsed_read_detail

// Reads until the parser has the whole head (nothing when it has it already).
template <class Stream, bool isRequest>
boost::asio::awaitable<void> readHead(Stream& s, boost::beast::flat_buffer& b,
                                      MessageParser<isRequest>& p, boost::system::error_code& ec) {
  namespace d = parsed_read_detail;
  ec = {};
  while (!p.is_header_done()) {
    if (!d::feed(b, p, ec)) {
      if (ec) co_return;
      continue;
    }
    auto space = d::room(b, ec);
    if (ec) co_return;
    const std::size_t n = co_await s.async_read_some(
        space, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!d::took(b, p, n, ec)) co_return;
  }
}

// Makes the parser progress once: parses what the buffer holds, reading only
// when that is not enough. With a body buffer set, `need_buffer` tells that
// it is full. Once the buffer is empty, body bytes that need no unframing
// are read straight into the body buffer (MessageParser::directRoom): a
// large answer then crosses user space with one copy instead of two.
template <class Stream, bool isRequest>
boost::asio::awaitable<void> readSomeParsed(Stream& s, boost::beast::flat_buffer& b,
                                            MessageParser<isRequest>& p,
                                            boost::system::error_code& ec) {
  namespace d = parsed_read_detail;
  while (d::feed(b, p, ec)) {
    if (b.size() == 0) {
      if (const auto direct = p.directRoom(); direct.size() > 0) {
        const std::size_t n = co_await s.async_read_some(
            direct, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (!d::took(b, p, 0, ec)) co_return;
        // All of it is body: the room ends where the body does.
        p.put(boost::asio::const_buffer(direct.data(), n), ec);
        co_return;
      }
    }
    auto space = d::room(b, ec);
    if (ec) co_return;
    const std::size_t n = co_await s.async_read_some(
        space, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!d::took(b, p, n, ec)) co_return;
  }
}

}  // namespace platform::http
