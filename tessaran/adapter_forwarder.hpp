#pragma once
// The adapter forwarder: sends an allowed Prometheus request, path and query
// untouched, to a randomly chosen adapter, trying others while connecting.
#include <boost/url/url.hpp>
#include <memory>
#include <vector>

#include "tessaran/forwarder.hpp"

namespace tessaran {

using AdapterURLs = std::vector<boost::urls::url>;

std::shared_ptr<Forwarder> tessaranPromSimpleProxy(std::shared_ptr<const AdapterURLs> urls);

// Points a Prometheus request at a random adapter's scheme and host; other
// requests are left as they are.
void adapterRewrite(const AdapterURLs& urls, platform::http::Request& out);

// Connects to the adapter at `address` (the one the request was rewritten
// for), then to random adapters, until one accepts, every distinct address
// has failed in this dial, or 4 attempts per address (and 4 more) are spent.
boost::asio::awaitable<platform::http::DialResult> adapterDial(
    std::shared_ptr<const AdapterURLs> urls, platform::http::Context* ctx, std::string network,
    std::string address);

// The user agent of requests to adapters that carry none of their own.
std::string adapterUserAgent();

}  // namespace tessaran
