/*
 * Splits a request-target into a RequestUrl and writes one back out as a request line or as text.
 * Parsing decodes the path and compares it with what default escaping would give; the received
 * spelling is stored only when the two differ. Writing reverses this: a stored spelling is used if
 * it still decodes to the current path, otherwise the path is escaped afresh. Both directions
 * depend on one escaping table, so the comparison made while parsing holds when the URL is
 * written.
 */
#include "platform/http/request_url.hpp"

#include <array>
#include <cctype>

namespace platform::http {

namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool computeShouldEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Built at compile time with an entry for each byte value, so an unsigned char index needs no
// bounds check.
constexpr std::array<bool, 256> kShouldEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = computeShouldEscape(static_cast<unsigned char>(c));
  return t;
}();

bool shouldEscapeInPath(unsigned char c) {
  return kShouldEscape[c];
}

constexpr char kHex[] = "0123456789ABCDEF";

// Whether `raw` is exactly what appendEscapedPath gives for `path`, without
// building it.
bool isEscapedFormOf(std::string_view path, std::string_view raw) {
  // j never passes raw.size(), because each advance is checked first, so the subtraction below
  // cannot wrap. Only upper-case hex matches: for a decoded space, "%20" is accepted, while "%7e"
  // for "~" is not, since "~" is expected unescaped.
  std::size_t j = 0;
  for (unsigned char c : path) {
    if (shouldEscapeInPath(c)) {
      if (raw.size() - j < 3 || raw[j] != '%' || raw[j + 1] != kHex[c >> 4] ||
          raw[j + 2] != kHex[c & 15])
        return false;
      j += 3;
    } else {
      if (j >= raw.size() || static_cast<unsigned char>(raw[j]) != c) return false;
      ++j;
    }
  }
  return j == raw.size();
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On failure `out` holds the bytes decoded before the bad escape. `in` must not view `out`'s own
// storage, which is cleared before the input is read.
bool unescapePath(std::string_view in, std::string& out) {
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      // Both digits must lie inside the input: "%41" has size 3 and passes at i = 0 (2 < 3), while
      // "%4" has size 2 and fails.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(static_cast<unsigned char>(in[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(in[i + 2]));
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return true;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  std::size_t clean = 0;
  while (clean < path.size() && !shouldEscapeInPath(static_cast<unsigned char>(path[clean])))
    ++clean;
  if (clean == path.size()) {
    out.append(path);
    return;
  }
  out.reserve(out.size() + path.size() + 16);
  out.append(path.substr(0, clean));
  for (unsigned char c : path.substr(clean)) {
    if (shouldEscapeInPath(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Checks characters only, so "%zz" passes here; appendEscapedPath relies on unescapePath to refuse
// it. Characters such as "!" and "(" are accepted although default escaping would encode them,
// which lets a received spelling keep them.
bool validEncodedPath(std::string_view raw) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscapeInPath(c)) return false;
    }
  }
  return true;
}

void RequestUrl::setPath(std::string p) {
  path = std::move(p);
  // Without this, a new path equal to the old spelling's decoded form would still go out in the
  // old spelling.
  rawPath.clear();
}

std::string RequestUrl::escapedPath() const {
  std::string out;
  appendEscapedPath(out);
  return out;
}

void RequestUrl::appendEscapedPath(std::string& out) const {
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    std::string decoded;
    // Guards against a path assigned directly: with rawPath "/a%2Fb" and path changed to "/a/c",
    // the decoded "/a/b" no longer matches and the path is escaped instead.
    if (unescapePath(rawPath, decoded) && decoded == path) {
      out += rawPath;
      return;
    }
  }
  // The table would turn "*" into "%2A", so the server-wide form is written as it is.
  if (path == "*") {
    out += path;
    return;
  }
  http::appendEscapedPath(out, path);
}

std::string RequestUrl::requestUri() const {
  std::string out;
  appendRequestUri(out);
  return out;
}

void RequestUrl::appendRequestUri(std::string& out) const {
  // `out` may already hold text, so an empty path is detected by the lack of growth, not by
  // out.empty().
  const std::size_t start = out.size();
  appendEscapedPath(out);
  if (out.size() == start) out += '/';
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
}

std::string RequestUrl::text() const {
  std::string out;
  out.reserve(scheme.size() + host.size() + path.size() + rawQuery.size() + 24);
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty()) {
    out += "//";
    out += host;
  }
  const std::size_t pathAt = out.size();
  appendEscapedPath(out);
  // Keeps a path without a leading slash from running into the host: host "h" and path "a" give
  // "//h/a".
  if (out.size() > pathAt && out[pathAt] != '/' && !host.empty()) out.insert(pathAt, 1, '/');
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

Error parseRequestTarget(std::string_view target, RequestUrl& url) {
  url.scheme.clear();
  url.host.clear();
  url.path.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  auto fail = [&](const char* why) {
    return Error::make(std::string("parse \"") + std::string(target) + "\": " + why);
  };
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  if (target == "*") {
    url.path = "*";
    return Error();
  }
  std::string_view rest = target;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && rest[0] != '/') {
    std::size_t i = 0;
    while (i < rest.size()) {
      unsigned char c = static_cast<unsigned char>(rest[i]);
      bool ok = isAlnum(c) || (i > 0 && (c == '+' || c == '-' || c == '.'));
      // isAlnum also admits digits, so the first character needs this stricter test.
      if (i == 0 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
      if (!ok) break;
      ++i;
    }
    // A name followed by a port gets past this check, with "example.com:443" read as scheme
    // "example.com", and is refused below because "443" lacks "//".
    if (i == 0 || i >= rest.size() || rest[i] != ':') return fail("invalid URI for request");
    url.scheme.assign(rest.substr(0, i));
    for (auto& ch : url.scheme)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    rest.remove_prefix(i + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!url.scheme.empty()) {
    if (rest.substr(0, 2) != "//") return fail("invalid URI for request");
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // User information is dropped: "u:p@h" leaves "h". Searching from the right keeps any earlier
    // "@" out of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    url.host.assign(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest[0] != '/') {
    return fail("invalid URI for request");
  }
  if (!unescapePath(rest, url.path)) return fail("invalid URL escape");
  // "/a%2Fb" decodes to "/a/b", which would be escaped as "/a/b", so the received form is kept; a
  // plain "/a/b" stores nothing.
  if (!isEscapedFormOf(url.path, rest)) url.rawPath.assign(rest);
  return Error();
}

Result<RequestUrl> parseRequestTarget(std::string_view target) {
  Result<RequestUrl> r;
  r.err = parseRequestTarget(target, r.value);
  return r;
}

}  // namespace platform::http
