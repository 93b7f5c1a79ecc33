#include "platform/uring/loop_ring.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/asio_internals.hpp"
#include "platform/log/plain_log.hpp"

namespace platform::uring {

asio::execution_context::id LoopRing::id;
thread_local LoopRing* LoopRing::current_ = nullptr;

namespace {

constexpr unsigned kEntries = 256;
// The data of an entry whose completion nobody waits for (a cancellation, a
// close). An operation's entries carry its tag: its index + 1 in the low
// half, its generation in the high half, so that a cancellation queued for
// an operation that has ended meanwhile never reaches the next one that
// reuses its record.
constexpr std::uint64_t kUntracked = 0;

std::atomic<std::int64_t> loopsOnRing{0};
std::atomic<std::int64_t> loopsOnReactor{0};
std::atomic<std::uint64_t> droppedTotal{0};

error_code systemError(int err) {
  return error_code(err, asio::error::get_system_category());
}

}  // namespace

struct LoopRing::Op {
  Handler handler;
  std::uint32_t index = 0;
  std::uint32_t gen = 0;
  int fd = -1;
  bool send = false;
  bool cancelled = false;
  bool inKernel = false;
  std::uint64_t entry = 0;             // the number of its latest entry
  int flags = 0;                       // receive: MSG_* flags
  void* data = nullptr;                // receive: where to
  std::size_t len = 0;                 // receive: room asked for
  std::size_t done = 0;                // send: bytes sent so far
  asio::cancellation_slot cancelSlot;  // the handler's, while it waits
  std::vector<iovec> iov;
  std::size_t iovAt = 0;
  msghdr msg{};

  std::uint64_t tag() const { return (std::uint64_t(gen) << 32) | (std::uint64_t(index) + 1); }
};

bool ringWanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("SOCKET_IO");
    return v == nullptr || std::strcmp(v, "epoll") != 0;
  }();
  return wanted;
}

LoopCounts loopCounts() {
  return LoopCounts{loopsOnRing.load(std::memory_order_relaxed),
                    loopsOnReactor.load(std::memory_order_relaxed),
                    droppedTotal.load(std::memory_order_relaxed)};
}

void countLoop(bool onRing, int delta) {
  (onRing ? loopsOnRing : loopsOnReactor).fetch_add(delta, std::memory_order_relaxed);
}

LoopRing::LoopRing(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

LoopRing::~LoopRing() {
  if (current_ == this) current_ = nullptr;
  // Whatever the kernel still holds is cancelled with the ring; the buffers
  // of such operations were let go of in shutdown(), never freed.
  if (ringUp_) io_uring_queue_exit(&ring_);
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
  io_uring_params p{};
  // Completion work (a receive that found its bytes) runs when this thread
  // next enters the kernel, not as an interruption of whatever it does; a
  // thread asleep in the event loop's wait is woken for it. (Deferring that
  // work further, until the ring is entered, left the loop asleep: the
  // eventfd was not signalled in time on the kernel measured.)
  p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN |
            IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_CQSIZE;
  p.cq_entries = kEntries * 4;
  const int r = io_uring_queue_init_params(kEntries, &ring_, &p);
  if (r < 0) {
    why = std::string("io_uring_setup: ") + std::strerror(-r);
    return false;
  }
  ringUp_ = true;
  auto fail = [&](std::string text) {
    why = std::move(text);
    io_uring_queue_exit(&ring_);
    ringUp_ = false;
    return false;
  };
  const unsigned need = IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL;
  if ((p.features & need) != need)
    return fail("io_uring: the kernel lacks no-drop completions or fast poll");
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  if (const int e = io_uring_register_eventfd(&ring_, efd); e < 0) {
    ::close(efd);
    return fail(std::string("io_uring_register: ") + std::strerror(-e));
  }
  error_code ec;
  wake_.emplace(*ctx_);
  wake_->assign(efd, ec);
  if (ec) {
    wake_.reset();
    ::close(efd);
    return fail("eventfd: " + ec.message());
  }
  rewatch_.emplace(*ctx_);
  resubmit_.emplace(*ctx_);
  dropped_ = *ring_.cq.koverflow;
  watch();
  return true;
}

// The next read of the eventfd is queued before the completions are taken,
// so a signal raised while they are is not missed.
void LoopRing::watch() {
  wake_->async_read_some(asio_internals::CounterBuffer(wakeCount_),
                         [this](error_code ec, std::size_t) {
                           if (stopped_ || ec == asio::error::operation_aborted) return;
                           if (ec) {
                             // The ring is not left unread: its completions are
                             // taken on a short timer until the eventfd reads
                             // again.
                             static std::atomic<bool> told{false};
                             if (!told.exchange(true)) {
                               log::plainLine("io_uring: reading the ring's eventfd failed (" +
                                              ec.message() + "); polling it instead");
                             }
                             rewatch_->expires_after(std::chrono::milliseconds(10));
                             rewatch_->async_wait([this](error_code tec) {
                               if (tec || stopped_) return;
                               watch();
                               submit();
                             });
                             return;
                           }
                           watch();
                           submit();
                         });
}

LoopRing::Slot* LoopRing::slot(int fd, bool grow) {
  if (fd < 0) return nullptr;
  const auto i = static_cast<std::size_t>(fd);
  if (i >= slots_.size()) {
    if (!grow) return nullptr;
    slots_.resize(std::max<std::size_t>(i + 1, slots_.size() * 2));
  }
  return &slots_[i];
}

LoopRing::Op* LoopRing::takeOp() {
  if (free_.empty()) {
    ops_.push_back(std::make_unique<Op>());
    ops_.back()->index = static_cast<std::uint32_t>(ops_.size() - 1);
    return ops_.back().get();
  }
  Op* op = free_.back();
  free_.pop_back();
  return op;
}

void LoopRing::putOp(Op* op) {
  op->cancelled = false;
  ++op->gen;
  free_.push_back(op);
}

io_uring_sqe* LoopRing::nextEntry() {
  if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) return sqe;
  // A full queue goes to the kernel now; completions wait for the next round.
  // A kernel that takes nothing (its completion queue is full) gets room by
  // having completions taken out; any other refusal ends the attempt.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int r = io_uring_submit(&ring_);
    noteHandedOver();
    if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) return sqe;
    if (r == -EBUSY || r == -EAGAIN) {
      if (!stashCompletions()) std::this_thread::yield();
      continue;
    }
    if (r != -EINTR && r < 0) break;
  }
  return nullptr;
}

