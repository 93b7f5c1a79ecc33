#pragma once
// A blocking loopback client for tests: sends raw bytes and reads raw bytes
// or parsed responses, each read bounded in time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

namespace beasthttp = boost::beast::http;
using StringResponse = beasthttp::response<beasthttp::string_body>;

class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send(const std::string& bytes);
  // Reads one response; nullopt when the connection ended or time ran out.
  std::optional<StringResponse> readResponse(bool headRequest = false);
  // Reads everything until the server closes (bounded by the time-out).
  std::string readAll();
  // True when the server has closed the connection (reads return end of file).
  bool closedByPeer();
  void close();
  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::chrono::milliseconds timeout_;
};

}  // namespace testsupport
