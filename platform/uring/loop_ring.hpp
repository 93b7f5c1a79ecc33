#pragma once
// Socket I/O of one event loop through an io_uring instance (liburing),
// inside Asio's loop.
//
// A loop that has a ring receives and sends on its connections with ring
// entries instead of readiness events and system calls: entries queued while
// the loop runs its handlers go to the kernel together, once per turn of the
// loop, and a receive that has to wait completes in the kernel without the
// loop being told first that the socket became readable. The ring's
// completions are announced through an eventfd that Asio watches like any
// other descriptor, so timers, the database and everything else stay on
// Asio's reactor.
//
// The rules of ownership, kept here and nowhere else:
// - A buffer handed to the kernel belongs to it until the operation's
//   completion is taken; whoever frees it earlier must know that the
//   completion came (the handler owns what it needs kept alive).
// - A descriptor on the ring is closed through the ring (close()), behind
//   every entry queued before: the kernel resolves a descriptor number when
//   it takes an entry, and once closed, the number belongs to whichever
//   accept or socket call comes next, on any thread.
// - At most one receive and one send per descriptor at a time; a second one
//   is a programming error (asserted; refused with an error in release
//   builds).
// - A cancelled operation completes with operation_aborted, unless the
//   kernel had finished it already: then it completes with what it did.
// - The kernel's "try again" (-EAGAIN, -EINTR) is never a failure: the
//   operation is queued again, waiting for readiness first.
//
// The ring belongs to the thread that started it: every operation is started
// on that thread (a socket is only used by its own loop), and the thread
// drains the ring before it exits.
#include <liburing.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct iovec;

namespace platform::uring {

namespace asio = boost::asio;
using boost::system::error_code;

// Whether loops should try a ring: yes unless the environment says
// SOCKET_IO=epoll (read once).
bool ringWanted();

// Event loops of the process serving now, by how they do socket I/O, and
// completions the kernel had to drop (its overflow list was full) over the
// process's life.
struct LoopCounts {
  std::int64_t ring = 0;
  std::int64_t reactor = 0;
  std::uint64_t droppedCompletions = 0;
};
LoopCounts loopCounts();
// A loop starts (+1) or ends (-1) serving.
void countLoop(bool onRing, int delta);

class LoopRing : public asio::execution_context::service {
 public:
  using key_type = LoopRing;
  static asio::execution_context::id id;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

  explicit LoopRing(asio::execution_context& ctx);
  ~LoopRing() override;

  // Sets up the ring of `ctx` on the calling thread, which runs `ctx` from
  // now on. Null, with the reason in `why`, when io_uring is not available;
  // the loop then does its socket I/O through Asio's reactor.
  static LoopRing* start(asio::io_context& ctx, std::string& why);
  // The ring of `ctx` when the calling thread started one for it.
  static LoopRing* of(const asio::execution_context& ctx) {
    return current_ != nullptr && current_->ctx_ == &ctx ? current_ : nullptr;
  }

  // Receives into `data` (at most `len` bytes; MSG_PEEK in `flags` leaves
  // them queued). Completes with eof when the peer closed its side.
  void receive(int fd, void* data, std::size_t len, int flags, Handler h);
  // Sends every byte of `bufs`; completes with the count sent. The buffers
  // must stay as they are until then.
  void sendAll(int fd, std::span<const asio::const_buffer> bufs, Handler h);
  // Ends the descriptor's pending operations with operation_aborted (their
  // completion still comes through the loop).
  void cancel(int fd);
  // Cancels the descriptor's operations and closes it, behind every entry
  // queued before; the caller forgets the number at once.
  void close(int fd);
  // Cancels one operation (what a handler's cancellation slot asks for).
  void cancelOp(std::uint64_t tag);
  // True when the descriptor's pending receive was handed to the kernel and
  // the kernel has told nothing of it since: no bytes and no end have come
  // on the socket (they would have completed it, or left completion work
  // that this thread has not run yet). False when that is not known.
  bool receiveStillWaiting(int fd) const;

  // Cancels every pending operation and waits until the kernel is done with
  // their buffers; their handlers are destroyed with the loop, not called.
  // On the ring's thread, after its loop stopped; from another thread it
  // only stops the ring (the loop's shutdown then keeps what the kernel may
  // still write into).
  void drain();

 private:
  struct Op;
  struct Slot {
    Op* read = nullptr;
    Op* write = nullptr;
    // The last receive emptied the socket: the next one waits for bytes
    // before trying.
    bool drained = false;
  };

  void shutdown() override;
  bool init(std::string& why);
  Slot* slot(int fd, bool grow);
  // The operation `tag` names, while the kernel holds it; null otherwise.
  Op* inKernel(std::uint64_t tag) const;
  Op* takeOp();
  void putOp(Op* op);
  io_uring_sqe* nextEntry();
  void queued();
  void prepReceive(Op* op, bool pollFirst);
  void prepSend(Op* op, bool pollFirst);
  void fail(Handler h, error_code ec);
  void watchCancellation(Op* op);
  void submit();
  bool stashCompletions();
  void takeCompletions();
  void complete(const io_uring_cqe& cqe);
  void finish(Op* op, error_code ec, std::size_t n);
  void closeDeferred();
  void noteHandedOver();
  void noteDropped();
  void watch();

  static thread_local LoopRing* current_;

  asio::io_context* ctx_ = nullptr;
  std::thread::id owner_;
  io_uring ring_{};
  bool ringUp_ = false;
  std::optional<asio::posix::stream_descriptor> wake_;
  std::optional<asio::steady_timer> rewatch_;   // the eventfd watch, after a failed read
  std::optional<asio::steady_timer> resubmit_;  // entering again, after the kernel refused
  std::uint64_t wakeCount_ = 0;                 // where the eventfd is read into
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Op>> ops_;  // every op ever made, by index
  std::vector<Op*> free_;
  std::deque<io_uring_cqe> stashed_;  // taken out of a full queue, not yet handled
  std::vector<int> closeLater_;       // closes that could not be queued
  std::size_t pending_ = 0;           // ops the kernel holds
  std::uint64_t queuedEntries_ = 0;   // entries of operations ever queued
  std::uint64_t handedOver_ = 0;      // of those, entries the kernel has taken
  unsigned dropped_ = 0;              // the kernel's overflow count last seen
  bool submitPosted_ = false;
  bool submitting_ = false;
  bool stopped_ = false;  // no operation starts any more
  bool settled_ = false;  // the drain has run on the owner's thread
};

}  // namespace platform::uring
