/*
 * Runs an HTTP server inside the test process and scripts its replies by path. For each request
 * the handler logs the raw target, asks pick() for an answer, then either writes it or parks the
 * request until stop() raises a shared flag. Test threads and handlers meet in the answer tables
 * and the target log, both guarded by mu_. The waiting helpers poll snapshots of that log, and the
 * free functions at the end build JSON bodies and find a port.
 */
#include "tests/support/fake_node.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace http = platform::http;
namespace asio = boost::asio;

namespace {

// Holds a request until the node stops, bounded so that nothing outlives a test.
asio::awaitable<void> holdUntilStopped(std::shared_ptr<bool> stopping, std::mutex& mu) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  // 3000 rounds of 10 ms bound the hold at about 30 seconds. The lock covers just the flag check:
  // kept across the co_await, it would block stop(), which needs the same mutex to raise the flag.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lk(mu);
      if (*stopping) break;
    }
    t.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

FakeNode::FakeNode(const std::string& listenAddress) : stopping_(std::make_shared<bool>(false)) {
  server_ = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        std::string path = r.url.path;
        NodeAnswer a;
        std::shared_ptr<bool> stopping;
        {
          std::lock_guard lk(mu_);
          // Logged before any answer goes out, so waitFor() also sees requests that are then left
          // hanging.
          targets_.push_back(r.target);
          stopping = stopping_;
        }
        // pick() locks mu_ itself and std::mutex is not recursive, so the block above must have
        // ended first.
        a = pick(path);
        http::error_code ec;
        if (a.hang) {
          co_await holdUntilStopped(stopping, mu_);
          throw http::AbandonResponse();
        }
        w.header().set("Content-Type", "application/json");
        if (a.hangAfterHead) {
          // Announces 100 bytes more than will be sent, so the client keeps waiting for the rest:
          // a body of "ok" is declared as 102 bytes.
          w.header().set("Content-Length", std::to_string(a.body.size() + 100));
          w.writeHeader(a.status);
          co_await w.write(asio::buffer(a.body), ec);
          co_await w.flush(ec);
          co_await holdUntilStopped(stopping, mu_);
          throw http::AbandonResponse();
        }
        // 204 and 304 responses carry no body, so they get no Content-Length.
        if (a.status != 204 && a.status != 304) {
          w.header().set("Content-Length", std::to_string(a.body.size()));
        }
        w.writeHeader(a.status);
        if (!a.body.empty()) co_await w.write(asio::buffer(a.body), ec);
      },
      1, nullptr);
  auto err = server_->listen(listenAddress);
  if (err) throw std::runtime_error(err.text());
  server_->start();
}

FakeNode::~FakeNode() {
  stop();
}

// The flag goes up before the server is told to stop, so that held handlers can finish. The lock
// is released in between because those handlers take mu_ at every poll.
void FakeNode::stop() {
  {
    std::lock_guard lk(mu_);
    *stopping_ = true;
  }
  server_->stop();
}

// Queued answers win over the standing one, and a path with neither gets 200 "ok". With a 503
// queued and a standing 200, the first request gets 503 and later ones 200. A drained queue stays
// in the map, hence the check for empty.
NodeAnswer FakeNode::pick(const std::string& path) {
  std::lock_guard lk(mu_);
  auto q = once_.find(path);
  if (q != once_.end() && !q->second.empty()) {
    NodeAnswer a = q->second.front();
    q->second.pop_front();
    return a;
  }
  auto s = standing_.find(path);
  if (s != standing_.end()) return s->second;
  NodeAnswer ok;
  ok.body = "ok";
  return ok;
}

void FakeNode::answer(const std::string& path, NodeAnswer a) {
  std::lock_guard lk(mu_);
  standing_[path] = std::move(a);
}

void FakeNode::answer(const std::string& path, int status, std::string body) {
  NodeAnswer a;
  a.status = status;
  a.body = std::move(body);
  // The other overload takes mu_, so this one must not hold it.
  answer(path, std::move(a));
}

void FakeNode::answerOnce(const std::string& path, NodeAnswer a) {
  std::lock_guard lk(mu_);
  once_[path].push_back(std::move(a));
}

std::vector<std::string> FakeNode::targets() const {
  std::lock_guard lk(mu_);
  return targets_;
}

std::size_t FakeNode::count(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  // The query is cut off before comparing: "/a?x=1" counts for "/a". Without a '?', find() gives
  // npos and substr() keeps the whole target.
  for (const auto& t : targets_) n += t.substr(0, t.find('?')) == path ? 1 : 0;
  return n;
}

std::size_t FakeNode::total() const {
  std::lock_guard lk(mu_);
  return targets_.size();
}

bool FakeNode::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                       std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // targets() returns a copy and has released mu_ by the time the predicate runs, so a predicate
    // may call count() or total(). Testing before the deadline gives even a zero timeout one
    // check.
    if (pred(targets())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FakeNode::waitForCount(const std::string& path, std::size_t n,
                            std::chrono::milliseconds timeout) {
  return waitFor([&](const std::vector<std::string>&) { return count(path) >= n; }, timeout);
}

std::string stateJson(const std::string& identity, const std::string& current) {
  // Values are inserted without JSON escaping, so they must not contain quotes or backslashes.
  return "{\"identity\":\"" + identity + "\",\"current\":\"" + current + "\",\"next\":\"\"}";
}

std::string gossipJson(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":\"" + entries[i].first + "\",\"gossip_time\":\"0\",\"gossip_age\":\"" +
           entries[i].second + "\"}";
  }
  return out + "]";
}

std::uint16_t freeLoopbackPort() {
  asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, so the number is free but not
  // reserved.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace testsupport
