/*
 * Drops accepted bytes from the front of the view, so the next write resumes there.
 */
#include "platform/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Retrying here could loop forever.
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace platform
