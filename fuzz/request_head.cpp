// A request head as the server reads it off the socket (RequestParser into
// flat Headers, then the request-target), and the gate's decisions on it:
// credentials (Basic included), route, ".." segments and the Prometheus
// account.
//
// Invariants: the head parses the same whether it arrives at once or in
// small pieces; the URL's text and request-line forms parse back to the same
// URL and an acceptable escaped path goes out as it came in; header lookups
// agree with a walk over the fields; Basic credentials are exactly what the
// Base64 payload says; Base64 encodes and decodes back; the ".." check
// agrees with a plain search; an accepted Prometheus path names the account.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/base64.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/request_url.hpp"
#include "platform/http/server.hpp"
#include "tessaran/gate_rules.hpp"

namespace {

namespace http = platform::http;

struct Head {
  bool ok = false;
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  http::Headers headers;
};

// Feeds `in` to a fresh parser `step` bytes more at a time, keeping the
// unconsumed rest as the server's read buffer does, until the head is done.
void readHead(std::string_view in, std::size_t step, Head& out) {
  http::Headers trailers;
  http::RequestParser p(out.headers, trailers);
  p.header_limit(static_cast<std::uint32_t>(http::kMaxHeaderBytes));
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::size_t consumed = 0;
  std::size_t have = std::min(step, in.size());
  boost::beast::error_code ec;
  while (!p.is_header_done()) {
    if (have == consumed) {
      if (have == in.size()) return;  // the peer closed mid-head
      have = std::min(have + step, in.size());
    }
    consumed += p.put(boost::asio::buffer(in.data() + consumed, have - consumed), ec);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      if (have == in.size()) return;
      have = std::min(have + step, in.size());
      continue;
    }
    if (ec) return;
  }
  out.ok = true;
  out.method = p.method;
  out.target = p.target;
  out.version = p.version;
  out.headers.forEach([&](http::Headers::Field f) {
    out.fields.emplace_back(std::string(f.name), std::string(f.value));
  });
  out.chunked = p.chunked();
  if (auto len = p.content_length()) {
    out.hasLength = true;
    out.length = *len;
  }
}

