#pragma once
// The storage forwarder: sends an allowed storage request to a random active
// storage node, rewritten into the caller's account, and fails over between
// nodes while connecting.
#include <memory>

#include "merlowclient/client.hpp"
#include "tessaran/forwarder.hpp"

namespace tessaran {

std::shared_ptr<Forwarder> tessaranMerlowSimpleProxy(
    std::shared_ptr<merlowclient::MerlowClient> client);

// Points the outgoing request at a random active node and rewrites its path
// and query into the account of its "X-Tessaran-Account" header.
void storageRewrite(merlowclient::MerlowClient& client, platform::http::Request& out);

// Opens a connection to the active node at `address` (the node the request
// was rewritten for); a node that cannot be reached is deactivated and a
// random active one is tried next, until one accepts or none is left.
boost::asio::awaitable<platform::http::DialResult> storageDial(
    std::shared_ptr<merlowclient::MerlowClient> client, platform::http::Context* ctx,
    std::string network, std::string address);

}  // namespace tessaran
