#include "merlowclient/client.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <mutex>

#include "merlowclient/common.hpp"
#include "platform/http/client/dial.hpp"
#include "platform/http/client/transport.hpp"
#include "platform/log/plain_log.hpp"
#include "platform/url.hpp"

namespace merlowclient {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::Error;

namespace {

// Name resolution and connect; the request's own limit usually ends a hung
// dial first.
constexpr std::chrono::milliseconds kDialLimit{5000};

const std::string kGet = "GET";

http::DialResult toDialResult(platform::Result<asio::ip::tcp::socket>&& r) {
  return http::DialResult{std::move(r.value), nullptr, std::move(r.err)};
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A failure of one exchange, naming it without the node's password.
Error exchangeFailure(const std::string& method, const std::string& shownURL,
                      const std::string& text) {
  return Error::make(method + " \"" + shownURL + "\": " + text);
}

// The request towards the resolved URL text.
Error buildRequest(http::Request& req, const std::string& method, const std::string& urlText,
                   http::BodyReader* body) {
  auto u = boost::urls::parse_uri_reference(urlText);
  if (!u) {
    return Error::make("parse \"" + platform::redactPassword(urlText) +
                       "\": " + u.error().message());
  }
  std::string target(u->encoded_path());
  // A path that is not absolute only comes with an address the transport
  // refuses anyway (no http or https scheme); that is the failure to report.
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (u->has_query()) {
    target += '?';
    target.append(u->encoded_query());
  }
  auto parsed = http::parseRequestTarget(target);
  if (parsed.err) {
    return Error::make("invalid request path \"" + target + "\": " + parsed.err.text());
  }
  req.method = method;
  req.url = std::move(parsed.value);
  req.url.scheme.assign(u->scheme());
  req.url.host.assign(u->encoded_host_and_port());
  req.body = body;
  req.contentLength = body != nullptr ? -1 : 0;
  return Error();
}

// Cancels the request's context when the limit passes. Shared with the timer's
// handler, which may run after the request has ended.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  http::Context ctx;
  asio::steady_timer timer;
  bool fired = false;
  bool done = false;

  void stop() {
    done = true;
    timer.cancel();
  }
};

std::shared_ptr<Deadline> startDeadline(const asio::any_io_executor& ex,
                                        std::chrono::milliseconds limit) {
  auto d = std::make_shared<Deadline>(ex);
  d->timer.expires_after(limit);
  d->timer.async_wait([d](const boost::system::error_code& ec) {
    if (ec || d->done) return;
    d->fired = true;
    d->ctx.cancel();
  });
  return d;
}

// Reads the body to its end, or to kMaxNodeBodyBytes.
asio::awaitable<ResponseBody> readBody(http::ClientResponse& resp) {
  ResponseBody out;
  std::array<char, 16384> buf;
  while (out.bytes.size() < kMaxNodeBodyBytes) {
    const std::size_t want = std::min(buf.size(), kMaxNodeBodyBytes - out.bytes.size());
    http::error_code ec;
    const std::size_t n = co_await resp.read(asio::buffer(buf.data(), want), ec);
    if (ec) {
      out.readErr = Error::make(ec.message());
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf.data(), n);
  }
  co_return out;
}

// The decoder reads one document from the front of the body; bytes after it
// are not looked at. When reading stopped early and the document did not
// decode, the reading failure is the better explanation.
template <class T>
Error decodeFromResponse(T& target, const ResponseBody& body,
                         Error (*decode)(std::string_view, T&)) {
  Error err = decode(body.bytes, target);
  if (err && body.readErr) err = body.readErr;
  return platform::wrap(err, "failed to decode response body");
}

template <class T>
Error decodeJSONFromResponse(T& target, const ResponseBody& body,
                             Error (*decode)(std::string_view, T&)) {
  return decodeFromResponse(target, body, decode);
}

Error decodeXMLFromResponse(Topology& target, const ResponseBody& body) {
  return decodeFromResponse(target, body, &decodeTopology);
}

NodeList single(const NodeHandle& node) {
  return NodeList(1, node);
}

// The node a start-up address stands for, or null (logged) when it does not
// parse.
NodeHandle nodeFromAddress(const std::string& address) {
  auto u = boost::urls::parse_uri_reference(address);
  if (!u) {
    platform::log::plainLine("failed to bootstrap state of node: " + u.error().message());
    return nullptr;
  }
  return MerlowNode::create(boost::urls::url(*u));
}

boost::urls::url urlOfEntry(const TopologyNode& entry) {
  // The address goes in as given: an IPv6 address gets no brackets.
  boost::urls::url u;
  u.set_scheme("http");
  u.set_host(entry.Address);
  u.set_port_number(entry.APIPort);
  return u;
}

asio::awaitable<void> runWatch(std::shared_ptr<MerlowClient> client) {
  co_await client->watchAndUpdate();
}

// A node whose state document was read goes into rotation; from then on the
// health watch keeps it there or takes it out.
void enterRotation(MerlowClient& client, const NodeHandle& node, const NodeState& state) {
  node->setIdentity(state.Identity, state.Current);
  client.AddNodes(single(node));
  client.ActivateNodes(single(node));
}

// Asks a node that could not be read at start for its state document every
// `every` (from the start of one request to the start of the next, or at once
// when a request took longer) until it answers, then lets it in as start-up
// does. Failed attempts are not logged: the start-up line said it already.
asio::awaitable<void> retryBootstrap(std::shared_ptr<MerlowClient> client, NodeHandle node,
                                     std::chrono::nanoseconds every) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::chrono::nanoseconds wait = every;
  for (;;) {
    // The timer's own arithmetic saturates, so a very long pause is safe.
    timer.expires_after(wait);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto began = std::chrono::steady_clock::now();
    auto state = co_await client->GetNodeState(node);
    if (!state.err) {
      enterRotation(*client, node, state.value);
      platform::log::plainLine("bootstrapped state of node " +
                               platform::redactPassword(node->urlText()) + " on retry");
      co_return;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - began);
    wait = took < every ? every - took : std::chrono::nanoseconds::zero();
  }
}

asio::awaitable<void> startUp(std::shared_ptr<MerlowClient> client, bool discover,
                              std::vector<std::string> addresses,
                              std::chrono::nanoseconds bootstrapRetry) {
  NodeList unread;  // to be asked again, when that is wanted
  for (const auto& address : addresses) {
    NodeHandle node = nodeFromAddress(address);
    if (!node) continue;
    auto state = co_await client->GetNodeState(node);
    if (state.err) {
      platform::log::plainLine("failed to bootstrap state of node: " + state.err.extended());
      if (bootstrapRetry > std::chrono::nanoseconds::zero()) unread.push_back(std::move(node));
      continue;
    }
    enterRotation(*client, node, state.value);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, runWatch(client), asio::detached);
  // Each on its own, so that a node that hangs holds up no other.
  for (auto& node : unread) {
    asio::co_spawn(ex, retryBootstrap(client, std::move(node), bootstrapRetry), asio::detached);
  }
  if (discover) {
    Error err = co_await client->discoverNodes();
    if (err) platform::log::plainLine("failed to perform discovery of new nodes");
  }
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds requestLimit) : requestLimit_(requestLimit) {
  http::TransportOptions opts;
  opts.dialer = [](http::Context*, std::string network,
                   std::string address) -> asio::awaitable<http::DialResult> {
    co_return toDialResult(
        co_await http::dialTimeout(std::move(network), std::move(address), kDialLimit));
  };
  opts.tlsHandshakeTimeout = kDialLimit;
  transport_ = std::make_unique<http::Transport>(std::move(opts));
}

HttpClient::~HttpClient() = default;

NodeHandle MerlowNode::create(boost::urls::url url, std::string identifier,
                              std::string currentTopology) {
  auto info = std::make_unique<NodeInfo>();
  info->urlText = std::string(url.buffer());
  info->url = std::move(url);
  info->identifier = std::move(identifier);
  info->currentTopology = std::move(currentTopology);
  return std::make_shared<MerlowNode>(std::move(info));
}

MerlowNode::MerlowNode(std::unique_ptr<const NodeInfo> info) {
  publish(std::move(info));
}

void MerlowNode::publish(std::unique_ptr<const NodeInfo> next) {
  std::lock_guard lk(writeMu_);
  current_.store(next.get(), std::memory_order_release);
  versions_.push_back(std::move(next));
}

void MerlowNode::update(boost::urls::url url, std::string currentTopology) {
  std::lock_guard lk(updateMu_);
  auto next = std::make_unique<NodeInfo>(*info());
  next->urlText = std::string(url.buffer());
  next->url = std::move(url);
  next->currentTopology = std::move(currentTopology);
  publish(std::move(next));
}

void MerlowNode::setIdentity(std::string identifier, std::string currentTopology) {
  std::lock_guard lk(updateMu_);
  auto next = std::make_unique<NodeInfo>(*info());
  next->identifier = std::move(identifier);
  next->currentTopology = std::move(currentTopology);
  publish(std::move(next));
}

void MerlowClient::AddNodes(std::initializer_list<NodeHandle> nodes) {
  std::unique_lock lk(inactiveNodesMu);
  inactiveNodes.insert(inactiveNodes.end(), nodes.begin(), nodes.end());
}

void MerlowClient::AddNodes(const NodeList& nodes) {
  std::unique_lock lk(inactiveNodesMu);
  inactiveNodes.insert(inactiveNodes.end(), nodes.begin(), nodes.end());
}

template <class It>
void MerlowClient::doChangeActivation(NodeList& from, NodeList& to, It first, It last) {
  // Always the active list's lock first, whichever way nodes move.
  std::unique_lock activeLock(activeNodesMu);
  std::unique_lock inactiveLock(inactiveNodesMu);
  for (; first != last; ++first) moveNode(from, to, *first);
}

void MerlowClient::ActivateNodes(std::initializer_list<NodeHandle> nodes) {
  doChangeActivation(inactiveNodes, activeNodes, nodes.begin(), nodes.end());
}
void MerlowClient::ActivateNodes(const NodeList& nodes) {
  doChangeActivation(inactiveNodes, activeNodes, nodes.begin(), nodes.end());
}
void MerlowClient::DeactivateNodes(std::initializer_list<NodeHandle> nodes) {
  doChangeActivation(activeNodes, inactiveNodes, nodes.begin(), nodes.end());
}
void MerlowClient::DeactivateNodes(const NodeList& nodes) {
  doChangeActivation(activeNodes, inactiveNodes, nodes.begin(), nodes.end());
}

NodeList MerlowClient::doListNodes(const NodeList& nodes, std::shared_mutex& mu) {
  std::shared_lock lk(mu);
  return NodeList(nodes.begin(), nodes.end());
}

NodeList MerlowClient::ListActiveNodes() const {
  return doListNodes(activeNodes, activeNodesMu);
}
NodeList MerlowClient::ListInactiveNodes() const {
  return doListNodes(inactiveNodes, inactiveNodesMu);
}

NodeHandle MerlowClient::ActiveNodeAt(std::uint64_t draw) const {
  std::shared_lock lk(activeNodesMu);
  if (activeNodes.empty()) return nullptr;
  return activeNodes[static_cast<std::size_t>(draw % activeNodes.size())];
}

bool MerlowClient::isActive(const MerlowNode* node) const {
  std::shared_lock lk(activeNodesMu);
  for (const auto& n : activeNodes) {
    if (n.get() == node) return true;
  }
  return false;
}

asio::awaitable<Error> MerlowClient::doRequest(NodeHandle node, std::string method,
                                               std::string path, http::BodyReader* body,
                                               ResponseDecoder decode) {
  std::shared_ptr<HttpClient> hc = c;
  auto url = getURL(*node, path);
  if (url.err) co_return platform::wrap(url.err, "failed to create request");
  http::Request req;
  Error buildErr = buildRequest(req, method, url.value, body);
  if (buildErr) co_return platform::wrap(buildErr, "failed to create request");
  const std::string shown = platform::redactPassword(url.value);
  const std::string timedOut = "timed out after " + durationText(hc->requestLimit());

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Deadline> deadline = startDeadline(ex, hc->requestLimit());
  req.ctx = &deadline->ctx;
  Error sendErr;
  std::unique_ptr<http::ClientResponse> resp = co_await hc->transport().roundTrip(req, sendErr);
  if (!resp) {
    deadline->stop();
    Error cause = exchangeFailure(method, shown, deadline->fired ? timedOut : sendErr.text());
    co_return platform::wrap(cause, "failed to perform request");
  }
  ResponseBody received = co_await readBody(*resp);
  closeBody(resp.get());
  deadline->stop();
  if (received.readErr && deadline->fired) {
    received.readErr = exchangeFailure(method, shown, timedOut);
  }

  if (resp->status != 200) {
    // A failed read of the explanation is not the failure to report.
    co_return Error::make("non-success status code returned: " + resp->statusText + " -> " +
                          received.bytes);
  }
  co_return platform::wrap(decode(received), "failed to decode");
}

asio::awaitable<platform::Result<NodeState>> MerlowClient::GetNodeState(NodeHandle node) {
  platform::Result<NodeState> out;
  ResponseDecoder decode = [&out](const ResponseBody& body) {
    return decodeJSONFromResponse(out.value, body, &decodeNodeState);
  };
  out.err = co_await doRequest(std::move(node), kGet, "/state", nullptr, std::move(decode));
  co_return out;
}

asio::awaitable<platform::Result<Gossip>> MerlowClient::GetGossipInfo(NodeHandle node) {
  platform::Result<Gossip> out;
  ResponseDecoder decode = [&out](const ResponseBody& body) {
    return decodeJSONFromResponse(out.value, body, &decodeGossip);
  };
  out.err = co_await doRequest(std::move(node), kGet, "/gossip/json", nullptr, std::move(decode));
  co_return out;
}

asio::awaitable<platform::Result<Topology>> MerlowClient::GetTopologyInfo(NodeHandle node) {
  platform::Result<Topology> out;
  ResponseDecoder decode = [&out](const ResponseBody& body) {
    return decodeXMLFromResponse(out.value, body);
  };
  std::string path = topologyPath(node->GetCurrentTopology());
  out.err = co_await doRequest(std::move(node), kGet, std::move(path), nullptr, std::move(decode));
  co_return out;
}

asio::awaitable<bool> MerlowClient::isNodeActive(NodeHandle node) {
  // Asked afresh when the node has none stored; not kept.
  std::string identity = node->identifier();
  if (identity.empty()) {
    auto state = co_await GetNodeState(node);
    if (state.err) co_return false;
    identity = state.value.Identity;
  }
  auto gossip = co_await GetGossipInfo(node);
  if (gossip.err) co_return false;
  double age = 100.0;  // not heard of at all
  for (const auto& entry : gossip.value) {
    if (entry.ID == identity) {
      age = entry.Age;
      break;
    }
  }
  // Only an age above the bound fails the node (a NaN age does not).
  co_return !(age > 10.0);
}

asio::awaitable<void> MerlowClient::watchAndUpdate() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(watchInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    const auto began = std::chrono::steady_clock::now();
    NodeList inactive = ListInactiveNodes();
    for (const auto& node : inactive) {
      const bool healthy = co_await isNodeActive(node);
      if (healthy) ActivateNodes(single(node));
    }
    // Taken after the first pass: nodes it brought back are checked again.
    NodeList active = ListActiveNodes();
    for (const auto& node : active) {
      const bool healthy = co_await isNodeActive(node);
      if (!healthy) DeactivateNodes(single(node));
    }
    watchCycleSeconds().observe(std::chrono::steady_clock::now() - began);
    lastWatchCycle_.store(std::chrono::system_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
  }
}

const platform::metrics::Histogram& watchCycleSeconds() {
  static const platform::metrics::Histogram h{0.001, 0.005, 0.01, 0.05, 0.1, 0.25,
                                              0.5,   1,     2.5,  5,    10,  30};
  return h;
}

std::optional<std::chrono::system_clock::time_point> MerlowClient::lastWatchCycle() const {
  const auto at = lastWatchCycle_.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(at));
}