std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned n = (unsigned(std::uint8_t(in[i])) << 16) | (unsigned(std::uint8_t(in[i + 1])) << 8) |
                 unsigned(std::uint8_t(in[i + 2]));
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (std::size_t rest = in.size() - i) {
    unsigned n = unsigned(std::uint8_t(in[i])) << 16;
    if (rest == 2) n |= unsigned(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void checkBase64(std::string_view bytes) {
  auto back = platform::decodeBase64(encodeBase64(bytes));
  FUZZ_CHECK(back && *back == bytes, "Base64 round trip");
  if (auto decoded = platform::decodeBase64(bytes)) {
    std::size_t pad = 0;
    if (!bytes.empty() && bytes.back() == '=') ++pad;
    if (bytes.size() > 1 && bytes[bytes.size() - 2] == '=') ++pad;
    FUZZ_CHECK(decoded->size() == bytes.size() / 4 * 3 - pad, bytes);
  }
}

void checkHeaders(const Head& h) {
  // Lookups against a walk over the fields, for a few names that matter.
  for (std::string_view name :
       {"Host", "Authorization", "X-Tessaran-Auth-Token", "Transfer-Encoding", "Content-Length"}) {
    std::size_t n = 0;
    std::string_view first;
    for (const auto& [k, v] : h.fields) {
      if (http::iequals(k, name)) {
        if (n++ == 0) first = v;
      }
    }
    FUZZ_CHECK(h.headers.count(name) == n, name);
    FUZZ_CHECK(h.headers.has(name) == (n > 0), name);
    FUZZ_CHECK(h.headers.get(name) == first, name);
  }
}

void checkUrl(std::string_view target, const http::RequestUrl& u) {
  // Back from the text form.
  auto again = http::parseRequestTarget(u.text());
  FUZZ_CHECK(!again.err, u.text());
  FUZZ_CHECK(again.value.scheme == u.scheme && again.value.host == u.host, u.text());
  FUZZ_CHECK(again.value.path == u.path && again.value.rawQuery == u.rawQuery, u.text());

  // Back from the request line; an empty path goes out as "/".
  auto line = http::parseRequestTarget(u.requestUri());
  FUZZ_CHECK(!line.err, u.requestUri());
  FUZZ_CHECK(line.value.path == (u.path.empty() ? "/" : u.path), u.requestUri());
  FUZZ_CHECK(line.value.rawQuery == u.rawQuery, u.requestUri());

  // An acceptable escaped form goes out as received.
  if (u.scheme.empty() && target != "*") {
    std::string_view raw = target.substr(0, target.find('?'));
    if (http::validEncodedPath(raw)) FUZZ_CHECK(u.escapedPath() == raw, target);
  }

  // A path set afresh still reads back.
  http::RequestUrl changed = u;
  changed.setPath(u.path + "/x");
  std::string decoded;
  FUZZ_CHECK(http::unescapePath(changed.escapedPath(), decoded) && decoded == changed.path,
             changed.escapedPath());
}

void checkGate(const http::Headers& headers, std::string_view target, const http::RequestUrl& u) {
  tessaran::Credentials c = tessaran::readCredentials(headers);
  std::string_view token = headers.get("X-Tessaran-Auth-Token");
  std::string_view app = headers.get("X-Tessaran-App-Name");
  if (!token.empty() || !app.empty()) {
    FUZZ_CHECK(c.present && c.token == token && c.app == app);
  } else if (c.present) {
    std::string_view auth = headers.get("Authorization");
    FUZZ_CHECK(auth.size() >= 6 && http::iequals(auth.substr(0, 6), "Basic "), auth);
    auto decoded = platform::decodeBase64(auth.substr(6));
    FUZZ_CHECK(decoded && *decoded == c.app + ":" + c.token, auth);
    FUZZ_CHECK(c.app.find(':') == std::string::npos, auth);
  } else {
    FUZZ_CHECK(c.token.empty() && c.app.empty());
  }
  if (std::string_view auth = headers.get("Authorization"); auth.size() > 6) {
    checkBase64(auth.substr(6));
  }

  const std::string& path = u.path;
  tessaran::Route route = tessaran::routeFor(path);
  if (route == tessaran::Route::Prometheus) {
    FUZZ_CHECK(path.starts_with("/prometheus/2.0"), path);
  }
  const bool dotdot = tessaran::hasDotDotSegment(path);
  FUZZ_CHECK(dotdot == (("/" + path + "/").find("/../") != std::string::npos), path);

  std::string_view rawPath = target.substr(0, target.find('?'));
  std::vector<std::string> accounts{"1234"};
  if (std::string_view a = headers.get("X-Tessaran-Account"); !a.empty()) accounts.emplace_back(a);
  for (const auto& account : accounts) {
    auto verdict = tessaran::checkPromAccount(path, rawPath, account);
    if (verdict != tessaran::PromCheck::Ok) continue;
    FUZZ_CHECK(!account.empty() && account.find_first_not_of("0123456789") == std::string::npos,
               account);
    auto prom = path.find("/prometheus/2");
    FUZZ_CHECK(prom != std::string::npos, path);
    FUZZ_CHECK(path.find("/" + account + "/", prom) != std::string::npos, path);
    for (std::size_t i = 0; i + 2 < rawPath.size(); ++i) {
      FUZZ_CHECK(!(rawPath[i] == '%' && rawPath[i + 1] == '2' &&
                   (rawPath[i + 2] == 'f' || rawPath[i + 2] == 'F')),
                 rawPath);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the size of the pieces the head arrives in.
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Head whole;
  readHead(in, in.size(), whole);
  Head pieces;
  readHead(in, step, pieces);
  FUZZ_CHECK(whole.ok == pieces.ok, "a head read in pieces reads the same");
  if (!whole.ok) return 0;
  FUZZ_CHECK(whole.method == pieces.method && whole.target == pieces.target &&
             whole.version == pieces.version && whole.fields == pieces.fields &&
             whole.chunked == pieces.chunked && whole.hasLength == pieces.hasLength &&
             whole.length == pieces.length);
  checkHeaders(whole);

  // What the server does with the head before the handler sees it.
  auto parsed = http::parseRequestTarget(whole.target);
  if (!parsed.err) checkUrl(whole.target, parsed.value);

  http::Headers& h = whole.headers;
  const std::size_t before = h.size();
  const std::size_t hosts = h.count("Host");
  FUZZ_CHECK(h.remove("Host") == hosts);
  FUZZ_CHECK(h.size() == before - hosts && !h.has("Host"));
  h.set("X-Fuzz", "1");
  FUZZ_CHECK(h.count("x-fuzz") == 1 && h.get("X-FUZZ") == "1");

  if (!parsed.err) checkGate(h, whole.target, parsed.value);
  return 0;
}
