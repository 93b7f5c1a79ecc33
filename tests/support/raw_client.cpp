#include "tests/support/raw_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>

namespace testsupport {

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout) : sock_(io_) {
  sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void RawClient::send(const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(sock_, boost::asio::buffer(bytes), ec);
}

std::optional<StringResponse> RawClient::readResponse(bool headRequest) {
  beasthttp::response_parser<beasthttp::string_body> p;
  p.body_limit(1ull << 32);
  p.skip(headRequest);
  boost::system::error_code ec;
  // Reads go through recv so that the socket's time-out bounds them (a
  // blocking read of the socket object would wait on without one).
  for (;;) {
    if (buf_.size() > 0) {
      std::size_t used = p.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == beasthttp::error::need_more) ec = {};
      if (ec) return std::nullopt;
      if (p.is_done()) return p.release();
      if (used > 0 && buf_.size() > 0) continue;
    }
    auto room = buf_.prepare(65536);
    ssize_t n = ::recv(sock_.native_handle(), room.data(), room.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (!p.got_some()) return std::nullopt;
      p.put_eof(ec);
      if (ec || !p.is_done()) return std::nullopt;
      return p.release();
    }
    buf_.commit(static_cast<std::size_t>(n));
  }
}

std::string RawClient::readAll() {
  std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.append(tmp, static_cast<std::size_t>(n));
  }
  return out;
}

bool RawClient::closedByPeer() {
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
