#include "tessaran/storage_forwarder.hpp"

#include <source_location>

#include "platform/http/client/dial.hpp"
#include "tessaran/dial_events.hpp"
#include "tessaran/gate.hpp"
#include "tessaran/globals.hpp"
#include "tessaran/metrics.hpp"
#include "tessaran/storage_paths.hpp"

namespace tessaran {

using platform::log::Field;
namespace http = platform::http;

namespace {

merlowclient::NodeHandle getRandom(const std::vector<merlowclient::NodeHandle>& nodes) {
  return nodes[static_cast<std::size_t>(gen().draw()) % nodes.size()];
}

// The node of `nodes` that a request for `address` was rewritten for.
merlowclient::NodeHandle nodeAt(const merlowclient::NodeList& nodes, const std::string& address) {
  for (const auto& n : nodes) {
    auto info = n->info();
    if (http::dialAddress(info->url.scheme(), info->url.encoded_host_and_port()) == address)
      return n;
  }
  return nullptr;
}

}  // namespace

void storageRewrite(merlowclient::MerlowClient& client, http::Request& out) {
  const std::string& id = getID(out.ctx);
  const std::string_view account = out.header.get("X-Tessaran-Account");
  // The new path is built in storage kept per thread and exchanged with the
  // request's, which leaves the old path there for the event: neither string
  // allocates once warm.
  thread_local std::string oldPath;
  rewriteStoragePath(oldPath, out.url.path, account);
  out.url.path.swap(oldPath);
  out.url.rawPath.clear();
  std::string nodeQuery;
  if (auto node = client.ActiveNodeAt(gen().draw())) {
    auto info = node->info();
    out.url.scheme.assign(info->url.scheme());
    out.url.host.assign(info->url.encoded_host_and_port());
    nodeQuery.assign(info->url.encoded_query());
  } else {
    // No node to take a host from: the transport refuses the request and the
    // client gets the proxy-error answer.
    out.url.scheme.clear();
    out.url.host.clear();
  }
  if (!nodeQuery.empty()) out.url.rawQuery = mergeQuery(nodeQuery, out.url.rawQuery);
  // An empty value keeps the transport from sending a user-agent of its own.
  if (!out.header.has("User-Agent")) out.header.add("User-Agent", "");
  // The new URL's text is built only for an event the sampler keeps.
  tesslog().infoLazy("rewrite", [&](auto put) {
    const std::string newUrl = out.url.text();
    put({Field::text("ID", id), Field::text("fromurl", oldPath), Field::url("newurl", newUrl),
         Field::text("qs", out.url.rawQuery)});
  });
  tesslog().sync();
  // One odd request must not pin its size on the thread.
  if (oldPath.capacity() > 4096) std::string().swap(oldPath);
}

boost::asio::awaitable<http::DialResult> storageDial(
    std::shared_ptr<merlowclient::MerlowClient> client, http::Context* ctx, std::string network,
    std::string address) {
  std::string id = getID(ctx);
  auto nodes = client->ListActiveNodes();
  // The rewriter's pick is where the request goes; a fresh random pick only
  // replaces it once it has failed (or has left rotation meanwhile).
  merlowclient::NodeHandle node = nodeAt(nodes, address);
  for (;;) {
    if (!node) {
      if (nodes.empty()) break;
      node = getRandom(nodes);
    }
    std::string host(node->info()->url.encoded_host_and_port());
    auto conn = co_await http::dialTimeout(network, host, kDialTimeout);
    countDial(BackEnd::Node, !conn.err);
    if (!conn.err) {
      logServicingVia("merlow", id, host);
      http::DialResult ok{std::move(conn.value), node, platform::Error(), std::move(host)};
      co_return ok;
    }
    logErrorDialing("merlow", id, host, conn.err.text());
    client->DeactivateNodes(merlowclient::NodeList{node});
    node = nullptr;
    nodes = client->ListActiveNodes();
  }
  logNotServicing("not servicing", id);
  auto ex = co_await boost::asio::this_coro::executor;
  http::DialResult down{
      boost::asio::ip::tcp::socket(ex), nullptr, platform::Error::make("services down"), {}};
  co_return down;
}

std::shared_ptr<Forwarder> tessaranMerlowSimpleProxy(
    std::shared_ptr<merlowclient::MerlowClient> client) {
  http::TransportOptions opts;
  opts.dialer = [client](http::Context* ctx, std::string network,
                         std::string address) -> boost::asio::awaitable<http::DialResult> {
    co_return co_await storageDial(client, ctx, std::move(network), std::move(address));
  };
  // Connections go to the nodes the dialer picks, never through a proxy.
  opts.proxyFromEnvironment = false;
  opts.tlsHandshakeTimeout = kDialTimeout;
  opts.maxIdlePerHost = 256;
  // A connection to a node that has left rotation is not reused.
  opts.reusable = [client](const void* tag) {
    return client->isActive(static_cast<const merlowclient::MerlowNode*>(tag));
  };
  return std::make_shared<Forwarder>([client](http::Request& out) { storageRewrite(*client, out); },
                                     std::move(opts));
}

}  // namespace tessaran
