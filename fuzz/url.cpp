// Node addresses and the URLs made from them: a start-up address or a
// topology entry becomes a node URL, a path is resolved against it (getURL,
// resolveURL), the result becomes a request line, and addresses are logged
// with their password masked.
//
// Input: "<address>\n<reference>"; without a line feed, the whole input is
// the reference against a fixed node address.
//
// Invariants: a resolved URL parses, keeps the scheme of a reference that
// has one, resolves to itself again, and goes
// out on the request line exactly as resolved; a node URL built from any
// topology address prints and reparses to the same host; masking a
// password changes nothing else and is stable.
#include "platform/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "merlowclient/client.hpp"
#include "merlowclient/common.hpp"
#include "platform/http/request_url.hpp"

namespace {

namespace urls = boost::urls;

void checkRedact(std::string_view text) {
  std::string once = platform::redactPassword(text);
  FUZZ_CHECK(platform::redactPassword(once) == once, text);
  if (text.find('@') == std::string_view::npos) FUZZ_CHECK(once == text, text);
  if (once != text) {
    // Only the password changed: once = text[0, a) + "xxxxx" + text[b, end)
    // with a colon before a and an "@" at b.
    bool found = false;
    for (std::size_t a = 1; a <= text.size() && a + 5 <= once.size() && !found; ++a) {
      if (text[a - 1] != ':' || once.compare(0, a, text, 0, a) != 0) continue;
      if (once.compare(a, 5, "xxxxx") != 0) continue;
      std::size_t tail = once.size() - a - 5;
      if (tail > text.size() - a) continue;
      std::size_t b = text.size() - tail;
      found = b < text.size() && text[b] == '@' && once.compare(a + 5, tail, text, b, tail) == 0;
    }
    FUZZ_CHECK(found, text);
  }
}

// What the client does with a resolved URL text before it sends a request.
void checkRequestLine(const std::string& resolved) {
  auto u = urls::parse_uri_reference(resolved);
  FUZZ_CHECK(u.has_value(), resolved);
  std::string_view path = u->encoded_path();
  std::string target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (u->has_query()) {
    target += '?';
    target.append(u->encoded_query());
  }
  auto parsed = platform::http::parseRequestTarget(target);
  FUZZ_CHECK(!parsed.err, target);
  // An empty query is not sent.
  std::string expected = target;
  if (u->has_query() && u->encoded_query().empty()) expected.pop_back();
  FUZZ_CHECK(parsed.value.requestUri() == expected, target);
}

void checkResolve(const urls::url& base, std::string_view ref) {
  auto node = merlowclient::MerlowNode::create(base);
  auto got = merlowclient::getURL(*node, ref);
  auto direct = merlowclient::resolveURL(base, ref);
  FUZZ_CHECK(static_cast<bool>(got.err) == static_cast<bool>(direct.err), ref);
  FUZZ_CHECK(got.value == direct.value, ref);
  if (got.err) return;

  const std::string& r = got.value;
  auto parsedRef = urls::parse_uri_reference(ref);
  FUZZ_CHECK(parsedRef.has_value(), ref);
  auto result = urls::parse_uri_reference(r);
  FUZZ_CHECK(result.has_value(), r);
  if (parsedRef->has_scheme()) {
    FUZZ_CHECK(result->has_scheme() && result->scheme() == parsedRef->scheme(), r);
  } else if (base.has_scheme()) {
    FUZZ_CHECK(result->has_scheme() && result->scheme() == base.scheme(), r);
  }
  // Resolving the result again gives it back; except where Boost wrote "/."
  // in front of a path that would otherwise start "//" with no host ("ht:/./"
  // from "ht:.///n" and "../.."), which a second pass normalises further.
  if (result->has_authority() || !result->encoded_path().starts_with("/.")) {
    auto again = merlowclient::resolveURL(base, r);
    FUZZ_CHECK(!again.err && again.value == r, r);
  }
  checkRequestLine(r);
  checkRedact(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view address = "http://node-1:8112";
  std::string_view ref = in;
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    address = in.substr(0, nl);
    ref = in.substr(nl + 1);
  }
  checkRedact(address);
  checkRedact(ref);

  // A start-up address, as given.
  if (auto base = urls::parse_uri_reference(address)) {
    urls::url u(*base);
    checkResolve(u, ref);
    checkResolve(u, merlowclient::topologyPath(ref));
  }

  // A topology entry: the address goes in as the host, whatever it holds.
  urls::url entry;
  entry.set_scheme("http");
  entry.set_host(address);
  entry.set_port_number(static_cast<std::uint16_t>(size));
  // What a request to it is built from names the same host, or resolving fails.
  if (auto state = merlowclient::resolveURL(entry, "/state"); !state.err) {
    auto back = urls::parse_uri_reference(state.value);
    FUZZ_CHECK(back.has_value() && back->encoded_host() == entry.encoded_host(), state.value);
  }
  checkResolve(entry, "/state");
  checkResolve(entry, ref);
  return 0;
}
