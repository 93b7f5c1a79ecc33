#include "platform/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {

struct RandomBatch {
  std::array<std::uint8_t, 16 * 256> bytes;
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
    const std::uint8_t* p = bytes.data() + used;
    used += 16;
    return p;
  }
};

}  // namespace

std::string newUUID() {
  thread_local RandomBatch batch;
  std::uint8_t b[16];
  const std::uint8_t* src = batch.take16();
  for (int i = 0; i < 16; ++i) b[i] = src[i];
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 15];
  }
  return out;
}

}  // namespace platform
