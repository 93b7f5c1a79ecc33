/*
 * Sends the state as one datagram on a socket opened and closed within the call, returning
 * silently if a step fails.
 */
#include "platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

void notifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  // A path, or an abstract name written with a leading '@'.
  const std::size_t len = std::strlen(path);
  // A path as long as sun_path is refused too, which leaves room for the terminating zero.
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The exact length matters for an abstract name, where trailing zero bytes would count as part
  // of it.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  [[maybe_unused]] auto n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&addr), size);
  ::close(fd);
}

}  // namespace platform