void LoopRing::queued() {
  if (submitPosted_ || submitting_) return;
  submitPosted_ = true;
  asio::post(*ctx_, [this] {
    submitPosted_ = false;
    if (!stopped_) submit();
  });
}

void LoopRing::fail(Handler h, error_code ec) {
  asio::post(*ctx_, [h = std::move(h), ec]() mutable { std::move(h)(ec, 0); });
}

void LoopRing::receive(int fd, void* data, std::size_t len, int flags, Handler h) {
  if (stopped_) return fail(std::move(h), asio::error::operation_aborted);
  Slot* s = slot(fd, true);
  if (s == nullptr) return fail(std::move(h), asio::error::bad_descriptor);
  assert(s->read == nullptr && "one receive per descriptor at a time");
  if (s->read != nullptr) return fail(std::move(h), asio::error::in_progress);
  Op* op = takeOp();
  op->handler.swap(h);  // (this Boost's move assignment recurses)
  op->fd = fd;
  op->send = false;
  op->flags = flags;
  op->data = data;
  op->len = len;
  s->read = op;
  watchCancellation(op);
  prepReceive(op, s->drained);
}

void LoopRing::prepReceive(Op* op, bool pollFirst) {
  io_uring_sqe* sqe = nextEntry();
  if (sqe == nullptr) {
    asio::post(*ctx_, [this, op] { finish(op, asio::error::no_buffer_space, 0); });
    return;
  }
  io_uring_prep_recv(sqe, op->fd, op->data, op->len, op->flags);
  // After a receive that emptied the socket, trying again before bytes come
  // would only fail: the kernel waits first.
  if (pollFirst) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  io_uring_sqe_set_data64(sqe, op->tag());
  op->entry = ++queuedEntries_;
  op->inKernel = true;
  ++pending_;
  queued();
}

void LoopRing::sendAll(int fd, std::span<const asio::const_buffer> bufs, Handler h) {
  if (stopped_) return fail(std::move(h), asio::error::operation_aborted);
  Slot* s = slot(fd, true);
  if (s == nullptr) return fail(std::move(h), asio::error::bad_descriptor);
  assert(s->write == nullptr && "one send per descriptor at a time");
  if (s->write != nullptr) return fail(std::move(h), asio::error::in_progress);
  Op* op = takeOp();
  op->handler.swap(h);  // (this Boost's move assignment recurses)
  op->fd = fd;
  op->send = true;
  op->done = 0;
  op->iov.clear();
  op->iovAt = 0;
  for (const auto& b : bufs) {
    if (b.size() > 0) op->iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
  }
  if (op->iov.empty()) {
    Handler done;
    done.swap(op->handler);
    putOp(op);
    asio::post(*ctx_, [h = std::move(done)]() mutable { std::move(h)(error_code(), 0); });
    return;
  }
  s->write = op;
  watchCancellation(op);
  prepSend(op, false);
}

