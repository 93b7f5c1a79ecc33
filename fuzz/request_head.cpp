// A request head as the server reads it off the socket (RequestParser into
// flat Headers, then the request-target), and the gate's decisions on it:
// credentials (Basic included), route, ".." segments and the Prometheus
// account.
//
// Invariants: the head parses the same whether it arrives at once or in
// small pieces, and is refused for the same reason (in pieces, a fault in
// the unfinished last line waits for its line end); Beast's parser, given
// the same bytes, accepts and refuses the same heads for the same reasons
// and reads the same method, target, version, fields (in order), head
// length and framing, except where kDeliberate below says why not; the
// URL's text and request-line forms parse back to the same URL and an
// acceptable escaped path goes out as it came in; header lookups agree
// with a walk over the fields; Basic credentials are exactly what the
// Base64 payload says; Base64 encodes and decodes back; the ".." check
// agrees with a plain search; an accepted Prometheus path names the
// account.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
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
#include "platform/http/server/server.hpp"
#include "tessaran/gate_rules.hpp"

namespace {

namespace http = platform::http;
namespace beasthttp = boost::beast::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

// What a parser made of the input: refused (ec set; need_more when the head
// never ended) or the head and what it says of the body.
struct Outcome {
  boost::beast::error_code ec;
  bool ok = false;
  std::size_t headBytes = 0;
  std::string method;
  std::string target;
  unsigned version = 0;
  FieldList fields;
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  bool done = false;  // no body follows
  bool keepAlive = false;
  bool upgrade = false;

  bool operator==(const Outcome&) const = default;
};

struct Head : Outcome {
  http::Headers headers;
};

template <class P>
void noteFraming(const P& p, Outcome& out) {
  out.chunked = p.chunked();
  if (auto len = p.content_length()) {
    out.hasLength = true;
    out.length = *len;
  }
  out.done = p.is_done();
  out.keepAlive = p.keep_alive();
  out.upgrade = p.upgrade();
}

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
      if (have == in.size()) {  // the peer closed mid-head
        out.ec = beasthttp::error::need_more;
        return;
      }
      have = std::min(have + step, in.size());
    }
    consumed += p.put(boost::asio::buffer(in.data() + consumed, have - consumed), ec);
    if (ec == beasthttp::error::need_more) {
      if (have == in.size()) {
        out.ec = ec;
        return;
      }
      ec = {};
      have = std::min(have + step, in.size());
      continue;
    }
    if (ec) {
      out.ec = ec;
      return;
    }
  }
  out.ok = true;
  out.headBytes = consumed;
  out.method = p.method;
  out.target = p.target;
  out.version = p.version;
  out.headers.forEach([&](http::Headers::Field f) {
    out.fields.emplace_back(std::string(f.name), std::string(f.value));
  });
  noteFraming(p, out);
}

// Beast's basic_parser (the one ours stands in for) with callbacks that keep
// what it reports as it reports it. request_parser<empty_body> would put it
// into Beast's message container, which moves a field next to the earlier
// one of the same name and throws on a name or value of 64 KiB: neither is
// the parser's doing, and the first would hide a change of field order.
class BeastHead : public beasthttp::basic_parser<true> {
 public:
  Outcome seen;

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    seen.method.assign(method.data(), method.size());
    seen.target.assign(target.data(), target.size());
    seen.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    seen.fields.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// Beast's reading of `in` given at once, set up as the server sets up ours.
Outcome readBeast(std::string_view in) {
  BeastHead p;
  p.header_limit(static_cast<std::uint32_t>(http::kMaxHeaderBytes));
  p.body_limit(boost::none);
  p.eager(false);
  Outcome out;
  const std::size_t used = p.put(boost::asio::const_buffer(in.data(), in.size()), out.ec);
  if (out.ec) return out;
  if (!p.is_header_done()) {
    out.ec = beasthttp::error::need_more;
    return out;
  }
  out = std::move(p.seen);
  out.ok = true;
  out.headBytes = used;
  noteFraming(p, out);
  return out;
}

bool hasField(const FieldList& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (http::iequals(n, name)) return true;
  }
  return false;
}

