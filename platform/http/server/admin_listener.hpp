#pragma once
// A small HTTP/1.1 listener for operator endpoints (metrics, health) beside
// the main one, on the same event loops. It answers GET and HEAD only, reads
// no bodies worth mentioning, and never forwards anything: a route function
// turns the path into the answer. Traffic here is a scraper's, so it is
// served with Beast's parser and serializer rather than the tuned path of
// server.hpp. Idle connections are closed after a minute.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace platform::http {

struct AdminAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Called with the request path (no query); runs on the connection's loop.
using AdminRoute = std::function<boost::asio::awaitable<AdminAnswer>(std::string_view path)>;

class AdminListener {
 public:
  AdminListener(std::vector<boost::asio::io_context*> loops, AdminRoute route);
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  // Binds and listens on "host:port"; the failure text reads like
  // "listen tcp 127.0.0.1:9711: bind: address already in use".
  Error listen(const std::string& address);
  std::uint16_t port() const;

  // Accepts on the first loop from now on; connections are spread over the
  // loops. The loops must outlive the listener or be stopped first.
  void start();

  struct State;  // shared with the accept loop and the sessions

 private:
  std::shared_ptr<State> state_;
};

// Whether `address` is a usable "host:port" for a listener: a port number
// from 1 to 65535 and a host that is empty, an IP address (IPv6 in
// brackets) or a name. On failure `why` says what is wrong.
bool validListenAddress(std::string_view address, std::string& why);

}  // namespace platform::http
