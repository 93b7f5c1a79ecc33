#include "tests/support/backend.hpp"

#include "platform/http/headers.hpp"

namespace testsupport {

namespace http = platform::http;

std::string Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return v;
  }
  return {};
}

bool Received::hasHeader(std::string_view name) const {
  return count(name) > 0;
}

std::size_t Received::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += http::iequals(k, name) ? 1 : 0;
  return n;
}

Backend::Backend(Responder responder) : responder_(std::move(responder)) {
  server_ = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
        // The proxy reads a node's state document before it uses the node,
        // and its gossip for the health watch; those are answered here and
        // not recorded.
        if (r.method == "GET" && (r.url.path == "/state" || r.url.path == "/gossip/json")) {
          std::string body = r.url.path == "/state" ? R"({"identity":"test-node","current":""})"
                                                    : R"([{"id":"test-node","gossip_age":"0"}])";
          http::error_code ec;
          w.header().set("Content-Length", std::to_string(body.size()));
          co_await w.write(http::asio::buffer(body), ec);
          co_return;
        }
        Received rec;
        rec.method = r.method;
        rec.target = r.target;
        rec.host = r.host;
        rec.remoteAddr = r.remoteAddr;
        r.header.forEach([&](const http::Headers::Field& f) {
          rec.headers.emplace_back(std::string(f.name), std::string(f.value));
        });
        if (r.body) {
          char buf[16384];
          http::error_code ec;
          for (;;) {
            std::size_t n = co_await r.body->read(http::asio::buffer(buf), ec);
            if (ec || n == 0) break;
            rec.body.append(buf, n);
          }
        }
        {
          std::lock_guard lk(mu_);
          if (remotes_.insert(rec.remoteAddr).second) ++connections_;
          received_.push_back(rec);
        }
        cv_.notify_all();
        if (responder_) {
          co_await responder_(w, r, rec);
        } else {
          http::error_code ec;
          w.header().set("Content-Length", "2");
          co_await w.write(http::asio::buffer("ok", 2), ec);
        }
      },
      2, nullptr);
  auto err = server_->listen("127.0.0.1:0");
  if (err) throw std::runtime_error(err.text());
  server_->start();
}

Backend::~Backend() {
  stop();
}

void Backend::stop() {
  if (server_) server_->stop();
}

std::vector<Received> Backend::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::size_t Backend::requestCount() const {
  std::lock_guard lk(mu_);
  return received_.size();
}

bool Backend::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

}  // namespace testsupport
