#include "platform/http/reverse_proxy.hpp"

#include <memory>

#include "platform/http/dial.hpp"

namespace platform::http {

namespace {

constexpr std::string_view kHopHeaders[] = {"Connection",
                                            "Proxy-Connection",
                                            "Keep-Alive",
                                            "Proxy-Authenticate",
                                            "Proxy-Authorization",
                                            "Te",
                                            "Trailer",
                                            "Transfer-Encoding",
                                            "Upgrade"};

bool isProtected(std::string_view name, const std::vector<std::string>& protectedHeaders) {
  for (const auto& p : protectedHeaders) {
    if (iequals(p, name)) return true;
  }
  return false;
}

void removeConnectionNamed(Headers& h, const std::vector<std::string>& protectedHeaders) {
  std::string first(h.get("Connection"));
  forEachToken(first, [&](std::string_view name) {
    if (!isProtected(name, protectedHeaders)) h.remove(name);
  });
}

// Relay buffers are reused through a per-thread free list and held only
// while a body is being copied.
class RelayBuffer {
 public:
  RelayBuffer() {
    auto& pool = freeList();
    if (!pool.empty()) {
      buf_ = std::move(pool.back());
      pool.pop_back();
    } else {
      buf_ = std::make_unique<char[]>(kRelayBufferSize);
    }
  }
  ~RelayBuffer() {
    auto& pool = freeList();
    if (pool.size() < 64) pool.push_back(std::move(buf_));
  }
  char* data() { return buf_.get(); }

 private:
  static std::vector<std::unique_ptr<char[]>>& freeList() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
  }
  std::unique_ptr<char[]> buf_;
};

}  // namespace

void removeRequestHopHeaders(Headers& h, const std::vector<std::string>& protectedHeaders) {
  removeConnectionNamed(h, protectedHeaders);
  for (auto name : kHopHeaders) {
    std::string_view v = h.get(name);
    if (v.empty()) continue;
    if (name == "Te" && v == "trailers") continue;
    h.remove(name);
  }
}

void removeResponseHopHeaders(Headers& h) {
  removeConnectionNamed(h, {});
  for (auto name : kHopHeaders) h.remove(name);
}

void appendForwardedFor(Headers& h, std::string_view remoteAddr) {
  std::string host, port;
  if (!splitHostPort(remoteAddr, host, port)) return;
  std::string value;
  h.forEachValue("X-Forwarded-For", [&](std::string_view v) {
    value.append(v);
    value.append(", ");
  });
  value.append(host);
  h.set("X-Forwarded-For", value);
}

ReverseProxy::ReverseProxy(Rewriter rewriter, std::shared_ptr<Transport> transport,
                           ErrorLog errorLog, std::vector<std::string> protectedHeaders)
    : rewriter_(std::move(rewriter)),
      transport_(std::move(transport)),
      errorLog_(std::move(errorLog)),
      protectedHeaders_(std::move(protectedHeaders)) {}

asio::awaitable<void> ReverseProxy::serve(ResponseWriter& w, Request& in) {
  Request out;
  out.method = in.method;
  out.target = in.target;
  out.url = in.url;
  out.version = in.version;
  out.header.assign(in.header);
  out.host = in.host;
  out.remoteAddr = in.remoteAddr;
  out.ctx = in.ctx;
  // A declared length of zero means no body at all.
  out.contentLength = in.contentLength;
  out.body = in.contentLength == 0 ? nullptr : in.body;

  rewriter_(out);
  out.close = false;
  removeRequestHopHeaders(out.header, protectedHeaders_);
  appendForwardedFor(out.header, in.remoteAddr);

  Error err;
  auto res = co_await transport_->roundTrip(out, err);
  if (err || !res) {
    errorLog_("http: proxy error: " + err.text(), std::source_location::current());
    w.writeHeader(502);
    co_return;
  }

  // Trailers the answer announces, read before the hop-by-hop cleaning drops
  // the "Trailer" header itself.
  std::vector<std::string> announced;
  res->header.forEachValue("Trailer", [&](std::string_view v) {
    forEachToken(v, [&](std::string_view name) { announced.emplace_back(name); });
  });

  removeResponseHopHeaders(res->header);
  Headers& dst = w.header();
  res->header.forEach([&](const Headers::Field& f) { dst.add(f.name, f.value); });
  if (!announced.empty()) {
    std::string joined;
    for (const auto& n : announced) {
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    dst.add("Trailer", joined);
  }
  w.writeHeader(res->status);
  error_code ec;
  if (!announced.empty()) {
    co_await w.flush(ec);
    if (ec) {
      res->close();
      throw AbandonResponse();
    }
  }

  {
    RelayBuffer buf;
    for (;;) {
      std::size_t n = co_await res->read(asio::buffer(buf.data(), kRelayBufferSize), ec);
      if (n > 0) {
        error_code wec;
        co_await w.write(asio::buffer(buf.data(), n), wec);
        if (wec) {
          res->close();
          throw AbandonResponse();
        }
      }
      if (ec) {
        if (ec != asio::error::operation_aborted && !(in.ctx && in.ctx->cancelled())) {
          errorLog_("reverse proxy: read error during body copy: " + ec.message(),
                    std::source_location::current());
        }
        res->close();
        throw AbandonResponse();
      }
      if (n == 0) break;
    }
  }
  res->close();
  res->trailers.forEach([&](const Headers::Field& f) { w.trailers().add(f.name, f.value); });
}

}  // namespace platform::http
