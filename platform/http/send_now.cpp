#include "platform/http/send_now.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;

std::size_t sendNow(StreamSocket& s, std::span<const asio::const_buffer> bufs,
                    boost::system::error_code& ec) {
  ec = {};
  if (s.onRing()) return 0;
  constexpr std::size_t kMaxIov = 16;
  iovec iov[kMaxIov];
  std::size_t count = 0, total = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    if (count == kMaxIov) break;  // the rest goes with the next send
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    total += b.size();
    ++count;
  }
  if (total == 0) return 0;
  if (!s.is_open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // One piece goes by send(), which spares the kernel copying in a
    // message header and an iovec array.
    const ssize_t n = count == 1 ? ::send(s.native_handle(), iov[0].iov_base, iov[0].iov_len,
                                          MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec = boost::system::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

std::vector<asio::const_buffer> buffersAfter(std::span<const asio::const_buffer> bufs,
                                             std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  rest.reserve(bufs.size());
  for (const auto& b : bufs) {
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
  const std::vector<asio::const_buffer> rest = buffersAfter(bufs, skip);
  co_return co_await s.async_write_all(rest, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace platform::http