void LoopRing::prepSend(Op* op, bool pollFirst) {
  io_uring_sqe* sqe = nextEntry();
  if (sqe == nullptr) {
    asio::post(*ctx_, [this, op] { finish(op, asio::error::no_buffer_space, op->done); });
    return;
  }
  const std::size_t n = op->iov.size() - op->iovAt;
  if (n == 1) {
    io_uring_prep_send(sqe, op->fd, op->iov[op->iovAt].iov_base, op->iov[op->iovAt].iov_len,
                       MSG_NOSIGNAL | MSG_WAITALL);
  } else {
    op->msg = msghdr{};
    op->msg.msg_iov = &op->iov[op->iovAt];
    op->msg.msg_iovlen = n;
    io_uring_prep_sendmsg(sqe, op->fd, &op->msg, MSG_NOSIGNAL | MSG_WAITALL);
  }
  if (pollFirst) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  io_uring_sqe_set_data64(sqe, op->tag());
  op->entry = ++queuedEntries_;
  op->inKernel = true;
  ++pending_;
  queued();
}

namespace {
// What a handler's cancellation slot calls: cancels the operation it waits
// for (the slot is cleared before that operation's handler runs).
struct CancelOp {
  LoopRing* ring;
  std::uint64_t tag;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      ring->cancelOp(tag);
  }
};
}  // namespace

void LoopRing::watchCancellation(Op* op) {
  op->cancelSlot = asio::get_associated_cancellation_slot(op->handler);
  if (op->cancelSlot.is_connected()) op->cancelSlot.template emplace<CancelOp>(this, op->tag());
}

void LoopRing::cancelOp(std::uint64_t tag) {
  Op* op = stopped_ ? nullptr : inKernel(tag);
  if (op == nullptr || op->cancelled) return;
  op->cancelled = true;
  // The descriptor may start its next operation now: the kernel takes this
  // cancellation before any entry queued after it.
  if (Slot* s = slot(op->fd, false)) {
    if (s->read == op) s->read = nullptr;
    if (s->write == op) s->write = nullptr;
  }
  io_uring_sqe* sqe = nextEntry();
  // A ring that takes nothing more: the operation still ends when the kernel
  // ends it, and reports itself aborted then.
  if (sqe == nullptr) return;
  io_uring_prep_cancel64(sqe, tag, 0);
  io_uring_sqe_set_data64(sqe, kUntracked);
  queued();
}

void LoopRing::cancel(int fd) {
  Slot* s = slot(fd, false);
  if (s == nullptr) return;
  if (s->read != nullptr) cancelOp(s->read->tag());
  if (s->write != nullptr) cancelOp(s->write->tag());
  s->drained = false;
}

void LoopRing::close(int fd) {
  if (fd < 0) return;
  cancel(fd);
  if (settled_) {
    // The drain handed everything to the kernel already.
    ::close(fd);
    return;
  }
  io_uring_sqe* sqe = nextEntry();
  if (sqe == nullptr) {
    closeLater_.push_back(fd);
    queued();
    return;
  }
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data64(sqe, kUntracked);
  queued();
}

