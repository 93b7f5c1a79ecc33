/*
 * Connects to a loopback port on construction, then sends raw bytes and reads back either parsed
 * responses or the plain stream. Bytes that readResponse received beyond its response stay in
 * buf_, where the next read finds them first. The socket is blocking except while readResponse
 * runs.
 */
#include "tests/support/raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace testsupport {

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : sock_(io_), timeout_(timeout) {
  sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Splits the time-out into seconds and microseconds: 1500 ms becomes 1 and 500000.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A failed write is not reported; the test notices it through a later read.
void RawClient::send(const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(sock_, boost::asio::buffer(bytes), ec);
}

std::optional<StringResponse> RawClient::readResponse(bool headRequest) {
  beasthttp::response_parser<beasthttp::string_body> p;
  p.body_limit(1ull << 32);
  // The answer to a HEAD request may announce a Content-Length, but no body follows to wait for.
  p.skip(headRequest);
  // Asio's blocking read takes the receive time-out for "would block" and
  // waits again without end, so the socket reads without blocking here and
  // each wait for more bytes is bounded by the time-out.
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  while (!p.is_done()) {
    beasthttp::read_some(sock_, buf_, p, ec);
    if (ec == boost::asio::error::would_block) {
      pollfd pfd{sock_.native_handle(), POLLIN, 0};
      // The time-out bounds each wait, not the whole response. Leaving here keeps ec at
      // would_block, which yields nullopt below.
      if (::poll(&pfd, 1, static_cast<int>(timeout_.count())) <= 0) break;
      ec = {};
      continue;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  sock_.non_blocking(false, ignored);
  if (ec || !p.is_done()) return std::nullopt;
  return p.release();
}

std::string RawClient::readAll() {
  std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
    // End of file, an error and the time-out all end the loop; what came until then is returned.
    if (n <= 0) break;
    out.append(tmp, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::closedByPeer() {
  // Unread bytes mean the stream has not reached its end for the test yet.
  if (buf_.size() > 0) return false;
  char c;
  ssize_t n = ::recv(sock_.native_handle(), &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RawClient::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

}  // namespace testsupport
