#pragma once
// Socket reads that tell the event loop when they emptied the receive queue.
//
// Asio's epoll reactor registers every socket edge-triggered and tries each
// read at once ("speculatively") unless the last read on the socket returned
// nothing. A read that has to wait therefore costs a failed recv first: with
// one wait per request on the client and on the back-end socket, that is two
// system calls per request for nothing.
//
// With TCP_INQ on, the kernel tells with every recvmsg how many bytes are
// still queued (and a non-zero count once the peer's FIN is in, so an end of
// stream is never hidden behind a read that looked complete). A read through
// a DrainingBuffer that leaves nothing queued reports itself to the reactor as
// "done and exhausted", the same status Asio gives an end of stream: the next
// read on the socket is then queued without trying first and completes on the
// next readiness edge. Every byte that arrives after the queue was emptied
// raises such an edge, so no read waits for data that is already there.
//
// Sockets must have TCP_INQ enabled (enableQueueHint; accepted sockets
// inherit it from their listener). Without it these reads behave exactly as
// ordinary ones.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

// The specialisation below replaces Asio's own receive operation for one
// buffer type, copied from Boost 1.81's reactive_socket_recv_op_base. Before
// allowing another Boost, compare it with that version's class (members,
// do_perform's contract, the flags it sets on the reactor op) and carry over
// whatever changed.
static_assert(BOOST_VERSION / 100 == 1081,
              "draining_read.hpp specialises Boost 1.81's reactive_socket_recv_op_base: "
              "check it against this Boost before building with it");

namespace platform::http {

// One buffer to read into; reads through it report an emptied receive queue.
struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(const boost::asio::mutable_buffer& b) : boost::asio::mutable_buffer(b) {}
};

// Turns on the kernel's queue hint for a socket; false when it cannot.
inline bool enableQueueHint(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
}

}  // namespace platform::http

namespace boost::asio::detail {

// The receive operation for a DrainingBuffer: Asio's own, with recvmsg in
// place of recv so that the queue hint comes back with the bytes.
template <>
class reactive_socket_recv_op_base<platform::http::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const platform::http::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      iovec iov{o->buffers_.data(), o->buffers_.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
        o->ec_ = boost::system::error_code(err, boost::asio::error::get_system_category());
        o->bytes_transferred_ = 0;
        return done;
      }
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      if (n == 0 && stream) {
        o->ec_ = boost::asio::error::eof;
        // A peek leaves the end of the stream in place: a read queued behind
        // it is still tried, and sees it too, rather than waiting for an edge
        // that has come already.
        return (o->flags_ & MSG_PEEK) != 0 ? done : done_and_exhausted;
      }
      if (stream && (o->flags_ & MSG_PEEK) == 0 && queueEmpty(msg)) return done_and_exhausted;
      return done;
    }
  }

 private:
  // True when the read left nothing behind: a hint of zero bytes queued (the
  // kernel reports a FIN as one byte). No hint means nothing is known.
  static bool queueEmpty(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int inq = 0;
        std::memcpy(&inq, CMSG_DATA(c), sizeof inq);
        return inq == 0;
      }
    }
    return false;
  }

  socket_type socket_;
  socket_ops::state_type state_;
  platform::http::DrainingBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
