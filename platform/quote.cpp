/*
 * Builds the quoted form in one pass over the bytes. ASCII is settled byte by byte, while a byte
 * from 0x80 up goes to the decoder, which reports either a whole sequence to copy or escape, or 0.
 * On 0 a single byte is escaped and the scan resumes at the next one.
 */
#include "platform/quote.hpp"

#include <cstdint>

namespace platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

bool isContinuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2..4), with
// its code point; 0 when the lead byte does not start one. Overlong forms,
// surrogates and values past U+10FFFF are not well-formed.
std::size_t decodeMultiByte(std::string_view s, std::uint32_t& cp) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = at(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    // The second byte alone decides these cases: E0 80..9F would be overlong, and ED A0 is where
    // the surrogates begin (U+D800).
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut off by the end of the text never reads past it.
  if (s.size() < len || at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  // The mask keeps the payload bits of the lead byte. For E2 80 A8, len is 3 and the mask 0x0f, so
  // cp goes 0x2, 0x80, 0x2028.
  cp = lead & (0xff >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (at(i) & 0x3f);
  return len;
}

bool isInvisible(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            appendByteEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = decodeMultiByte(text.substr(i), cp);
    if (len == 0) {
      // Only the bad lead byte is consumed, so E2 41 gives \xe2 followed by a plain A.
      appendByteEscape(out, c);
      ++i;
      continue;
    }
    if (isInvisible(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace platform
