#include "platform/http/parser.hpp"

#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform::http::detail {

namespace {

namespace beasthttp = boost::beast::http;

// token characters (RFC 9110 tchar).
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Request-target characters: anything visible, obs-text included.
constexpr std::array<bool, 256> kTargetChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c <= 0xff; ++c) t[c] = c != 0x7f;
  return t;
}();

// Field value and reason phrase characters: visible, space, tab, obs-text.
constexpr std::array<bool, 256> kTextChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0xff; ++c) t[c] = c != 0x7f;
  t['\t'] = true;
  return t;
}();

constexpr std::array<signed char, 256> kHex = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();

// The first byte from `p` that `allowed` does not hold, or `end`. What it
// refuses is DEL and every byte up to `lowest` except, when `tabAllowed`, a
// tab; heads are mostly allowed bytes, so they are looked at sixteen at a
// time.
template <int lowest, bool tabAllowed>
const char* skipAllowed(const char* p, const char* end, const std::array<bool, 256>& allowed) {
#ifdef __SSE2__
  const __m128i low = _mm_set1_epi8(lowest);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i atMostLow = _mm_cmpeq_epi8(_mm_min_epu8(x, low), x);
    const int bits = _mm_movemask_epi8(_mm_or_si128(atMostLow, _mm_cmpeq_epi8(x, del)));
    if (bits == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(static_cast<unsigned>(bits));
    if (!tabAllowed || *p != '\t') return p;
    ++p;
  }
#endif
  while (p < end && allowed[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte from `p` that is not field-value text (a control
// character other than HTAB, or DEL), or `end`.
const char* skipText(const char* p, const char* end) {
  return skipAllowed<0x1f, true>(p, end, kTextChar);
}

// The first byte from `p` that cannot be in a request-target (space, a
// control character or DEL), or `end`.
const char* skipTarget(const char* p, const char* end) {
  return skipAllowed<0x20, false>(p, end, kTargetChar);
}

// Longest value assembled from folded lines.
constexpr std::size_t kMaxFolded = 4096;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isWs(char c) {
  return c == ' ' || c == '\t';
}
unsigned char u(char c) {
  return static_cast<unsigned char>(c);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(element) for each comma-separated element, trimmed (empty ones
// included); stops early when f returns false.
template <class F>
void forEachElement(std::string_view v, F&& f) {
  for (;;) {
    const auto comma = v.find(',');
    if (!f(trim(v.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

// Calls f(token) for each token of a comma-separated list, as a strict
// reader of "token, token" lists does: the list ends where it goes wrong.
template <class F>
void forEachListToken(std::string_view v, F&& f) {
  std::size_t i = 0;
  bool needComma = false;
  for (;;) {
    while (i < v.size() && isWs(v[i])) ++i;
    if (i == v.size()) return;
    if (kTchar[u(v[i])]) {
      if (needComma) return;
      const std::size_t start = i;
      while (i < v.size() && kTchar[u(v[i])]) ++i;
      f(v.substr(start, i - start));
      needComma = true;
      continue;
    }
    if (v[i] != ',') return;
    needComma = false;
    ++i;
  }
}

bool allTchar(std::string_view s) {
  for (char c : s) {
    if (!kTchar[u(c)]) return false;
  }
  return true;
}

bool parseDecimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  std::uint64_t x = 0;
  for (char c : s) {
    if (!isDigit(c) || x > UINT64_MAX / 10) return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    x *= 10;
    if (UINT64_MAX - x < d) return false;
    x += d;
  }
  v = x;
  return true;
}

// The parser's view of the few fields that decide the framing.
enum class Framing { None, Connection, ContentLength, TransferEncoding, Upgrade };

Framing framingField(std::string_view name) {
  // Every name it looks for starts with C, P, T or U.
  switch (name[0] | 0x20) {
    case 'c':
    case 'p':
    case 't':
    case 'u':
      break;
    default:
      return Framing::None;
  }
  switch (name.size()) {
    case 7:
      return iequals(name, "Upgrade") ? Framing::Upgrade : Framing::None;
    case 10:
      return iequals(name, "Connection") ? Framing::Connection : Framing::None;
    case 14:
      return iequals(name, "Content-Length") ? Framing::ContentLength : Framing::None;
    case 16:
      return iequals(name, "Proxy-Connection") ? Framing::Connection : Framing::None;
    case 17:
      return iequals(name, "Transfer-Encoding") ? Framing::TransferEncoding : Framing::None;
    default:
      return Framing::None;
  }
}

// Parses chunk extensions ("; name[=value]..." with optional white space)
// from `it`, leaving it where they stop. 1 when they are well formed, 0
// when not, -1 when `last` comes first.
int parseChunkExtensions(const char*& it, const char* last) {
  for (;;) {
    if (it == last) return -1;
    if (!isWs(*it) && *it != ';') return 1;
    while (isWs(*it)) {
      if (++it == last) return -1;
    }
    if (*it != ';') return 0;
    bool another = true;
    while (another) {
      another = false;
      ++it;  // ';'
      for (;; ++it) {
        if (it == last) return -1;
        if (!isWs(*it)) break;
      }
      if (!kTchar[u(*it)]) return 0;
      for (;;) {
        if (++it == last) return -1;
        if (!kTchar[u(*it)]) break;
      }
      bool ws = false;
      while (isWs(*it)) {
        ws = true;
        if (++it == last) return -1;
      }
      if (*it == ';') {
        another = true;
        continue;
      }
      if (*it != '=') {
        if (ws) return 0;
        return 1;
      }
      ++it;  // '='
      for (;; ++it) {
        if (it == last) return -1;
        if (!isWs(*it)) break;
      }
      if (*it != '"') {
        if (!kTchar[u(*it)]) return 0;
        for (;;) {
          if (++it == last) return -1;
          if (!kTchar[u(*it)]) break;
        }
      } else {
        for (;;) {
          if (++it == last) return -1;
          if (*it == '"') break;
          if (*it == '\\' && ++it == last) return -1;
        }
        ++it;
      }
    }
  }
}

// Reads "HTTP/d.d" at `q` into `version` as 10 * major + minor; returns
// the byte after it, or null with `ec` set: need_more while fewer than
// eight bytes are in, bad_version when it is malformed or not 1.0 or 1.1.
const char* readVersion(const char* q, const char* end, unsigned& version,
                        boost::system::error_code& ec) {
  if (end - q < 8) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  const unsigned v = static_cast<unsigned>((q[5] - '0') * 10 + (q[7] - '0'));
  if (std::memcmp(q, "HTTP/", 5) != 0 || !isDigit(q[5]) || q[6] != '.' || !isDigit(q[7]) ||
      (v != 10 && v != 11)) {
    ec = beasthttp::error::bad_version;
    return nullptr;
  }
  version = v;
  return q + 8;
}

// Scans line text (field-value characters) from `q` to its CRLF; returns
// where the CR is, or null with `ec` set: need_more, bad_line_ending, or
// `bad` for a character that cannot be there.
const char* textToLineEnd(const char* q, const char* end, beasthttp::error bad,
                          boost::system::error_code& ec) {
  q = skipText(q, end);
  if (q >= end || (*q == '\r' && q + 1 >= end)) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (*q != '\r') {
    ec = bad;
    return nullptr;
  }
  if (q[1] != '\n') {
    ec = beasthttp::error::bad_line_ending;
    return nullptr;
  }
  return q;
}

}  // namespace

std::size_t Http1Parser::put(boost::asio::const_buffer in, error_code& ec) {
  ec = {};
  const char* p = static_cast<const char*>(in.data());
  const std::size_t n = in.size();
  if (n > 0) gotSome_ = true;
  if (state_ == State::Head) {
    if (n == 0) {
      ec = beasthttp::error::need_more;
      return 0;
    }
    return parseHead(p, n, ec);
  }
  if (state_ == State::Complete) return 0;
  return parseBody(p, n, ec);
}

void Http1Parser::put_eof(error_code& ec) {
  ec = {};
  switch (state_) {
    case State::Complete:
      return;
    case State::BodyToEof:
      state_ = State::Complete;
      return;
    default:
      ec = beasthttp::error::partial_message;
      return;
  }
}

bool Http1Parser::worthRetry(const char* p, std::size_t avail) const {
  if (checked_ == 0) return true;
  if (avail <= checked_) return false;
  if (p[checked_ - 1] == '\n') return true;
  return std::memchr(p + checked_, '\n', avail - checked_) != nullptr;
}

std::size_t Http1Parser::parseHead(const char* p, std::size_t n, error_code& ec) {
  const std::size_t used = parseSection(p, n, headers_, ec);
  if (used == 0) return 0;
  finishHead(ec);
  return ec ? 0 : used;
}

std::size_t Http1Parser::parseSection(const char* p, std::size_t n, Headers& out, error_code& ec) {
  // The section must end within the limit; what lies past it is not looked at.
  const std::size_t avail = n < headerLimit_ ? n : headerLimit_;
  const char* end = p + avail;
  auto needMore = [&] {
    checked_ = avail;
    ec = n >= headerLimit_ ? beasthttp::error::header_limit : beasthttp::error::need_more;
    return std::size_t{0};
  };
  if (!worthRetry(p, avail)) return needMore();
  checked_ = 0;
  if (state_ == State::Head && !startLineDone_) {
    const char* next = isRequest_ ? parseRequestLine(p, end, ec) : parseStatusLine(p, end, ec);
    if (next == nullptr) return ec == beasthttp::error::need_more ? needMore() : 0;
    startLineDone_ = true;
    scanned_ = static_cast<std::size_t>(next - p);
  }
  for (;;) {
    const char* line = p + scanned_;
    if (end - line < 2) return needMore();
    if (line[0] == '\r') {
      if (line[1] != '\n') {
        ec = beasthttp::error::bad_line_ending;
        return 0;
      }
      const std::size_t used = scanned_ + 2;
      scanned_ = 0;
      return used;
    }
    const char* next = parseField(line, end, out, ec);
    if (next == nullptr) return ec == beasthttp::error::need_more ? needMore() : 0;
    scanned_ = static_cast<std::size_t>(next - p);
  }
}

const char* Http1Parser::parseRequestLine(const char* p, const char* end, error_code& ec) {
  const char* q = p;
  while (q < end && kTchar[u(*q)]) ++q;
  if (q >= end) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (*q != ' ' || q == p) {
    ec = beasthttp::error::bad_method;
    return nullptr;
  }
  const char* methodEnd = q++;
  const char* t0 = q;
  q = skipTarget(q, end);
  if (q >= end) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (*q != ' ' || q == t0) {
    ec = beasthttp::error::bad_target;
    return nullptr;
  }
  const char* targetEnd = q++;
  unsigned v = 0;
  q = readVersion(q, end, v, ec);
  if (q == nullptr) return nullptr;
  if (end - q < 2) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (q[0] != '\r' || q[1] != '\n') {
    ec = beasthttp::error::bad_version;
    return nullptr;
  }
  method.assign(p, methodEnd);
  target.assign(t0, targetEnd);
  version = v;
  return q + 2;
}

const char* Http1Parser::parseStatusLine(const char* p, const char* end, error_code& ec) {
  unsigned v = 0;
  const char* q = readVersion(p, end, v, ec);
  if (q == nullptr) return nullptr;
  if (q >= end) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (*q++ != ' ') {
    ec = beasthttp::error::bad_version;
    return nullptr;
  }
  if (end - q < 4) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (!isDigit(q[0]) || !isDigit(q[1]) || !isDigit(q[2]) || q[3] != ' ') {
    ec = beasthttp::error::bad_status;
    return nullptr;
  }
  const int code = (q[0] - '0') * 100 + (q[1] - '0') * 10 + (q[2] - '0');
  q += 4;
  const char* r0 = q;
  q = textToLineEnd(q, end, beasthttp::error::bad_reason, ec);
  if (q == nullptr) return nullptr;
  status = code;
  reason.assign(r0, q);
  version = v;
  return q + 2;
}

const char* Http1Parser::parseField(const char* p, const char* end, Headers& out, error_code& ec) {
  // The name runs to the first byte that is not a token character, which
  // must be the colon.
  const char* q = p;
  while (q < end && kTchar[u(*q)]) ++q;
  if (q >= end) {
    ec = beasthttp::error::need_more;
    return nullptr;
  }
  if (*q != ':' || q == p) {
    ec = beasthttp::error::bad_field;
    return nullptr;
  }
  const std::string_view name(p, static_cast<std::size_t>(q - p));
  ++q;
  // The value, and the lines folded into it: their non-empty parts joined
  // by one space each.
  std::string_view value;
  std::string folded;
  bool isFolded = false;
  for (;;) {
    while (q < end && isWs(*q)) ++q;
    const char* v0 = q;
    q = textToLineEnd(q, end, beasthttp::error::bad_value, ec);
    if (q == nullptr) return nullptr;
    const char* v1 = q;
    while (v1 > v0 && isWs(v1[-1])) --v1;
    q += 2;
    // Whether the next line continues this one decides where the value ends.
    if (q >= end) {
      ec = beasthttp::error::need_more;
      return nullptr;
    }
    const std::string_view part(v0, static_cast<std::size_t>(v1 - v0));
    const bool more = isWs(*q);
    if (!more && !isFolded) {
      value = part;
      break;
    }
    if (!part.empty()) {
      if (!isFolded) {
        isFolded = true;
      } else if (!folded.empty()) {
        folded += ' ';
      }
      folded += part;
      if (folded.size() > kMaxFolded) {
        ec = beasthttp::error::header_limit;
        return nullptr;
      }
    } else if (more) {
      isFolded = true;
    }
    if (!more) {
      value = folded;
      break;
    }
    ++q;
  }
  noteField(name, value, ec);
  if (ec) return nullptr;
  out.addParsed(name, value);
  return q;
}

void Http1Parser::noteField(std::string_view name, std::string_view value, error_code& ec) {
  switch (framingField(name)) {
    case Framing::None:
      return;
    case Framing::Upgrade:
      hasUpgrade_ = true;
      return;
    case Framing::Connection: {
      bool valid = true;
      forEachElement(value, [&](std::string_view e) {
        if (e.empty()) return true;
        if (!allTchar(e)) {
          valid = false;
          return false;
        }
        if (iequals(e, "close")) {
          connClose_ = true;
        } else if (iequals(e, "keep-alive")) {
          connKeepAlive_ = true;
        } else if (iequals(e, "upgrade")) {
          connUpgrade_ = true;
        }
        return true;
      });
      if (!valid) ec = beasthttp::error::bad_value;
      return;
    }
    case Framing::ContentLength: {
      if (chunked_) {
        ec = beasthttp::error::bad_content_length;
        return;
      }
      // A list of equal lengths is one length; anything else is refused.
      bool wellFormed = true, any = false;
      forEachElement(value, [&](std::string_view e) {
        if (!allTchar(e)) wellFormed = false;
        if (!e.empty()) any = true;
        return wellFormed;
      });
      if (!wellFormed || !any) {
        ec = beasthttp::error::bad_content_length;
        return;
      }
      bool have = hasLength_, empty = false;
      std::uint64_t len = length_;
      forEachElement(value, [&](std::string_view e) {
        if (e.empty()) {
          empty = true;
          return true;
        }
        std::uint64_t v = 0;
        if (!parseDecimal(e, v)) {
          ec = beasthttp::error::bad_content_length;
          return false;
        }
        if (have && v != len) {
          ec = beasthttp::error::multiple_content_length;
          return false;
        }
        have = true;
        len = v;
        return true;
      });
      if (ec) return;
      if (empty) {
        ec = beasthttp::error::bad_content_length;
        return;
      }
      hasLength_ = true;
      length_ = left_ = len;
      return;
    }
    case Framing::TransferEncoding: {
      if (chunked_ || hasLength_) {
        ec = beasthttp::error::bad_transfer_encoding;
        return;
      }
      // Chunked when "chunked" is the last coding and appears only there.
      std::size_t count = 0, chunkedAt = 0;
      bool seen = false;
      forEachListToken(value, [&](std::string_view e) {
        ++count;
        if (!seen && iequals(e, "chunked")) {
          seen = true;
          chunkedAt = count;
        }
      });
      if (seen && chunkedAt == count) {
        chunked_ = true;
        left_ = 0;
      }
      return;
    }
  }
}

void Http1Parser::finishHead(error_code& ec) {
  const bool noBody =
      skipBody_ || (!isRequest_ && (status / 100 == 1 || status == 204 || status == 304));
  if (noBody) {
    state_ = State::Complete;
  } else if (hasLength_) {
    if (length_ > bodyLimit_) {
      ec = beasthttp::error::body_limit;
      return;
    }
    state_ = length_ > 0 ? State::Body : State::Complete;
  } else if (chunked_) {
    state_ = State::ChunkSize;
  } else if (isRequest_) {
    state_ = State::Complete;
  } else {
    needEof_ = true;
    state_ = State::BodyToEof;
  }
}

std::size_t Http1Parser::take(const char* p, std::size_t n, error_code& ec) {
  const std::size_t space = room_ - filled_;
  if (space == 0) {
    if (n > 0) ec = beasthttp::error::need_buffer;
    return 0;
  }
  const std::size_t k = n < space ? n : space;
  // Bytes read straight into the body buffer are already in place.
  if (p != dest_ + filled_) std::memcpy(dest_ + filled_, p, k);
  filled_ += k;
  if (k < n) ec = beasthttp::error::need_buffer;
  return k;
}

std::size_t Http1Parser::parseBody(const char* p0, std::size_t n, error_code& ec) {
  const char* p = p0;
  const char* const end = p0 + n;
  auto used = [&] { return static_cast<std::size_t>(p - p0); };
  // Stops for more input: what was used so far is progress.
  auto needMore = [&] {
    if (used() == 0) ec = beasthttp::error::need_more;
    return used();
  };
  for (;;) {
    switch (state_) {
      case State::Body: {
        const std::size_t avail = static_cast<std::size_t>(end - p);
        if (avail == 0) return needMore();
        const std::size_t k = take(p, left_ < avail ? static_cast<std::size_t>(left_) : avail, ec);
        p += k;
        left_ -= k;
        if (left_ == 0) state_ = State::Complete;
        return used();
      }
      case State::BodyToEof: {
        const std::size_t avail = static_cast<std::size_t>(end - p);
        if (avail > bodyLimit_) {
          ec = beasthttp::error::body_limit;
          return used();
        }
        const std::size_t k = take(p, avail, ec);
        bodyLimit_ -= k;
        p += k;
        return k == 0 && !ec ? needMore() : used();
      }
      case State::ChunkSize: {
        // A line that comes in pieces is searched from where the last
        // search stopped (it starts the input then, as nothing of it was used).
        const std::size_t have = static_cast<std::size_t>(end - p);
        const std::size_t from = used() == 0 && scanned_ < have ? scanned_ : 0;
        const char* cr = static_cast<const char*>(std::memchr(p + from, '\r', have - from));
        if (cr == nullptr || cr + 1 >= end) {
          if (have >= headerLimit_) {
            ec = beasthttp::error::header_limit;
            return used();
          }
          if (used() == 0) scanned_ = cr == nullptr ? have : static_cast<std::size_t>(cr - p);
          return needMore();
        }
        scanned_ = 0;
        if (static_cast<std::size_t>(cr - p) >= headerLimit_) {
          ec = beasthttp::error::header_limit;
          return used();
        }
        if (cr[1] != '\n') {
          ec = beasthttp::error::bad_line_ending;
          return used();
        }
        const char* q = p;
        if (kHex[u(*q)] < 0) {
          ec = beasthttp::error::bad_chunk;
          return used();
        }
        std::uint64_t size = 0;
        for (; kHex[u(*q)] >= 0; ++q) {
          if (size > UINT64_MAX / 16) {
            ec = beasthttp::error::bad_chunk;
            return used();
          }
          size = size * 16 + static_cast<std::uint64_t>(kHex[u(*q)]);
        }
        if (size > 0) {
          if (size > bodyLimit_) {
            ec = beasthttp::error::body_limit;
            return used();
          }
          bodyLimit_ -= size;
        }
        // Extensions end with their line: a quoted value left open there is
        // refused, not looked for in the chunk data that follows.
        if (parseChunkExtensions(q, cr + 1) <= 0 || q != cr) {
          ec = beasthttp::error::bad_chunk_extension;
          return used();
        }
        p = cr + 2;
        if (size == 0) {
          state_ = State::Trailers;
          scanned_ = 0;
        } else {
          left_ = size;
          state_ = State::ChunkData;
        }
        continue;
      }
      case State::ChunkData: {
        const std::size_t avail = static_cast<std::size_t>(end - p);
        if (avail == 0) return needMore();
        const std::size_t want = left_ < avail ? static_cast<std::size_t>(left_) : avail;
        const std::size_t k = take(p, want, ec);
        p += k;
        left_ -= k;
        if (ec) return used();
        if (left_ > 0) return needMore();
        state_ = State::ChunkEnd;
        continue;
      }
      case State::ChunkEnd:
        if (end - p < 2) return needMore();
        if (p[0] != '\r' || p[1] != '\n') {
          ec = beasthttp::error::bad_chunk;
          return used();
        }
        p += 2;
        state_ = State::ChunkSize;
        continue;
      case State::Trailers: {
        const std::size_t k = parseTrailers(p, static_cast<std::size_t>(end - p), ec);
        if (ec == beasthttp::error::need_more) {
          if (used() > 0) ec = {};
          return used();
        }
        p += k;
        return used();
      }
      case State::Head:
      case State::Complete:
        return used();
    }
  }
}

std::size_t Http1Parser::parseTrailers(const char* p, std::size_t n, error_code& ec) {
  const std::size_t used = parseSection(p, n, trailers_, ec);
  if (used > 0) state_ = State::Complete;
  return used;
}

}  // namespace platform::http::detail
