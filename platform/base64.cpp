/*
 * Decodes text four characters at a time: value() gives each character's six bits, and
 * decodeBase64() joins them into a 24-bit number and cuts that into three bytes, or fewer in a
 * padded last group, giving up the whole result at the first bad character.
 */
#include "platform/base64.hpp"

namespace platform {

namespace {
int value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decodeBase64(std::string_view in) {
  // Empty input passes and gives an empty string, not nullopt. The check also keeps in[i + j] in
  // bounds below.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(in[i + j]);
      if (c == '=') {
        // Fill characters only at the very end, at most two, nothing after.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
      } else {
        if (pad) return std::nullopt;
        v[j] = value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one fill character only 0x4D and 0x61
    // are written.
    const unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace platform
