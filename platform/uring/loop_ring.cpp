#include "platform/uring/loop_ring.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detail/descriptor_read_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

// The eventfd that announces completions is read through Asio's descriptor
// read, with one change: a read of an eventfd always takes the whole
// counter, so it reports the descriptor as exhausted, and the next read is
// queued to wait for the next signal instead of trying (and failing) first.
// The specialisation below is Boost 1.81's descriptor_read_op_base with that
// status; before allowing another Boost, compare it with that version's
// class and carry over what changed.
static_assert(BOOST_VERSION / 100 == 1081,
              "loop_ring.cpp specialises Boost 1.81's descriptor_read_op_base: "
              "check it against this Boost before building with it");

namespace platform::uring {
struct CounterBuffer : boost::asio::mutable_buffer {
  explicit CounterBuffer(std::uint64_t& v) : boost::asio::mutable_buffer(&v, sizeof v) {}
};
}  // namespace platform::uring

namespace boost::asio::detail {

template <>
class descriptor_read_op_base<platform::uring::CounterBuffer> : public reactor_op {
 public:
  descriptor_read_op_base(const boost::system::error_code& success_ec, int descriptor,
                          const platform::uring::CounterBuffer& buffers, func_type complete_func)
      : reactor_op(success_ec, &descriptor_read_op_base::do_perform, complete_func),
        descriptor_(descriptor),
        buffers_(buffers) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<descriptor_read_op_base*>(base);
    if (!descriptor_ops::non_blocking_read1(o->descriptor_, o->buffers_.data(), o->buffers_.size(),
                                            o->ec_, o->bytes_transferred_))
      return not_done;
    return o->ec_ ? done : done_and_exhausted;
  }

 private:
  int descriptor_;
  platform::uring::CounterBuffer buffers_;
};

}  // namespace boost::asio::detail

namespace platform::uring {

asio::execution_context::id LoopRing::id;
thread_local LoopRing* LoopRing::current_ = nullptr;

namespace {
constexpr unsigned kEntries = 256;
}  // namespace

struct LoopRing::Op {
  Handler handler;
  int fd = -1;
  bool send = false;
  bool peek = false;
  bool cancelled = false;
  bool inKernel = false;
  std::size_t len = 0;                 // receive: room asked for
  std::size_t done = 0;                // send: bytes sent so far
  asio::cancellation_slot cancelSlot;  // the handler's, while it waits
  std::vector<iovec> iov;
  std::size_t iovAt = 0;
  msghdr msg{};
};

bool ringWanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("SOCKET_IO");
    return v == nullptr || std::strcmp(v, "epoll") != 0;
  }();
  return wanted;
}

namespace {
std::atomic<std::int64_t> loopsOnRing{0};
std::atomic<std::int64_t> loopsOnReactor{0};
}  // namespace

LoopCounts loopCounts() {
  return LoopCounts{loopsOnRing.load(std::memory_order_relaxed),
                    loopsOnReactor.load(std::memory_order_relaxed)};
}

void countLoop(bool onRing, int delta) {
  (onRing ? loopsOnRing : loopsOnReactor).fetch_add(delta, std::memory_order_relaxed);
}

