#pragma once
// A scripted back end for tests that need exact bytes on the wire: a loopback
// server (plain or TLS) that runs a script with blocking calls for every
// connection, on a thread of its own.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One request as a RawConn read it.
struct RawRequest {
  std::string rawHead;
  std::string method, target, body;
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, Host included

  std::vector<std::string> values(std::string_view name) const;
  // The first value, or "<absent>".
  std::string field(std::string_view name) const;
};

// One accepted connection of a RawBackend, used with blocking calls from its
// own thread.
class RawConn {
 public:
  RawConn(boost::asio::ip::tcp::socket s, boost::asio::ssl::context* tls);
  bool handshake();
  // The server name the client sent in its hello; empty when none.
  std::string sni();
  // Reads the next request head; nullopt when the client closed or failed.
  std::optional<RawRequest> readHead();
  // Reads the body of the request whose head readHead returned.
  bool readBody(RawRequest& r);
  std::optional<RawRequest> readRequest();
  // Returns false when the write failed.
  bool send(std::string_view bytes);
  // Reads (and drops) whatever comes until the client closes; false when the
  // wait timed out instead.
  bool waitClosed();
  int fd() { return sock_.native_handle(); }
  // Reads until a whole request head is buffered and returns its first line
  // without consuming anything; empty when the client closed first.
  std::string peekRequestLine();

 private:
  boost::asio::ip::tcp::socket sock_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

// A loopback server that runs `script` for every connection on a thread of
// its own. Reads and writes of a connection time out after ten seconds.
// Destroying it shuts every connection down, so scripts blocked on a read end.
class RawBackend {
 public:
  using Script = std::function<void(RawConn&)>;
  explicit RawBackend(Script script, boost::asio::ssl::context* tls = nullptr);
  ~RawBackend();
  RawBackend(const RawBackend&) = delete;
  RawBackend& operator=(const RawBackend&) = delete;

  std::uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  // Connections accepted whose script has not ended yet.
  int openConnections() const { return open_; }

  // Closes the listener: new connections are refused from now on, those
  // already accepted go on being served.
  void stopAccepting();

 private:
  void acceptLoop();

  Script script_;
  boost::asio::ssl::context* tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::set<int> fds_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

}  // namespace testsupport
