#pragma once
#include "tests/support/eventually.hpp"
// Shared pieces of the storage client tests: a client wired to a private
// io_context, a thread that runs a context, the plain log captured, and
// bounded polling.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "merlowclient/client.hpp"
#include "platform/log/plain_log.hpp"

namespace testsupport {

// A client with no nodes whose requests run on `ctx`, driven by run().
struct ClientOnContext {
  explicit ClientOnContext(std::chrono::milliseconds limit = std::chrono::seconds(5))
      : client(std::make_shared<merlowclient::MerlowClient>()) {
    client->c = std::make_shared<merlowclient::HttpClient>(limit);
  }
  // Runs `a` to its end. Not until the context is idle: pooled connections
  // keep it busy.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out = std::move(v);
      done = true;
    });
    ctx.restart();
    while (!done && ctx.run_one() > 0) {
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  // Registers a node straight into one list.
  merlowclient::NodeHandle add(const std::string& url, const std::string& identity,
                               const std::string& topology = "", bool active = true) {
    auto node = merlowclient::MerlowNode::create(boost::urls::url(url), identity, topology);
    client->AddNodes(merlowclient::NodeList{node});
    if (active) client->ActivateNodes(merlowclient::NodeList{node});
    return node;
  }

  boost::asio::io_context ctx;  // outlives the client and its connections
  std::shared_ptr<merlowclient::MerlowClient> client;
};

// Runs a context on a thread of its own until destroyed.
class ContextThread {
 public:
  explicit ContextThread(boost::asio::io_context& ctx)
      : ctx_(ctx), guard_(boost::asio::make_work_guard(ctx)), thread_([&ctx] { ctx.run(); }) {}
  ~ContextThread() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context& ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Collects the plain log while it lives.
class PlainLogCapture {
 public:
  PlainLogCapture() : fd_(::memfd_create("plain", MFD_CLOEXEC)) {
    previous_ = platform::log::setPlainLogFd(fd_);
  }
  ~PlainLogCapture() {
    platform::log::setPlainLogFd(previous_);
    ::close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
  int previous_;
};

// Polls `pred` until it holds or the time runs out.
using testsupport::eventually;

// Occurrences of `needle` in `hay`.
inline std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
