/*
 * Decides from headers and paths alone, with no I/O, so the gate can call these functions at any
 * point and act on the result.
 */
#include "tessaran/gate_rules.hpp"

#include <re2/re2.h>

#include "platform/base64.hpp"
#include "tessaran/globals.hpp"

namespace tessaran {

namespace http = platform::http;

Credentials readCredentials(const http::Headers& h) {
  Credentials c;
  c.token.assign(h.get("X-Tessaran-Auth-Token"));
  c.app.assign(h.get("X-Tessaran-App-Name"));
  // One non-empty header is enough to settle the source: the other may stay empty, and
  // Authorization is then not read.
  if (!c.token.empty() || !c.app.empty()) {
    c.present = true;
    return c;
  }
  std::string_view auth = h.get("Authorization");
  if (auth.size() < 6 || !http::iequals(auth.substr(0, 6), "Basic ")) return c;
  auto decoded = platform::decodeBase64(auth.substr(6));
  if (!decoded) return c;
  // Split at the first colon, so "app:a:b" gives the application "app" and the token "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return c;
  c.app = decoded->substr(0, colon);
  c.token = decoded->substr(colon + 1);
  c.present = true;
  return c;
}

Route routeFor(std::string_view path) {
  const RouteRule* rule = ruleFor(path);
  return rule != nullptr ? rule->route : Route::None;
}

bool hasDotDotSegment(std::string_view path) {
  std::size_t start = 0;
  // For "/a/../b" the segments are "", "a", ".." and "b", and the third ends the search. Only an
  // exact ".." counts, not "..." or "a..b". After a trailing slash start equals the size, which
  // substr still accepts.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

PromCheck checkPromAccount(std::string_view path, std::string_view rawPath,
                           std::string_view account) {
  re2::StringPiece captured;
  // With account 42, "/prometheus/2.0/api/42/query" is Ok and ".../api/042/query" is Foreign,
  // since text is compared, not numbers. "/prometheus/2.0/42/query" is NotFound: the pattern wants
  // another slash between the prefix and the digits. The lazy match takes the first numeric
  // segment that fits.
  if (!RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), promRE(), &captured)) {
    return PromCheck::NotFound;
  }
  for (std::size_t i = 0; i + 2 < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && rawPath[i + 1] == '2' &&
        (rawPath[i + 2] == 'F' || rawPath[i + 2] == 'f')) {
      return PromCheck::Foreign;
    }
  }
  if (std::string_view(captured.data(), captured.size()) != account) return PromCheck::Foreign;
  return PromCheck::Ok;
}

}  // namespace tessaran
