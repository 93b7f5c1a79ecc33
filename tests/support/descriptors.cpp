#include "tests/support/descriptors.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

std::size_t openFds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

NoFreeDescriptors::NoFreeDescriptors() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  const int lowestFree = ::dup(0);
  if (lowestFree < 0) return;
  ::close(lowestFree);
  rlimit tight = saved_;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

void NoFreeDescriptors::restore() {
  if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  active_ = false;
}

}  // namespace testsupport