namespace {
// Whether the kernel holds completions back (completion work not run yet,
// or completions beyond the queue's room) that only entering brings.
bool held(const io_uring& ring) {
  return (IO_URING_READ_ONCE(*ring.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0;
}

void quiet(io_uring& ring, bool on) {
  io_uring_cq_eventfd_toggle(&ring, !on);
  // What the kernel posts from here on is signalled; what it posted before
  // is found by the reaping that follows.
  if (!on) std::atomic_thread_fence(std::memory_order_seq_cst);
}
}  // namespace

void LoopRing::noteHandedOver() {
  // Entries are taken in order: what is still in the queue is the newest.
  handedOver_ = queuedEntries_ - std::min<std::uint64_t>(queuedEntries_, io_uring_sq_ready(&ring_));
}

bool LoopRing::receiveStillWaiting(int fd) const {
  if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) return false;
  const Op* op = slots_[static_cast<std::size_t>(fd)].read;
  if (op == nullptr || !op->inKernel || op->cancelled || op->entry > handedOver_) return false;
  // Completion work not run yet may be this receive's; so may a completion
  // waiting in the queue or taken out of it.
  if (held(ring_)) return false;
  const std::uint64_t tag = op->tag();
  for (const auto& c : stashed_) {
    if (c.user_data == tag) return false;
  }
  const unsigned head = *ring_.cq.khead;
  const unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
  for (unsigned i = head; i != tail; ++i) {
    if (ring_.cq.cqes[i & ring_.cq.ring_mask].user_data == tag) return false;
  }
  return true;
}

void LoopRing::closeDeferred() {
  // Safe once nothing queued can name them any more.
  if (closeLater_.empty() || io_uring_sq_ready(&ring_) > 0) return;
  for (const int fd : closeLater_) ::close(fd);
  closeLater_.clear();
}

bool LoopRing::stashCompletions() {
  io_uring_cqe* cqe = nullptr;
  bool any = false;
  while (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe != nullptr) {
    stashed_.push_back(*cqe);
    io_uring_cqe_seen(&ring_, cqe);
    any = true;
  }
  return any;
}

void LoopRing::takeCompletions() {
  // Each stays where receiveStillWaiting looks until it is handled.
  while (!stashed_.empty()) {
    const io_uring_cqe c = stashed_.front();
    stashed_.pop_front();
    complete(c);
  }
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe != nullptr) {
    // The slot goes back to the kernel before the completion is handled:
    // handling it may enter the ring again.
    const io_uring_cqe c = *cqe;
    io_uring_cqe_seen(&ring_, cqe);
    complete(c);
  }
}

void LoopRing::submit() {
  // Entries the handlers queue while this runs go in with the next round of
  // it, not with a turn of the loop of their own.
  submitting_ = true;
  bool broken = false;
  for (int turn = 0; turn < 64; ++turn) {
    // Completion work runs whenever this thread leaves the kernel (the wait
    // that reported the eventfd, the read of it), so the completions are
    // usually in the queue already: the ring is entered only to hand over
    // entries or to fetch what the kernel still holds. What the entering
    // itself completes is taken right after it, so the eventfd stays quiet
    // meanwhile: a signal then would only wake the loop for nothing.
    int r = 0;
    if (io_uring_sq_ready(&ring_) > 0 || held(ring_)) {
      quiet(ring_, true);
      r = io_uring_submit_and_get_events(&ring_);
      quiet(ring_, false);
      noteHandedOver();
    }
    takeCompletions();
    if (r < 0 && r != -EBUSY && r != -EAGAIN && r != -EINTR) {
      broken = true;
      break;
    }
    // Completions that came while the eventfd was quiet, or that the
    // handlers' entries brought, are taken now: nothing will signal them.
    if (io_uring_sq_ready(&ring_) == 0 && io_uring_cq_ready(&ring_) == 0 && !held(ring_) &&
        stashed_.empty())
      break;
  }
  submitting_ = false;
  closeDeferred();
  if (const unsigned now = IO_URING_READ_ONCE(*ring_.cq.koverflow); now != dropped_) {
    droppedTotal.fetch_add(now - dropped_, std::memory_order_relaxed);
    dropped_ = now;
  }
  const bool left = io_uring_sq_ready(&ring_) > 0 || io_uring_cq_ready(&ring_) > 0 || held(ring_) ||
                    !stashed_.empty() || !closeLater_.empty();
  if (!left) return;
  if (broken) {
    // A kernel that refuses the ring for now is asked again shortly, not in
    // a spin.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) log::plainLine("io_uring: the kernel refused entries; retrying");
    resubmit_->expires_after(std::chrono::milliseconds(10));
    resubmit_->async_wait([this](error_code ec) {
      if (!ec && !stopped_) submit();
    });
    return;
  }
  // What is still queued, held or waiting is taken on a later turn: nothing
  // else would signal it.
  queued();
}

LoopRing::Op* LoopRing::inKernel(std::uint64_t tag) const {
  const std::uint64_t index = (tag & 0xffffffffu) - 1;
  if (tag == kUntracked || index >= ops_.size()) return nullptr;
  Op* op = ops_[index].get();
  return op->tag() == tag && op->inKernel ? op : nullptr;
}

