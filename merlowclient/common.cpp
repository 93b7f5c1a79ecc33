#include "merlowclient/common.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "platform/http/client/transport.hpp"
#include "platform/url.hpp"

namespace merlowclient {

void moveNode(NodeList& from, NodeList& dest, const NodeHandle& u) {
  dest.push_back(u);
  const std::string text = u->urlText();
  // Entries are recognised by URL text, not identity, and the last match
  // wins: the scan goes on after a match.
  bool found = false;
  std::size_t index = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i]->info()->urlText == text) {
      found = true;
      index = i;
    }
  }
  if (found) removeNode(from, index);
}

void removeNode(NodeList& nodes, std::size_t index) {
  for (std::size_t i = index; i + 1 < nodes.size(); ++i) nodes[i] = std::move(nodes[i + 1]);
  nodes.back().reset();  // no stray reference in the vacated slot
  nodes.pop_back();
}

namespace {
bool rootless(boost::urls::url_view u) {
  return !u.encoded_path().empty() && !u.encoded_path().starts_with('/');
}
}  // namespace

platform::Result<std::string> resolveURL(boost::urls::url_view base, std::string_view ref) {
  platform::Result<std::string> out;
  auto parsed = boost::urls::parse_uri_reference(ref);
  if (!parsed) {
    out.err =
        platform::Error::make("parse \"" + std::string(ref) + "\": " + parsed.error().message());
    return out;
  }
  // Boost.URL 1.81 leaves a URL inconsistent (later reads run past its
  // buffer) when it removes dot segments from a path that does not start
  // with "/". So no such path goes into the resolver: a reference with a
  // scheme of its own and such a path stands as written, and a base path
  // without its leading "/" gets one (an empty one too, unless a host
  // precedes it, as a reference merged with it would be rootless).
  if (rootless(*parsed) && parsed->has_scheme()) {
    out.value = std::string(parsed->buffer());
    return out;
  }
  boost::urls::url dest(base);
  if (rootless(dest) || (!dest.has_authority() && dest.encoded_path().empty())) {
    dest.set_encoded_path("/" + std::string(dest.encoded_path()));
  }
  // The resolver insists on a base with a scheme; an address without one
  // borrows a stand-in for the resolution and gives it back after.
  const bool borrowed = !dest.has_scheme();
  if (borrowed) dest.set_scheme("x");
  auto r = dest.resolve(*parsed);
  if (!r) {
    out.err = platform::Error::make("resolve \"" + std::string(ref) + "\": " + r.error().message());
    return out;
  }
  // A reference with a scheme of its own replaced the stand-in; that one stays.
  if (borrowed && !parsed->has_scheme()) dest.remove_scheme();
  // The text goes on to be parsed again, and Boost.URL 1.81 reads some texts
  // it writes differently: a host such as "10.0.0.1%3A8112" comes back as
  // "10.0.0.1" followed by a path. Such a result would reach another place.
  std::string text(dest.buffer());
  auto back = boost::urls::parse_uri_reference(text);
  if (!back || back->encoded_authority() != dest.encoded_authority() ||
      back->encoded_path() != dest.encoded_path()) {
    out.err = platform::Error::make("resolve \"" + std::string(ref) + "\": \"" +
                                    platform::redactPassword(text) +
                                    "\" does not parse back to the same address");
    return out;
  }
  out.value = std::move(text);
  return out;
}

platform::Result<std::string> getURL(const MerlowNode& node, std::string_view ref) {
  return resolveURL(node.info()->url, ref);
}

void closeBody(platform::http::ClientResponse* resp) {
  if (resp != nullptr) resp->close();
}

std::string topologyPath(std::string_view currentTopology) {
  std::string joined = "/topology/xml/";
  joined.append(currentTopology);
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();  // nothing goes above the root
      continue;
    }
    kept.push_back(element);
  }
  std::string out;
  for (auto e : kept) {
    out += '/';
    out.append(e);
  }
  return out.empty() ? "/" : out;
}

}  // namespace merlowclient
