#pragma once
// Descriptors of a process, for tests that check nothing is left open or
// that run out of them on purpose.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace testsupport {

// Descriptors `pid` has open now (0 when they cannot be read).
std::size_t openFds(pid_t pid);

// While it lives, this process can open no new descriptor: the soft limit
// is the lowest free descriptor. The old limit comes back with restore() or
// when it goes.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors() { restore(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  // Whether the limit was lowered.
  bool active() const { return active_; }
  void restore();

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace testsupport
