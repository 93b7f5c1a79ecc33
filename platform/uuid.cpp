/*
 * Makes random version 4 UUIDs as lowercase text. Each thread draws 4096 random bytes from the
 * kernel at once and uses 16 per UUID, so one refill serves 256 of them and no lock is needed. The
 * array form writes no terminating null.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform {

namespace {

struct RandomBatch {
  std::array<std::uint8_t, 16 * 256> bytes;
  // Starts as if used up, so the first take16() fills the batch.
  std::size_t used = bytes.size();

  const std::uint8_t* take16() {
    if (used + 16 > bytes.size()) {
      std::size_t filled = 0;
      while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          std::abort();  // no secure randomness: nothing sensible to hand out
        }
        filled += static_cast<std::size_t>(n);
      }
      used = 0;
    }
    // Points into the batch, so the bytes must be copied before a later call refills it.
    const std::uint8_t* p = bytes.data() + used;
    used += 16;
    return p;
  }
};

}  // namespace

void newUUID(char (&out)[kUUIDLength]) {
  thread_local RandomBatch batch;
  std::uint8_t b[16];
  const std::uint8_t* src = batch.take16();
  for (int i = 0; i < 16; ++i) b[i] = src[i];
  // The high half of the byte is replaced: 0xab becomes 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xff becomes 0xbf, so this digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // Thirty-two hex digits, then the dashes put in as the groups are copied.
  char hex[32];
#ifdef __SSE2__
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  // The shift works on 16-bit lanes and drags in bits of the neighbouring byte; the mask removes
  // them.
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
  const __m128i lo = _mm_and_si128(v, nibble);
  // A digit d becomes '0' + d, and 'a' + d - 10 from ten on.
  auto digits = [](__m128i d) {
    // For 11, 48 + 11 + 39 gives 98, which is 'b'.
    const __m128i letter = _mm_cmpgt_epi8(d, _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_add_epi8(d, _mm_set1_epi8('0')),
                        _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
  };
  const __m128i h = digits(hi), l = digits(lo);
  // Interleaving puts each byte's high digit first.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), _mm_unpacklo_epi8(h, l));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16), _mm_unpackhi_epi8(h, l));
#else
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[b[i] >> 4];
    hex[2 * i + 1] = kHex[b[i] & 15];
  }
#endif
  char* o = out;
  std::memcpy(o, hex, 8);
  o[8] = '-';
  std::memcpy(o + 9, hex + 8, 4);
  o[13] = '-';
  std::memcpy(o + 14, hex + 12, 4);
  o[18] = '-';
  std::memcpy(o + 19, hex + 16, 4);
  o[23] = '-';
  std::memcpy(o + 24, hex + 20, 12);
}

std::string newUUID() {
  char text[kUUIDLength];
  newUUID(text);
  return std::string(text, kUUIDLength);
}

}  // namespace platform