LoopRing::LoopRing(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

LoopRing::~LoopRing() {
  if (current_ == this) current_ = nullptr;
}

LoopRing* LoopRing::start(asio::io_context& ctx, std::string& why) {
  auto& r = asio::use_service<LoopRing>(ctx);
  if (r.ctx_ != nullptr) {
    why = "io_uring: this loop has a ring already";
    return nullptr;
  }
  r.ctx_ = &ctx;
  if (!r.init(why)) {
    r.ctx_ = nullptr;
    return nullptr;
  }
  r.owner_ = std::this_thread::get_id();
  current_ = &r;
  return &r;
}

bool LoopRing::init(std::string& why) {
  if (!ring_.setup(kEntries, why)) return false;
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    why = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  if (::syscall(__NR_io_uring_register, ring_.fd(), IORING_REGISTER_EVENTFD, &efd, 1) != 0) {
    why = std::string("io_uring_register: ") + std::strerror(errno);
    ::close(efd);
    return false;
  }
  wake_.emplace(*ctx_, efd);
  watch();
  return true;
}

// The next read of the eventfd is queued before the completions are taken,
// so a signal raised while they are is not missed.
void LoopRing::watch() {
  wake_->async_read_some(CounterBuffer(wakeCount_), [this](error_code ec, std::size_t) {
    if (ec || stopped_) return;
    watch();
    submit();
  });
}

LoopRing::Slot& LoopRing::slot(int fd) {
  const auto i = static_cast<std::size_t>(fd);
  if (i >= slots_.size()) slots_.resize(std::max<std::size_t>(i + 1, slots_.size() * 2));
  return slots_[i];
}

LoopRing::Op* LoopRing::takeOp() {
  if (free_.empty()) {
    ops_.push_back(std::make_unique<Op>());
    return ops_.back().get();
  }
  Op* op = free_.back();
  free_.pop_back();
  return op;
}

void LoopRing::putOp(Op* op) {
  op->cancelled = false;
  free_.push_back(op);
}

io_uring_sqe* LoopRing::nextEntry() {
  io_uring_sqe* sqe = ring_.next();
  while (sqe == nullptr) {
    // A full queue goes to the kernel now; completions wait for the next turn.
    if (ring_.submitOnly() < 0) std::this_thread::yield();
    sqe = ring_.next();
  }
  return sqe;
}

void LoopRing::queued() {
  if (submitPosted_ || submitting_) return;
  submitPosted_ = true;
  asio::post(*ctx_, [this] {
    submitPosted_ = false;
    if (!stopped_) submit();
  });
}

void LoopRing::receive(int fd, void* data, std::size_t len, int flags, Handler h) {
  Op* op = takeOp();
  op->handler.swap(h);  // (this Boost's move assignment recurses)
  op->fd = fd;
  op->send = false;
  op->peek = (flags & MSG_PEEK) != 0;
  op->len = len;
  Slot& s = slot(fd);
  s.read = op;
  watchCancellation(op);
  io_uring_sqe* sqe = nextEntry();
  sqe->opcode = IORING_OP_RECV;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<std::uintptr_t>(data);
  sqe->len = static_cast<unsigned>(len);
  sqe->msg_flags = static_cast<unsigned>(flags);
  // After a receive that emptied the socket, trying again before bytes come
  // would only fail: the kernel waits first.
  if (s.drained) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  sqe->user_data = reinterpret_cast<std::uintptr_t>(op);
  op->inKernel = true;
  ++pending_;
  queued();
}

void LoopRing::sendAll(int fd, std::span<const asio::const_buffer> bufs, Handler h) {
  Op* op = takeOp();
  op->handler.swap(h);  // (this Boost's move assignment recurses)
  op->fd = fd;
  op->send = true;
  op->peek = false;
  op->done = 0;
  op->iov.clear();
  op->iovAt = 0;
  for (const auto& b : bufs) {
    if (b.size() > 0) op->iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
  }
  if (op->iov.empty()) {
    Handler done = std::move(op->handler);
    putOp(op);
    asio::post(*ctx_, [h = std::move(done)]() mutable { std::move(h)(error_code(), 0); });
    return;
  }
  slot(fd).write = op;
  watchCancellation(op);
  prepSend(op);
}

void LoopRing::prepSend(Op* op) {
  io_uring_sqe* sqe = nextEntry();
  const std::size_t n = op->iov.size() - op->iovAt;
  sqe->fd = op->fd;
  sqe->msg_flags = MSG_NOSIGNAL | MSG_WAITALL;
  if (n == 1) {
    sqe->opcode = IORING_OP_SEND;
    sqe->addr = reinterpret_cast<std::uintptr_t>(op->iov[op->iovAt].iov_base);
    sqe->len = static_cast<unsigned>(op->iov[op->iovAt].iov_len);
  } else {
    op->msg = msghdr{};
    op->msg.msg_iov = &op->iov[op->iovAt];
    op->msg.msg_iovlen = n;
    sqe->opcode = IORING_OP_SENDMSG;
    sqe->addr = reinterpret_cast<std::uintptr_t>(&op->msg);
    sqe->len = 1;
  }
  sqe->user_data = reinterpret_cast<std::uintptr_t>(op);
  op->inKernel = true;
  ++pending_;
  queued();
}

namespace {
// What a handler's cancellation slot calls: cancels the operation it waits
// for (the slot is cleared before that operation's handler runs).
struct CancelOp {
  LoopRing* ring;
  void* op;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      ring->cancelOp(op);
  }
};
}  // namespace

void LoopRing::watchCancellation(Op* op) {
  op->cancelSlot = asio::get_associated_cancellation_slot(op->handler);
  if (op->cancelSlot.is_connected()) op->cancelSlot.template emplace<CancelOp>(this, op);
}

void LoopRing::cancelOp(void* p) {
  auto* op = static_cast<Op*>(p);
  if (stopped_ || op->cancelled || !op->inKernel) return;
  op->cancelled = true;
  Slot& s = slots_[static_cast<std::size_t>(op->fd)];
  if (s.read == op) s.read = nullptr;
  if (s.write == op) s.write = nullptr;
  io_uring_sqe* sqe = nextEntry();
  sqe->opcode = IORING_OP_ASYNC_CANCEL;
  sqe->addr = reinterpret_cast<std::uintptr_t>(op);
  sqe->user_data = 0;
  queued();
}

void LoopRing::cancel(int fd) {
  if (stopped_ || fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) return;
  Slot& s = slots_[static_cast<std::size_t>(fd)];
  if (s.read != nullptr) cancelOp(s.read);
  if (s.write != nullptr) cancelOp(s.write);
  s.drained = false;
}

bool LoopRing::busy(int fd) const {
  if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) return false;
  const Slot& s = slots_[static_cast<std::size_t>(fd)];
  return s.read != nullptr || s.write != nullptr;
}

