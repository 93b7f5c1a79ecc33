#pragma once
// Serve: builds the storage client, the adapter URLs and the gate, and runs
// the HTTP listener until it fails.
#include <boost/url/url.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace serving {

// The adapter addresses that parse as URL references, in order.
std::vector<boost::urls::url> parseAdapterURLs(const std::vector<std::string>& texts);

// A non-empty `adminListen` ("host:port") also serves the operator's window
// there (tessaran/admin.hpp); when it cannot be listened on, the process
// ends with status 2. A positive `drainTimeout` turns SIGTERM and SIGINT
// into a drain (platform::http::Server::drain) that ends the process with
// status 0; a second signal ends it at once. `eventLoops` event loops serve
// (0: one per CPU the process may run on). A positive `bootstrapRetry` asks
// the storage nodes that could not be read at start again that often, until
// they answer and join (merlowclient::NewMerlowClient).
void Serve(const std::string& listenstr, std::chrono::nanoseconds watchInterval,
           const std::vector<std::string>& storageAddresses,
           const std::vector<std::string>& adapterAddressTexts, const std::string& adminListen = {},
           std::chrono::nanoseconds drainTimeout = std::chrono::nanoseconds::zero(),
           unsigned eventLoops = 0,
           std::chrono::nanoseconds bootstrapRetry = std::chrono::nanoseconds::zero());

}  // namespace serving
