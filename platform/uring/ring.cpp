/*
 * Sets up an io_uring instance with raw system calls and passes entries to the kernel. setup()
 * maps the shared queues and keeps pointers into them; next() then hands out entries by advancing
 * only the private tail_, and enter() or submitOnly() publishes that tail and says how many
 * entries are new. submitted_ follows behind by what the kernel reports as taken, so entries it
 * leaves are offered again on the next call. These positions have no lock, so one thread must make
 * the calls, after setup() has succeeded.
 */
#include "platform/uring/ring.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::uring {

namespace {

int sysSetup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

int sysEnter(int fd, unsigned toSubmit, unsigned minComplete, unsigned flags, const void* arg,
             std::size_t argSize) {
  return static_cast<int>(
      ::syscall(__NR_io_uring_enter, fd, toSubmit, minComplete, flags, arg, argSize));
}

}  // namespace

Ring::~Ring() {
  unmap();
  if (fd_ >= 0) ::close(fd_);
}

// Both queues share one mapping after setup(), so the completion side is unmapped separately only
// if its address differs. Clearing the pointers lets the destructor run this again after setup()
// failed halfway.
void Ring::unmap() {
  if (sqes_ != nullptr) ::munmap(sqes_, sqesLen_);
  if (cqMap_ != nullptr && cqMap_ != sqMap_) ::munmap(cqMap_, cqMapLen_);
  if (sqMap_ != nullptr) ::munmap(sqMap_, sqMapLen_);
  sqes_ = nullptr;
  sqMap_ = cqMap_ = nullptr;
}

bool Ring::setup(unsigned entries, std::string& why) {
  io_uring_params p{};
  // Completion work (a receive that found its bytes) runs when this thread
  // next enters the kernel, not as an interruption of whatever it does; a
  // thread asleep in the event loop's wait is woken for it. (Deferring that
  // work further, until the ring is entered, left the loop asleep: the
  // eventfd was not signalled in time on this kernel.)
  p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN |
            IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_CQSIZE;
  // Four completion slots for each submission entry: 256 entries ask for 1024. The kernel writes
  // the sizes it settled on back into `p`, and the mapping lengths below are computed from those.
  p.cq_entries = entries * 4;
  const int fd = sysSetup(entries, &p);
  if (fd < 0) {
    why = std::string("io_uring_setup: ") + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  const unsigned need = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL;
  if ((p.features & need) != need) {
    why = "io_uring: the kernel lacks single mapping, no-drop completions or fast poll";
    ::close(fd_);
    // Back to -1, so that ready() is false and the destructor does not close a number that may by
    // then belong to another descriptor.
    fd_ = -1;
    return false;
  }
  sqMapLen_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cqMapLen_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  // The single mapping has to reach the end of whichever queue lies further in.
  if (cqMapLen_ > sqMapLen_) sqMapLen_ = cqMapLen_;
  sqMap_ = ::mmap(nullptr, sqMapLen_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                  IORING_OFF_SQ_RING);
  if (sqMap_ == MAP_FAILED) {
    sqMap_ = nullptr;
    why = std::string("io_uring mmap: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  cqMap_ = sqMap_;
  sqesLen_ = p.sq_entries * sizeof(io_uring_sqe);
  void* sqes = ::mmap(nullptr, sqesLen_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                      IORING_OFF_SQES);
  if (sqes == MAP_FAILED) {
    why = std::string("io_uring mmap: ") + std::strerror(errno);
    unmap();
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  sqes_ = static_cast<io_uring_sqe*>(sqes);

  auto* sq = static_cast<char*>(sqMap_);
  sqHeadK_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
  sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  sqFlags_ = reinterpret_cast<unsigned*>(sq + p.sq_off.flags);
  sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  sqEntries_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_entries);
  sqArray_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  // The index array maps slot i to entry i once and for all.
  for (unsigned i = 0; i < sqEntries_; ++i) sqArray_[i] = i;
  tail_ = submitted_ = *sqTail_;

  auto* cq = static_cast<char*>(cqMap_);
  cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  cqFlags_ = reinterpret_cast<unsigned*>(cq + p.cq_off.flags);
  cqMask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  return true;
}

io_uring_sqe* Ring::next() {
  // The acquire load pairs with the kernel's release of the head: a slot is cleared for reuse only
  // after the kernel has finished reading it.
  const unsigned head = std::atomic_ref<unsigned>(*sqHeadK_).load(std::memory_order_acquire);
  // Unsigned subtraction stays right when the counters wrap: tail 2 and head 4294967294 give 4
  // entries in use.
  if (tail_ - head >= sqEntries_) return nullptr;
  io_uring_sqe* sqe = &sqes_[tail_ & sqMask_];
  std::memset(sqe, 0, sizeof *sqe);
  ++tail_;
  return sqe;
}

int Ring::enter(unsigned waitFor, long long timeoutNs) {
  const unsigned toSubmit = tail_ - submitted_;
  // The release store makes the filled entries visible before the tail that announces them.
  if (toSubmit > 0) std::atomic_ref<unsigned>(*sqTail_).store(tail_, std::memory_order_release);
  __kernel_timespec ts{timeoutNs / 1000000000, timeoutNs % 1000000000};
  io_uring_getevents_arg arg{};
  arg.ts = reinterpret_cast<std::uintptr_t>(&ts);
  // Set even when `waitFor` is zero, so that due completion work runs on a call that does not
  // wait.
  unsigned flags = IORING_ENTER_GETEVENTS;
  if (timeoutNs > 0) flags |= IORING_ENTER_EXT_ARG;
  for (;;) {
    const int r = timeoutNs > 0 ? sysEnter(fd_, toSubmit, waitFor, flags, &arg, sizeof arg)
                                : sysEnter(fd_, toSubmit, waitFor, flags, nullptr, 0);
    if (r >= 0) {
      // The kernel may take fewer than offered: with 5 waiting and 3 taken, unsubmitted() is 2
      // afterwards.
      submitted_ += static_cast<unsigned>(r);
      return r;
    }
    if (errno == EINTR) continue;
    // Busy: completions must be reaped before more can be taken; the
    // entries stay queued for the next call.
    return -errno;
  }
}

// Passes no GETEVENTS flag, so it neither waits nor asks for completions, and makes no system call
// when nothing is queued.
int Ring::submitOnly() {
  const unsigned toSubmit = tail_ - submitted_;
  if (toSubmit == 0) return 0;
  std::atomic_ref<unsigned>(*sqTail_).store(tail_, std::memory_order_release);
  for (;;) {
    const int r = sysEnter(fd_, toSubmit, 0, 0, nullptr, 0);
    if (r >= 0) {
      submitted_ += static_cast<unsigned>(r);
      return r;
    }
    if (errno != EINTR) return -errno;
  }
}

}  // namespace platform::uring
