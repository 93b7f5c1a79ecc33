/*
 * Spreads Prometheus requests over the adapters in two stages that share one constant URL list.
 * The rewriter draws a random adapter and puts its scheme and host into the request. When a
 * connection is needed, the dialer looks up that pick by its address, tries it first and then
 * falls back to random draws. The request's URL keeps the first pick even if another adapter
 * accepts the connection.
 */
#include "tessaran/adapter_forwarder.hpp"

#include <set>

#include "platform/http/client/dial.hpp"
#include "tessaran/dial_events.hpp"
#include "tessaran/gate.hpp"
#include "tessaran/globals.hpp"
#include "tessaran/metrics.hpp"
#include "tessaran/routes.hpp"

#ifndef PROXY_VERSION
#define PROXY_VERSION "dev"
#endif
#include <source_location>

namespace tessaran {

using platform::log::Field;
namespace http = platform::http;

namespace {

// `urls` must not be empty, or the modulo divides by zero. An address listed twice is drawn about
// twice as often.
const boost::urls::url& getRandomURL(const AdapterURLs& urls) {
  return urls[static_cast<std::size_t>(gen().draw()) % urls.size()];
}

}  // namespace

std::string adapterUserAgent() {
  return std::string("tessaran-proxy/") + PROXY_VERSION;
}

void adapterRewrite(const AdapterURLs& urls, http::Request& out) {
  const std::string& id = getID(out.ctx);
  const std::string oldPath = out.url.path;
  if (std::string_view(oldPath).starts_with(kPrometheusPrefix)) {
    if (!urls.empty()) {
      const auto& u = getRandomURL(urls);
      out.url.scheme.assign(u.scheme());
      out.url.host.assign(u.encoded_host_and_port());
    } else {
      // No address to take a host from: the transport refuses the request.
      out.url.scheme.clear();
      out.url.host.clear();
    }
  }
  // The new URL's text is built only for an event the sampler keeps.
  tesslog().infoLazy("prom-rewrite", [&](auto put) {
    const std::string newUrl = out.url.text();
    put({Field::text("ID", id), Field::text("fromurl", oldPath), Field::url("newurl", newUrl)});
  });
  tesslog().sync();
}

// The arguments are taken by value because the coroutine suspends while dialing and must keep them
// alive itself.
boost::asio::awaitable<http::DialResult> adapterDial(std::shared_ptr<const AdapterURLs> urls,
                                                     http::Context* ctx, std::string network,
                                                     std::string address) {
  std::string id = getID(ctx);
  if (!urls->empty()) {
    // Sets, so that an address listed several times counts as one when deciding that all have
    // failed.
    std::set<std::string> distinct, failed;
    const boost::urls::url* chosen = nullptr;  // the rewriter's pick, tried first
    for (const auto& u : *urls) {
      distinct.emplace(u.encoded_host_and_port());
      // Both sides must be in dialAddress form to match. Without a match `chosen` stays null and
      // the first attempt is a random draw too.
      if (chosen == nullptr && http::dialAddress(u.scheme(), u.encoded_host_and_port()) == address)
        chosen = &u;
    }
    // Random draws can repeat an address that already failed, so the loop needs a bound: 3 URLs
    // give at most 16 attempts.
    const std::size_t maxAttempts = 4 * urls->size() + 4;
    for (std::size_t attempt = 0; attempt < maxAttempts; ++attempt) {
      const boost::urls::url& u = chosen != nullptr ? *chosen : getRandomURL(*urls);
      chosen = nullptr;
      std::string host(u.encoded_host_and_port());
      auto conn = co_await http::dialTimeout(network, host, kDialTimeout);
      countDial(BackEnd::Adapter, !conn.err);
      if (!conn.err) {
        logServicingVia("prom_adapter", id, host);
        // `host` is moved away here, so the log call has to come first.
        http::DialResult ok{std::move(conn.value), nullptr, platform::Error(), std::move(host)};
        co_return ok;
      }
      logErrorDialing("prom_adapter", id, host, conn.err.text());
      failed.insert(host);
      if (failed.size() >= distinct.size()) break;
    }
  }
  logNotServicing("not servicing prom-adapter", id);
  auto ex = co_await boost::asio::this_coro::executor;
  // An empty list ends here as well; the result needs a socket even on failure, so an unconnected
  // one is built on this coroutine's executor.
  http::DialResult down{
      boost::asio::ip::tcp::socket(ex), nullptr, platform::Error::make("services down"), {}};
  co_return down;
}

std::shared_ptr<Forwarder> tessaranPromSimpleProxy(std::shared_ptr<const AdapterURLs> urls) {
  http::TransportOptions opts;
  // The captured list lives in the closure, which must last until adapterDial has taken its own
  // copy.
  opts.dialer = [urls](http::Context* ctx, std::string network,
                       std::string address) -> boost::asio::awaitable<http::DialResult> {
    co_return co_await adapterDial(urls, ctx, std::move(network), std::move(address));
  };
  // Connections go to the adapters the dialer picks, never through a proxy.
  opts.proxyFromEnvironment = false;
  opts.tlsHandshakeTimeout = kDialTimeout;
  opts.maxIdlePerHost = 256;
  opts.defaultUserAgent = adapterUserAgent();
  return std::make_shared<Forwarder>([urls](http::Request& out) { adapterRewrite(*urls, out); },
                                     std::move(opts));
}

}  // namespace tessaran
