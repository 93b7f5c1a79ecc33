/*
 * Decides whether a request goes through a proxy, and which one, from the proxy environment
 * variables. The values are parsed once into an immutable configuration, which is published
 * through an atomic pointer so that lookups take no lock after the first. A lookup picks the proxy
 * by URL scheme, then checks the target against the exceptions. A malformed proxy value is kept
 * with its reason and becomes an error only when a request would use that proxy.
 */
#include "platform/http/client/proxy_env.hpp"

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/http/headers.hpp"
#include "platform/http/host_port.hpp"
#include "platform/http/request_url.hpp"

namespace platform::http {

namespace {

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Three bytes become four characters of 6 bits each: "a:b" gives "YTpi". One byte left over gives
// two characters and "==", two give three and "=": "a" becomes "YQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

OutboundProxy parseProxy(std::string_view value) {
  OutboundProxy p;
  std::string_view rest = trim(value);
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lowerCopy(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  auto invalid = [&](std::string why) {
    p.invalid = "invalid proxy address \"" + std::string(value) + "\": " + why;
    return p;
  };
  if (scheme != "http") return invalid("unsupported proxy scheme \"" + scheme + "\"");
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" separates, so one written unescaped in a password stays part of it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::string decoded;
    // Percent escapes are undone first, because Basic credentials encode the plain user and
    // password.
    if (!unescapePath(userinfo, decoded)) return invalid("invalid escape in user information");
    p.authorization = "Basic " + base64(decoded);
  }
  std::string_view host, port;
  splitHostPort(authority, host, port);
  if (host.empty()) return invalid("missing host");
  p.hostPort.assign(authority);
  if (port.empty()) {
    if (authority.find(':') != std::string_view::npos && authority.front() != '[') {
      p.hostPort = "[" + p.hostPort + "]";  // a bare IPv6 address
    }
    p.hostPort += ":80";
  }
  return p;
}

bool parseAddress(std::string_view text, boost::asio::ip::address& out) {
  boost::system::error_code ec;
  out = boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

// Whether the first `prefix` bits of the two addresses (of one family) agree.
bool samePrefix(const boost::asio::ip::address& a, const boost::asio::ip::address& b,
                unsigned prefix) {
  if (a.is_v4() != b.is_v4()) return false;
  // Works on 4 or 16 address bytes alike. A prefix of 20 compares two whole bytes, then the top 4
  // bits of the third with mask 0xF0; a prefix of 0 matches every address of the family.
  auto compare = [&](const auto& x, const auto& y) {
    unsigned bits = prefix;
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
      unsigned take = bits >= 8 ? 8 : bits;
      unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
      bits -= take;
    }
    return true;
  };
  if (a.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
}

// A variable set to nothing counts as unset, so the lower-case name is still tried.
std::string envAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// Configurations replaced by a reload stay alive: a request may still hold a
// proxy of the old one, and reloads happen only in tests.
std::atomic<const ProxyConfig*> current{nullptr};
std::mutex reloadMutex;
std::vector<std::unique_ptr<const ProxyConfig>> retained;  // guarded by reloadMutex

// The caller holds `reloadMutex`. The release store pairs with the acquire loads, so a thread that
// sees the pointer also sees the finished configuration.
const ProxyConfig* install(ProxyConfig c) {
  retained.push_back(std::make_unique<const ProxyConfig>(std::move(c)));
  const ProxyConfig* raw = retained.back().get();
  current.store(raw, std::memory_order_release);
  return raw;
}

}  // namespace

ProxyConfig ProxyConfig::fromValues(std::string_view httpProxy, std::string_view httpsProxy,
                                    std::string_view noProxy) {
  ProxyConfig c;
  if (!trim(httpProxy).empty()) {
    c.http_ = true;
    c.httpProxy_ = parseProxy(httpProxy);
  }
  if (!trim(httpsProxy).empty()) {
    c.https_ = true;
    c.httpsProxy_ = parseProxy(httpsProxy);
  }
  // An exception is "*", an address range, an address or a domain, the last two with an optional
  // port. Entries that don't parse are skipped without an error.
  forEachToken(noProxy, [&](std::string_view tok) {
    std::string entry = lowerCopy(tok);
    if (entry == "*") {
      c.bypassAll_ = true;
      return;
    }
    Exception e;
    boost::asio::ip::address addr;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      unsigned prefix = 0;
      std::string bits = entry.substr(slash + 1);
      // At most three digits pass, so `stoul` can neither throw nor overflow.
      if (bits.empty() || bits.size() > 3 ||
          bits.find_first_not_of("0123456789") != std::string::npos)
        return;
      prefix = static_cast<unsigned>(std::stoul(bits));
      if (!parseAddress(entry.substr(0, slash), addr)) return;
      if (prefix > (addr.is_v4() ? 32u : 128u)) return;
      e.kind = Exception::Kind::Cidr;
      e.text = addr.to_string();
      e.prefix = prefix;
      c.exceptions_.push_back(std::move(e));
      return;
    }
    std::string_view host, port;
    splitHostPort(entry, host, port);
    e.port.assign(port);
    if (parseAddress(host, addr)) {
      e.kind = Exception::Kind::Ip;
      // The address is stored in its normal spelling, so that different ways of writing one IPv6
      // address compare equal as text.
      e.text = addr.to_string();
    } else {
      // "*.example.com", ".example.com" and "example.com" all end up as "example.com", which
      // covers the domain itself and its subdomains.
      if (host.substr(0, 2) == "*.") host.remove_prefix(1);
      while (!host.empty() && host.front() == '.') host.remove_prefix(1);
      if (host.empty()) return;
      e.kind = Exception::Kind::Domain;
      e.text.assign(host);
    }
    c.exceptions_.push_back(std::move(e));
  });
  return c;
}

ProxyConfig ProxyConfig::fromEnvironment() {
  return fromValues(envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                    envAny("NO_PROXY", "no_proxy"));
}

// "localhost" and loopback addresses go direct whatever the exceptions say. An exception without a
// port applies to every port.
bool ProxyConfig::bypass(std::string_view hostName, std::string_view port) const {
  std::string host = lowerCopy(hostName);
  if (host == "localhost") return true;
  boost::asio::ip::address addr;
  const bool isIp = parseAddress(host, addr);
  if (isIp && addr.is_loopback()) return true;
  if (bypassAll_) return true;
  for (const auto& e : exceptions_) {
    if (!e.port.empty() && e.port != port) continue;
    switch (e.kind) {
      case Exception::Kind::Domain:
        if (host == e.text) return true;
        if (host.size() > e.text.size() && host.ends_with(e.text) &&
            host[host.size() - e.text.size() - 1] == '.') {
          return true;
        }
        break;
      case Exception::Kind::Ip:
        if (isIp && addr.to_string() == e.text) return true;
        break;
      case Exception::Kind::Cidr: {
        boost::asio::ip::address net;
        if (isIp && parseAddress(e.text, net) && samePrefix(addr, net, e.prefix)) return true;
        break;
      }
    }
  }
  return false;
}

// Null has two meanings: with `err` untouched the request goes direct, with `err` set the proxy is
// unusable and the request must not go on. A returned pointer refers into this configuration.
const OutboundProxy* ProxyConfig::proxyFor(std::string_view scheme, std::string_view host,
                                           Error& err) const {
  const OutboundProxy* p = nullptr;
  if (scheme == "http" && http_) p = &httpProxy_;
  if (scheme == "https" && https_) p = &httpsProxy_;
  if (p == nullptr) return nullptr;
  std::string_view name, port;
  splitHostPort(host, name, port);
  // The scheme's default port is filled in so that an exception such as "example.com:443" also
  // matches an https host written without a port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // Checked before `invalid`, so a malformed proxy value doesn't fail requests that bypass the
  // proxy.
  if (bypass(name, port)) return nullptr;
  if (!p->invalid.empty()) {
    err = Error::make(p->invalid);
    return nullptr;
  }
  return p;
}

const ProxyConfig& proxyEnvironment() {
  const ProxyConfig* c = current.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  std::lock_guard lk(reloadMutex);
  // Another thread may have installed a configuration while this one waited for the lock.
  c = current.load(std::memory_order_acquire);
  if (c == nullptr) c = install(ProxyConfig::fromEnvironment());
  return *c;
}

// May run before the first lookup, which then finds this configuration in place.
void reloadProxyEnvironment() {
  std::lock_guard lk(reloadMutex);
  install(ProxyConfig::fromEnvironment());
}

}  // namespace platform::http
