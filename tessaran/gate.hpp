#pragma once
// The request gate: the one handler every request goes through. It tags the
// request with an ID, checks the caller, applies the route allow-list and the
// Prometheus account check, stamps the account header and hands the request
// to one of the two forwarders.
#include <memory>
#include <string>

#include "merlowclient/client.hpp"
#include "platform/http/context.hpp"
#include "platform/http/server/server.hpp"
#include "tessaran/adapter_forwarder.hpp"

namespace tessaran {

// The type of the gate's context key; nothing else is stored under it.
enum class key : int { requestID = 0 };

// The request ID stored in `ctx`, or the empty text. Valid while the
// request's context is.
inline const std::string& getID(const platform::http::Context* ctx) {
  static const std::string none;
  if (!ctx) return none;
  const std::string* v = ctx->value(key::requestID);
  return v ? *v : none;
}

// Builds the storage forwarder, then the adapter forwarder, then the gate
// handler that holds both.
platform::http::Handler tessaranMerlowProxy(std::shared_ptr<merlowclient::MerlowClient> client,
                                            std::shared_ptr<const AdapterURLs> adapterURLs);

// The same, with the forwarders kept at hand for the operator's window.
struct Proxies {
  platform::http::Handler gate;
  std::shared_ptr<Forwarder> storage;
  std::shared_ptr<Forwarder> adapter;
};
Proxies buildProxies(std::shared_ptr<merlowclient::MerlowClient> client,
                     std::shared_ptr<const AdapterURLs> adapterURLs);

}  // namespace tessaran