// Where ours parts from Beast on purpose: each rule takes the input, ours'
// outcome and Beast's, and when it applies turns Beast's outcome into what
// ours makes of the input instead. Past the head, ours also refuses a quoted
// chunk extension left open at its line end and holds chunk lines and
// trailer sections to the head limit; only heads are read here. A
// Content-Length beyond 2^63-1 is read as Beast reads it: the server's
// framing checks refuse it (400), not the parser.
struct Deliberate {
  const char* what;
  bool (*apply)(std::string_view in, const Outcome& ours, Outcome& beast);
};

constexpr Deliberate kDeliberate[] = {
    // The head limit counts the whole head, start line included, however it
    // arrives, so the read buffer never holds more than the limit. Beast
    // counts the field section apart from the start line (and, given the
    // head in pieces, only what it has not consumed yet): it may read up to
    // a start line's length further, and find the head's end or a fault
    // there where ours has stopped at the limit with 431.
    {"head limit counts the start line",
     [](std::string_view in, const Outcome& ours, Outcome& beast) {
       if (ours.ec != beasthttp::error::header_limit || in.size() < http::kMaxHeaderBytes ||
           beast.ec == beasthttp::error::header_limit) {
         return false;
       }
       const std::size_t startLine = in.find("\r\n");
       if (beast.ok && (startLine == std::string_view::npos ||
                        beast.headBytes > http::kMaxHeaderBytes + startLine + 2)) {
         return false;
       }
       beast = Outcome{};
       beast.ec = beasthttp::error::header_limit;
       return true;
     }},
    // An upgrade needs both "Connection: upgrade" and an Upgrade field that
    // names what to switch to; Beast's upgrade() is the Connection token
    // alone, which offers no protocol to switch to.
    {"upgrade needs an Upgrade field",
     [](std::string_view, const Outcome&, Outcome& beast) {
       if (!beast.ok || !beast.upgrade || hasField(beast.fields, "Upgrade")) return false;
       beast.upgrade = false;
       return true;
     }},
};

// A long text shortened to its ends, for failure messages.
std::string shown(std::string_view t) {
  if (t.size() <= 80) return std::string(t);
  return std::string(t.substr(0, 40)) + "..(" + std::to_string(t.size()) + " bytes).." +
         std::string(t.substr(t.size() - 20));
}

std::string describe(const Outcome& o) {
  std::string s = o.ec ? o.ec.message() : "ok";
  if (!o.ok) return s;
  s += " head=" + std::to_string(o.headBytes) + " [" + o.method + "] [" + shown(o.target) + "] v" +
       std::to_string(o.version) + " fields=";
  for (const auto& [n, v] : o.fields) s += "[" + shown(n) + ": " + shown(v) + "]";
  s += " chunked=" + std::to_string(o.chunked) +
       " length=" + (o.hasLength ? std::to_string(o.length) : "none") +
       " done=" + std::to_string(o.done) + " keep-alive=" + std::to_string(o.keepAlive) +
       " upgrade=" + std::to_string(o.upgrade);
  return s;
}

// Ours against Beast on the same bytes, given at once.
void checkAgainstBeast(std::string_view in, const Outcome& ours) {
  Outcome beast = readBeast(in);
  std::string applied;
  for (const auto& d : kDeliberate) {
    if (d.apply(in, ours, beast)) applied += std::string("\n  (as ours: ") + d.what + ")";
  }
  FUZZ_CHECK(ours == beast, "ours:  " + describe(ours) + "\n  Beast: " + describe(beast) + applied);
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
  // In pieces a line cut short is looked at again only once its end (or the
  // byte after it) is in, so a fault in the unfinished last line is found at
  // once but waits for more bytes in pieces; it is refused when they come.
  if (whole.ec != pieces.ec) {
    Head upToLastLine;
    readHead(in.substr(0, in.rfind('\n') + 1), in.size(), upToLastLine);
    FUZZ_CHECK(
        pieces.ec == beasthttp::error::need_more && upToLastLine.ec == beasthttp::error::need_more,
        whole.ec.message() + " at once, " + pieces.ec.message() + " in pieces");
  }
  checkAgainstBeast(in, whole);
  if (!whole.ok) return 0;
  FUZZ_CHECK(whole.method == pieces.method && whole.target == pieces.target &&
             whole.version == pieces.version && whole.fields == pieces.fields &&
             whole.chunked == pieces.chunked && whole.hasLength == pieces.hasLength &&
             whole.length == pieces.length);
  FUZZ_CHECK(static_cast<const Outcome&>(whole) == pieces, "head length and framing in pieces");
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
