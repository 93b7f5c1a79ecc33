#include "server.hpp"

#include <boost/url/parse.hpp>
#include <thread>

#include "merlowclient/client.hpp"
#include "platform/http/server.hpp"
#include "platform/log/plain_log.hpp"
#include "tessaran/gate.hpp"

namespace serving {

namespace http = platform::http;

namespace {

// Every storage address that parses goes straight into rotation.
std::shared_ptr<merlowclient::MerlowClient> buildStorageClient(
    const std::vector<std::string>& addresses) {
  auto client = std::make_shared<merlowclient::MerlowClient>();
  for (const auto& a : addresses) {
    auto u = boost::urls::parse_uri_reference(a);
    if (!u) {
      platform::log::plainLine("failed to bootstrap state of node: " + u.error().message());
      continue;
    }
    auto node = merlowclient::MerlowNode::create(boost::urls::url(*u));
    client->AddNodes({node});
    client->ActivateNodes({node});
  }
  return client;
}

}  // namespace

std::vector<boost::urls::url> parseAdapterURLs(const std::vector<std::string>& texts) {
  std::vector<boost::urls::url> out;
  for (const auto& t : texts) {
    auto u = boost::urls::parse_uri_reference(t);
    if (u) out.emplace_back(*u);  // a text that does not parse is dropped silently
  }
  return out;
}

void Serve(const std::string& listenstr, std::chrono::nanoseconds watchInterval,
           const std::vector<std::string>& storageAddresses,
           const std::vector<std::string>& adapterAddressTexts) {
  auto client = buildStorageClient(storageAddresses);
  // Zero or negative intervals keep the default: the watch must not spin.
  if (watchInterval.count() > 0) client->watchInterval = watchInterval;
  auto adapterURLs =
      std::make_shared<const tessaran::AdapterURLs>(parseAdapterURLs(adapterAddressTexts));
  http::Handler handler = tessaran::tessaranMerlowProxy(client, adapterURLs);

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  http::Server server(handler, threads,
                      [](const std::string& line) { platform::log::plainLine(line); });
  if (auto err = server.listen(listenstr)) {
    platform::log::plainLine(err.text());
    return;
  }
  auto err = server.serve();
  platform::log::plainLine(err.text());
}

}  // namespace serving
