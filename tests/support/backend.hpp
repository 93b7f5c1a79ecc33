#pragma once
// A back end for tests: an HTTP server on a loopback port that records every
// request it receives and answers as the test says.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/http/server/server.hpp"

namespace testsupport {

struct Received {
  std::string method;
  std::string target;  // as it came on the request line
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, Host excluded
  std::string body;
  std::string remoteAddr;

  // The first value of a header, or "" (case-insensitive name).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class Backend {
 public:
  // Answers every request; the default answers 200 with body "ok" and a
  // Content-Length.
  using Responder = std::function<platform::http::asio::awaitable<void>(
      platform::http::ResponseWriter&, platform::http::Request&, const Received&)>;

  explicit Backend(Responder responder = {});
  ~Backend();

  std::uint16_t port() const { return server_->port(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }

  std::vector<Received> received() const;
  std::size_t requestCount() const;
  // Connections accepted so far (each new TCP connection counts once).
  std::size_t connectionCount() const { return connections_.load(); }
  // Waits (bounded) until at least `n` requests have arrived.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void stop();

 private:
  Responder responder_;
  std::unique_ptr<platform::http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::atomic<std::size_t> connections_{0};
  std::set<std::string> remotes_;
};

}  // namespace testsupport
