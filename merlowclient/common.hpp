#pragma once
// Helpers of the registry and of node requests: list moves (which take no
// locks: the caller holds both), URL resolution and the topology path.
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

#include "merlowclient/client.hpp"
#include "platform/errors.hpp"

namespace platform::http {
class ClientResponse;
}

namespace merlowclient {

// Appends `u` to `dest`, then removes from `from` the last entry whose URL
// text equals u's (if any).
void moveNode(NodeList& from, NodeList& dest, const NodeHandle& u);

// Removes the entry at `index`, keeping the order of the rest.
void removeNode(NodeList& nodes, std::size_t index);

// `ref` resolved against `base` by RFC 3986 reference resolution, in URL
// text form. A base without a scheme (an empty node address) resolves too,
// and the result then has none unless `ref` brings its own. A base path
// without a leading "/" ("node/x", or an empty one after no host) is taken
// as if it had one; a `ref` with a scheme and such a path ("urn:a") comes
// back as written. Fails when `ref` is not a URL reference, and when the
// result's text would not parse back to the same authority and path.
platform::Result<std::string> resolveURL(boost::urls::url_view base, std::string_view ref);

// resolveURL of the node's URL and `ref`.
platform::Result<std::string> getURL(const MerlowNode& node, std::string_view ref);

// Closes the answer's body, if there is an answer.
void closeBody(platform::http::ClientResponse* resp);

// "/topology/xml" and `currentTopology` joined by a slash and cleaned
// lexically: empty and "." elements dropped, ".." removes the element before.
std::string topologyPath(std::string_view currentTopology);

}  // namespace merlowclient
