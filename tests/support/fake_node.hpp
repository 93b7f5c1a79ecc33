#pragma once
// A storage node for tests: an HTTP server on a loopback port that serves
// state, gossip and topology documents (or any answer a test sets per path),
// answers every other path with 200 "ok", and records what it was asked.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server/server.hpp"

namespace testsupport {

struct NodeAnswer {
  int status = 200;
  std::string body;
  // Never answers: holds the request until the node stops.
  bool hang = false;
  // Sends the head and the first bytes of the body, then holds the rest.
  bool hangAfterHead = false;
};

class FakeNode {
 public:
  // "127.0.0.1:0" takes a free port; a test may name the port of an address
  // that was down before.
  explicit FakeNode(const std::string& listenAddress = "127.0.0.1:0");
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The standing answer for a path (without its query).
  void answer(const std::string& path, NodeAnswer a);
  void answer(const std::string& path, int status, std::string body);
  // Answers given before the standing one, one per request, in order.
  void answerOnce(const std::string& path, NodeAnswer a);

  // Request-targets received, in order of arrival.
  std::vector<std::string> targets() const;
  // Requests whose path equals `path`.
  std::size_t count(const std::string& path) const;
  std::size_t total() const;
  // Waits (bounded) until `pred(targets())` holds.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (bounded) until `path` has been asked at least `n` times.
  bool waitForCount(const std::string& path, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void stop();

 private:
  NodeAnswer pick(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, NodeAnswer> standing_;
  std::map<std::string, std::deque<NodeAnswer>> once_;
  std::vector<std::string> targets_;
  std::shared_ptr<bool> stopping_;
  std::unique_ptr<platform::http::Server> server_;
};

// Documents as a node writes them.
std::string stateJson(const std::string& identity, const std::string& current = "");
// One gossip entry per (identity, age text) pair, in order.
std::string gossipJson(const std::vector<std::pair<std::string, std::string>>& entries);

// A loopback port that nothing listens on at the moment.
std::uint16_t freeLoopbackPort();

}  // namespace testsupport