void LoopRing::complete(const io_uring_cqe& cqe) {
  Op* op = inKernel(cqe.user_data);
  if (op == nullptr) return;
  op->inKernel = false;
  --pending_;
  const int res = cqe.res;
  const bool retry = (res == -EAGAIN || res == -EINTR) && !op->cancelled;
  error_code ec;
  std::size_t n = 0;
  if (!op->send) {
    // The socket is not ready after all (the kernel's worker found it
    // empty): the receive waits for it, it has not failed.
    if (retry) return prepReceive(op, true);
    if (res >= 0) {
      n = static_cast<std::size_t>(res);
      if (n == 0 && op->len > 0) {
        ec = asio::error::eof;
      } else if ((op->flags & MSG_PEEK) == 0) {
        if (Slot* s = slot(op->fd, false); s != nullptr && s->read == op)
          s->drained = (cqe.flags & IORING_CQE_F_SOCK_NONEMPTY) == 0;
      }
    } else if (op->cancelled || res == -ECANCELED) {
      ec = asio::error::operation_aborted;
    } else {
      ec = systemError(-res);
    }
    return finish(op, ec, n);
  }
  if (res > 0) {
    std::size_t sent = static_cast<std::size_t>(res);
    op->done += sent;
    while (op->iovAt < op->iov.size() && sent >= op->iov[op->iovAt].iov_len) {
      sent -= op->iov[op->iovAt].iov_len;
      ++op->iovAt;
    }
    if (op->iovAt < op->iov.size()) {
      auto& v = op->iov[op->iovAt];
      v.iov_base = static_cast<char*>(v.iov_base) + sent;
      v.iov_len -= sent;
      if (!op->cancelled) return prepSend(op, false);
    }
  } else if (retry) {
    // A full socket the kernel's worker met: wait for room, then go on.
    return prepSend(op, true);
  }
  n = op->done;
  if (op->iovAt == op->iov.size()) {
    ec = {};
  } else if (op->cancelled || res == -ECANCELED) {
    ec = asio::error::operation_aborted;
  } else if (res < 0) {
    ec = systemError(-res);
  } else {
    ec = asio::error::broken_pipe;
  }
  finish(op, ec, n);
}

void LoopRing::finish(Op* op, error_code ec, std::size_t n) {
  if (Slot* s = slot(op->fd, false)) {
    if (s->read == op) s->read = nullptr;
    if (s->write == op) s->write = nullptr;
  }
  if (op->cancelSlot.is_connected()) op->cancelSlot.clear();
  op->cancelSlot = asio::cancellation_slot();
  Handler h;
  h.swap(op->handler);
  putOp(op);
  std::move(h)(ec, n);
}

void LoopRing::drain() {
  if (ctx_ == nullptr || settled_) return;
  // No operation starts from here on.
  stopped_ = true;
  if (rewatch_) rewatch_->cancel();
  if (resubmit_) resubmit_->cancel();
  // Whoever would emit on these slots must not reach a ring that is done.
  for (auto& op : ops_) {
    if (op->cancelSlot.is_connected()) op->cancelSlot.clear();
    op->cancelSlot = asio::cancellation_slot();
  }
  // Only the owner may queue entries (the ring has a single submitter); from
  // another thread the ring is only stopped, and the owner settles it later
  // (or the loop's shutdown keeps what the kernel may still write into).
  if (std::this_thread::get_id() != owner_) return;
  settled_ = true;
  // The kernel lets go of each buffer when it posts the operation's
  // completion; the handlers are not run (the loop is over) but kept for
  // the loop's shutdown to destroy.
  for (auto& op : ops_) {
    if (!op->inKernel || op->cancelled) continue;
    op->cancelled = true;
    if (io_uring_sqe* sqe = nextEntry()) {
      io_uring_prep_cancel64(sqe, op->tag(), 0);
      io_uring_sqe_set_data64(sqe, kUntracked);
    }
  }
  auto settle = [this](const io_uring_cqe& c) {
    if (Op* op = inKernel(c.user_data)) {
      op->inKernel = false;
      --pending_;
    }
  };
  for (const auto& c : stashed_) settle(c);
  stashed_.clear();
  // Cancelled operations end at once; the bound only keeps a kernel that
  // holds one back from keeping this thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((pending_ > 0 || io_uring_sq_ready(&ring_) > 0) &&
         std::chrono::steady_clock::now() < end) {
    __kernel_timespec ts{0, 100'000'000};
    io_uring_cqe* cqe = nullptr;
    const int r = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    if (r < 0 && r != -EBUSY && r != -ETIME && r != -EINTR && r != -EAGAIN) break;
    while (io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe != nullptr) {
      const io_uring_cqe c = *cqe;
      io_uring_cqe_seen(&ring_, cqe);
      settle(c);
    }
  }
  if (io_uring_sq_ready(&ring_) == 0) {
    for (const int fd : closeLater_) ::close(fd);
    closeLater_.clear();
  }
  if (current_ == this) current_ = nullptr;
}

void LoopRing::shutdown() {
  if (ctx_ == nullptr) return;
  stopped_ = true;
  rewatch_.reset();
  resubmit_.reset();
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
