#pragma once
// The simulated node: its listener (closed and reopened on the same port as
// the control file says), the control file it rereads, and one coroutine
// per accepted connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tools/simnode/control.hpp"
#include "tools/simnode/documents.hpp"

namespace simnode {

namespace asio = boost::asio;

enum class Role { node, adapter };

struct NodeOptions {
  std::string identifier;
  Role role = Role::node;
  std::string controlPath;
};

class Node {
 public:
  Node(asio::io_context& io, NodeOptions opts);
  // Binds and listens; the failure text is empty on success.
  std::string listen(const std::string& host, const std::string& port);
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Starts accepting and watching the control file.
  void start();

 private:
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> a);
  asio::awaitable<void> watchControl();
  asio::awaitable<void> session(asio::ip::tcp::socket s);
  // Closes the listener while the control says refuse, reopens it after.
  void applyListenerState();
  bool openListener();

  asio::io_context& io_;
  NodeOptions opts_;
  ControlFile control_;
  asio::ip::tcp::endpoint endpoint_;
  // Each accept loop holds the acceptor it serves, so a reopened listener
  // never meets the loop of the closed one.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::string lastError_;
  // Answered requests by path (without the query).
  std::map<std::string, std::uint64_t> counts_;
  Self self_;
};

}  // namespace simnode
