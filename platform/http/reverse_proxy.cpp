#include "platform/http/reverse_proxy.hpp"

#include <cstdint>
#include <iterator>
#include <memory>

#include "platform/http/host_port.hpp"
#include "platform/thread_spares.hpp"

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
constexpr int kTe = 5;
constexpr int kHopCount = static_cast<int>(std::size(kHopHeaders));

// The index of a hop-by-hop header name in kHopHeaders, or -1. The length
// alone rules out nearly every other name.
int hopIndex(std::string_view name) {
  for (int i = 0; i < kHopCount; ++i) {
    if (iequals(name, kHopHeaders[i])) return i;
  }
  return -1;
}

constexpr std::uint32_t kHopLengths = [] {
  std::uint32_t mask = 0;
  for (auto n : kHopHeaders) mask |= 1u << n.size();
  return mask;
}();

inline bool maybeHop(std::string_view name) {
  return name.size() < 32 && (kHopLengths >> name.size() & 1u) != 0;
}

bool isProtected(std::string_view name, const std::vector<std::string>& protectedHeaders) {
  for (const auto& p : protectedHeaders) {
    if (iequals(p, name)) return true;
  }
  return false;
}

void removeConnectionNamed(Headers& h, const std::vector<std::string>& protectedHeaders) {
  std::string_view value = h.get("Connection");
  if (value.empty()) return;
  std::string first(value);
  forEachToken(first, [&](std::string_view name) {
    if (!isProtected(name, protectedHeaders)) h.remove(name);
  });
}

// Relay buffers are reused through a per-thread free list (at most 4 MiB
// of them) and held only while a body is being copied.
class RelayBuffer {
 public:
  RelayBuffer() {
    auto& pool = freeList();
    if (!pool.empty()) {
      buf_ = std::move(pool.back());
      pool.pop_back();
    } else {
      buf_ = std::make_unique_for_overwrite<char[]>(kRelayBufferSize);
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

// The outgoing request is built in storage kept per thread, so that copying
// the incoming one into it allocates nothing once warm. Its fields are
// cleared when it is handed back.
class OutgoingRequest {
 public:
  OutgoingRequest() {
    if (!Spares::take(r_)) r_ = std::make_unique<Request>();
  }
  ~OutgoingRequest() {
    // The header set goes to its own spare list, which bounds what it keeps.
    r_->header.release();
    // One odd request must not pin its size on the thread.
    const auto& u = r_->url;
    if (r_->target.capacity() > kMaxKept || u.path.capacity() > kMaxKept ||
        u.rawPath.capacity() > kMaxKept || u.rawQuery.capacity() > kMaxKept) {
      return;
    }
    r_->clear();
    Spares::give(r_);
  }
  OutgoingRequest(const OutgoingRequest&) = delete;
  OutgoingRequest& operator=(const OutgoingRequest&) = delete;
  Request& get() { return *r_; }

 private:
  using Spares = ThreadSpares<std::unique_ptr<Request>, 256>;
  static constexpr std::size_t kMaxKept = 4096;
  std::unique_ptr<Request> r_;
};

}  // namespace

void removeRequestHopHeaders(Headers& h, const std::vector<std::string>& protectedHeaders) {
  removeConnectionNamed(h, protectedHeaders);
  // Each hop-by-hop header goes (every value of it) unless its first value is
  // empty, or it is "Te: trailers".
  enum : std::uint8_t { Unseen, Keep, Drop };
  std::uint8_t verdict[kHopCount] = {};
  h.removeIf([&](const Headers::Field& f) {
    if (!maybeHop(f.name)) return false;
    const int i = hopIndex(f.name);
    if (i < 0) return false;
    if (verdict[i] == Unseen) {
      verdict[i] = f.value.empty() || (i == kTe && f.value == "trailers") ? Keep : Drop;
    }
    return verdict[i] == Drop;
  });
}

void removeResponseHopHeaders(Headers& h) {
  removeConnectionNamed(h, {});
  h.removeIf([](const Headers::Field& f) { return maybeHop(f.name) && hopIndex(f.name) >= 0; });
}

void appendForwardedFor(Headers& h, std::string_view remoteAddr) {
  std::string_view host, port;
  if (!splitHostPort(remoteAddr, host, port)) return;
  // Mostly the first proxy on the way: the client's address is the value.
  std::string value;
  bool earlier = false;
  h.forEachValue("X-Forwarded-For", [&](std::string_view v) {
    earlier = true;
    value.append(v);
    value.append(", ");
  });
  if (!earlier) {
    h.add("X-Forwarded-For", host);
    return;
  }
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
  OutgoingRequest held;
  Request& out = held.get();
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
  if (!err && res && res->status == 101) {
    // The forwarded request never asks for an upgrade (the hop-by-hop
    // cleaning drops "Upgrade"). Relaying the switch would tell the client
    // its connection now speaks another protocol while we go on reading HTTP
    // from it; the back end's connection is past HTTP too and is not kept.
    err = Error::make("unexpected 101 Switching Protocols to a request that asked for no upgrade");
    res->close();
  }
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
  if (dst.empty()) {
    dst.swap(res->header);
  } else {
    res->header.forEach([&](const Headers::Field& f) { dst.add(f.name, f.value); });
  }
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
