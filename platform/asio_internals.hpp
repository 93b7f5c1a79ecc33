#pragma once
// The places where the proxy reaches inside Boost.Asio, in one file: each
// replaces or sets a piece of Asio's own implementation that its public
// interface does not reach. Before allowing another Boost, compare each with
// that version's code (named at each) and carry over what changed.
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/descriptor_read_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <cstdint>

static_assert(BOOST_VERSION / 100 == 1081,
              "platform/asio_internals.hpp reaches into Boost 1.81's Asio: check each piece "
              "against this Boost before building with it");

namespace platform::asio_internals {

// The counter of an eventfd, read through Asio's descriptor read (see the
// specialisation below).
struct CounterBuffer : boost::asio::mutable_buffer {
  explicit CounterBuffer(std::uint64_t& v) : boost::asio::mutable_buffer(&v, sizeof v) {}
};

// Tells Asio that a socket given a descriptor from accept4(SOCK_NONBLOCK) is
// non-blocking already (its first read costs no ioctl) and has no duplicate
// descriptor (closing it costs no epoll_ctl DEL first). Sets two bits of the
// socket's state (Boost 1.81: socket_ops::internal_non_blocking and
// possible_dup, kept in basic_socket's impl_).
void markAcceptedNonBlocking(boost::asio::ip::tcp::socket& sock);

}  // namespace platform::asio_internals

namespace boost::asio::detail {

// A read of an eventfd always takes the whole counter, so it reports the
// descriptor as exhausted: the next read is queued to wait for the next
// signal instead of trying (and failing) first. Boost 1.81's
// descriptor_read_op_base with that status.
template <>
class descriptor_read_op_base<platform::asio_internals::CounterBuffer> : public reactor_op {
 public:
  descriptor_read_op_base(const boost::system::error_code& success_ec, int descriptor,
                          const platform::asio_internals::CounterBuffer& buffers,
                          func_type complete_func)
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
  platform::asio_internals::CounterBuffer buffers_;
};

}  // namespace boost::asio::detail