void LoopRing::submit() {
  // Entries the handlers queue while this runs go in with the next round of
  // it, not with a turn of the loop of their own.
  submitting_ = true;
  for (int turn = 0;; ++turn) {
    // Completion work runs whenever this thread leaves the kernel (the wait
    // that reported the eventfd, the read of it), so the completions are
    // usually in the queue already: the ring is entered only to hand over
    // entries or to fetch what the kernel still holds. What the entering
    // itself completes is taken right after it, so the eventfd stays quiet
    // meanwhile: a signal then would only wake the loop for nothing.
    int r = 0;
    if (ring_.unsubmitted() > 0 || ring_.held()) {
      ring_.quiet(true);
      r = ring_.enter(0);
      ring_.quiet(false);
    }
    ring_.reap([this](const io_uring_cqe& c) { complete(c); });
    // Busy: the kernel holds completions back until these are taken; the
    // entries are still queued.
    if (r == -EBUSY && ring_.unsubmitted() > 0) continue;
    // Completions that came while the eventfd was quiet, or that the
    // handlers' entries brought, are taken now: nothing will signal them.
    if ((ring_.unsubmitted() > 0 || ring_.hasCompletions() || ring_.held()) && turn < 64) continue;
    break;
  }
  submitting_ = false;
  if (ring_.unsubmitted() > 0) queued();
}

void LoopRing::complete(const io_uring_cqe& cqe) {
  if (cqe.user_data == 0) return;  // a cancellation's own completion
  auto* op = reinterpret_cast<Op*>(cqe.user_data);
  op->inKernel = false;
  --pending_;
  Slot& s = slots_[static_cast<std::size_t>(op->fd)];
  error_code ec;
  std::size_t n = 0;
  if (!op->send) {
    if (s.read == op) s.read = nullptr;
    if (op->cancelled) {
      ec = asio::error::operation_aborted;
    } else if (cqe.res < 0) {
      ec = error_code(-cqe.res, asio::error::get_system_category());
    } else {
      n = static_cast<std::size_t>(cqe.res);
      if (n == 0 && op->len > 0) {
        ec = asio::error::eof;
      } else if (!op->peek) {
        s.drained = (cqe.flags & IORING_CQE_F_SOCK_NONEMPTY) == 0;
      }
    }
  } else {
    if (!op->cancelled && cqe.res > 0) {
      std::size_t sent = static_cast<std::size_t>(cqe.res);
      op->done += sent;
      while (op->iovAt < op->iov.size() && sent >= op->iov[op->iovAt].iov_len) {
        sent -= op->iov[op->iovAt].iov_len;
        ++op->iovAt;
      }
      if (op->iovAt < op->iov.size()) {
        auto& v = op->iov[op->iovAt];
        v.iov_base = static_cast<char*>(v.iov_base) + sent;
        v.iov_len -= sent;
        prepSend(op);
        return;
      }
    }
    if (s.write == op) s.write = nullptr;
    n = op->done;
    if (op->cancelled) {
      ec = asio::error::operation_aborted;
    } else if (cqe.res < 0) {
      ec = error_code(-cqe.res, asio::error::get_system_category());
    } else if (cqe.res == 0) {
      ec = asio::error::broken_pipe;
    }
  }
  if (op->cancelSlot.is_connected()) op->cancelSlot.clear();
  op->cancelSlot = asio::cancellation_slot();
  Handler h = std::move(op->handler);
  putOp(op);
  std::move(h)(ec, n);
}

void LoopRing::drain() {
  if (ctx_ == nullptr || stopped_) return;
  for (std::size_t fd = 0; fd < slots_.size(); ++fd) cancel(static_cast<int>(fd));
  stopped_ = true;
  // Whoever would emit on these slots must not reach a ring that is done.
  for (auto& op : ops_) {
    if (op->cancelSlot.is_connected()) op->cancelSlot.clear();
    op->cancelSlot = asio::cancellation_slot();
  }
  // The kernel lets go of each buffer when it posts the operation's
  // completion; the handlers are not run (the loop is over) but kept for
  // the loop's shutdown to destroy.
  if (std::this_thread::get_id() != owner_) return;
  // Cancelled operations end at once; the bound only keeps a kernel that
  // holds one back from keeping this thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (pending_ > 0 && std::chrono::steady_clock::now() < end) {
    const int r = ring_.enter(1, 100'000'000);
    if (r < 0 && r != -EBUSY && r != -ETIME) break;
    ring_.reap([this](const io_uring_cqe& c) {
      if (c.user_data == 0) return;
      reinterpret_cast<Op*>(c.user_data)->inKernel = false;
      --pending_;
    });
  }
  if (current_ == this) current_ = nullptr;
}

void LoopRing::shutdown() {
  if (ctx_ == nullptr) return;
  stopped_ = true;
  wake_.reset();
  for (auto& op : ops_) {
    if (op->inKernel) {
      // Never drained (the loop ended on another thread): the kernel may
      // still write into buffers this handler keeps alive, so it is let go
      // of, not destroyed.
      static_cast<void>(std::make_unique<Handler>(std::move(op->handler)).release());
    }
    op->handler = nullptr;
  }
}

}  // namespace platform::uring
