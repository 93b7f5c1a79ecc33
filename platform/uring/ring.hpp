#pragma once
// A bare io_uring instance: the submission and completion queues mapped into
// this process, with nothing on top. One thread uses it (the ring is set up
// for a single submitter).
#include <linux/io_uring.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::uring {

class Ring {
 public:
  Ring() = default;
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Sets up a ring for the calling thread. False, with the reason in `why`,
  // when the kernel has no io_uring, refuses it (a sysctl, a seccomp filter)
  // or lacks what this ring needs.
  bool setup(unsigned entries, std::string& why);
  bool ready() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // A cleared submission entry, or null when the queue is full (submit first).
  io_uring_sqe* next();
  // Entries taken by next() and not yet handed to the kernel.
  unsigned unsubmitted() const { return tail_ - submitted_; }
  // Hands the waiting entries to the kernel and runs the completion work that
  // is due; waits for `waitFor` completions, for `timeoutNs` at most when
  // that is not zero. Returns the kernel's count of entries taken, or -errno
  // (-ETIME: the time ran out).
  int enter(unsigned waitFor = 0, long long timeoutNs = 0);
  // Only hands the waiting entries to the kernel.
  int submitOnly();
  // Stops or resumes the eventfd's signals for completions.
  void quiet(bool on) {
    std::atomic_ref<unsigned> f(*cqFlags_);
    if (on) {
      f.store(f.load(std::memory_order_relaxed) | IORING_CQ_EVENTFD_DISABLED,
              std::memory_order_relaxed);
    } else {
      f.store(f.load(std::memory_order_relaxed) & ~IORING_CQ_EVENTFD_DISABLED,
              std::memory_order_relaxed);
      // What the kernel posts from here on is signalled; what it posted
      // before is found by the reaping that follows.
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }
  // Whether completions wait in the queue.
  bool hasCompletions() const {
    return *cqHead_ != std::atomic_ref<unsigned>(*cqTail_).load(std::memory_order_acquire);
  }
  // Whether the kernel holds completions back (completion work not run
  // yet, or completions beyond the queue's room) that only entering brings.
  bool held() const {
    return (std::atomic_ref<unsigned>(*sqFlags_).load(std::memory_order_acquire) &
            (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0;
  }

  // Calls f(const io_uring_cqe&) for every completion there is, in order.
  template <class F>
  unsigned reap(F&& f) {
    unsigned head = *cqHead_;
    const unsigned tail = std::atomic_ref<unsigned>(*cqTail_).load(std::memory_order_acquire);
    unsigned n = 0;
    while (head != tail) {
      const io_uring_cqe cqe = cqes_[head & cqMask_];
      ++head;
      ++n;
      // The slot goes back to the kernel before the completion is handled:
      // handling it may enter the ring again.
      std::atomic_ref<unsigned>(*cqHead_).store(head, std::memory_order_release);
      f(cqe);
    }
    return n;
  }

 private:
  void unmap();

  int fd_ = -1;
  void* sqMap_ = nullptr;
  std::size_t sqMapLen_ = 0;
  void* cqMap_ = nullptr;
  std::size_t cqMapLen_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqesLen_ = 0;

  unsigned* sqTail_ = nullptr;
  unsigned* sqFlags_ = nullptr;
  unsigned* sqHeadK_ = nullptr;
  unsigned* sqArray_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned sqEntries_ = 0;
  unsigned tail_ = 0;       // entries taken by next()
  unsigned submitted_ = 0;  // entries handed to the kernel

  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned* cqFlags_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace platform::uring
