/*
 * Sends what is left of a buffer sequence after a first, partial write, by cutting off the bytes
 * already sent.
 */
#include "platform/http/send_now.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;

std::vector<asio::const_buffer> buffersAfter(std::span<const asio::const_buffer> bufs,
                                             std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  rest.reserve(bufs.size());
  for (const auto& b : bufs) {
    // With buffers of 10 and 20 bytes and a skip of 15, the first is dropped, leaving 5 to skip,
    // and the second is kept from its sixth byte on. Empty buffers are dropped too.
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  return rest;
}

asio::awaitable<std::size_t> sendRest(StreamSocket& s, std::span<const asio::const_buffer> bufs,
                                      std::size_t skip, boost::system::error_code& ec) {
  // Kept in the coroutine frame, so the list outlives the suspended write. The bytes it points to
  // stay the caller's and must live as long.
  const std::vector<asio::const_buffer> rest = buffersAfter(bufs, skip);
  co_return co_await s.async_write_all(rest, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace platform::http