asio::awaitable<Error> MerlowClient::discoverNodes() {
  platform::MultiError errs = platform::newMultiError();
  bool answered = false;
  NodeList nodes = ListActiveNodes();
  for (const auto& node : nodes) {
    auto topology = co_await GetTopologyInfo(node);
    if (topology.err) {
      // The placeholder stays unfilled: the cause follows after the colon.
      errs.add(platform::wrap(topology.err, "error getting topology info: %+v"));
      continue;
    }
    for (const auto& entry : topology.value.Nodes)
      populateNodeInfo(node->GetCurrentTopology(), entry);
    answered = true;
  }
  if (answered) co_return Error();
  co_return errs.toError();
}

void MerlowClient::populateNodeInfo(const std::string& topology, const TopologyNode& entry) {
  bool found = false;
  // One list's lock at a time; a node's description is replaced whole, so
  // readers without these locks see the old one or the new one.
  {
    std::unique_lock lk(activeNodesMu);
    for (const auto& node : activeNodes) {
      if (node->identifier() == entry.ID) {
        node->update(urlOfEntry(entry), topology);
        found = true;
      }
    }
  }
  {
    std::unique_lock lk(inactiveNodesMu);
    for (const auto& node : inactiveNodes) {
      if (node->identifier() == entry.ID) {
        node->update(urlOfEntry(entry), topology);
        found = true;
      }
    }
  }
  if (found) return;
  NodeHandle node = MerlowNode::create(urlOfEntry(entry), entry.ID, topology);
  AddNodes(single(node));
  ActivateNodes(single(node));
}

std::pair<std::shared_ptr<MerlowClient>, Error> NewMerlowClient(
    bool discover, std::vector<std::string> addresses, asio::io_context& ctx,
    std::chrono::nanoseconds watchInterval, std::chrono::milliseconds requestLimit,
    std::chrono::nanoseconds bootstrapRetry) {
  auto client = std::make_shared<MerlowClient>();
  client->c = std::make_shared<HttpClient>(requestLimit);
  // Zero or negative keeps the default: the watch must not spin.
  if (watchInterval.count() > 0) client->watchInterval = watchInterval;

  // Start-up runs on the context the watch will live on, so that connections
  // it leaves for reuse belong to a context that outlives them.
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ctx, startUp(client, discover, std::move(addresses), bootstrapRetry),
                 [&done, &failure](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 });
  if (ctx.stopped()) ctx.restart();
  while (!done && ctx.run_one() > 0) {
  }
  if (ctx.stopped()) ctx.restart();
  if (failure) std::rethrow_exception(failure);
  return {client, Error()};
}

}  // namespace merlowclient
