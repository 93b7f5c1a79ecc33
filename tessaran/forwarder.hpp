#pragma once
// What the two forwarders share: a reverse proxy with a rewriter and a
// transport of its own, whose failure lines go to the event log as errors.
#include <memory>

#include "platform/http/client/transport.hpp"
#include "platform/http/reverse_proxy.hpp"

namespace tessaran {

// Each connection attempt (and a TLS handshake) is held to this.
inline constexpr std::chrono::milliseconds kDialTimeout{100};

class Forwarder {
 public:
  Forwarder(platform::http::ReverseProxy::Rewriter rewriter,
            platform::http::TransportOptions options);

  // Not a coroutine of its own: the proxy's serve is the one awaited.
  boost::asio::awaitable<void> serve(platform::http::ResponseWriter& w,
                                     platform::http::Request& r) {
    return proxy_.serve(w, r);
  }

  // Its back-end connections now (metrics).
  platform::http::Transport::ConnectionStats connectionStats() const {
    return transport_->connectionStats();
  }

 private:
  std::shared_ptr<platform::http::Transport> transport_;
  platform::http::ReverseProxy proxy_;
};

}  // namespace tessaran
