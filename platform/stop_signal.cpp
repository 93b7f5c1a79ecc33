/*
 * Carries a signal to the event loop through a pipe. The handler writes the signal's number as one
 * byte, and a single read pending on the loop receives it and calls the stop function. The pipe
 * must exist before the handlers are installed, since the handler writes to it unconditionally.
 */
#include "platform/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>

namespace platform {

namespace {

int wakeFd[2] = {-1, -1};

// Only what is safe in a signal handler: the default action back for both
// signals, and one byte to the loop.
void onSignal(int signo) {
  // The calls below may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGINT, &dfl, nullptr);
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(wakeFd[1], &b, 1);
  errno = saved;
}

struct Reader {
  boost::asio::posix::stream_descriptor pipe;
  std::function<void(int)> onStop;
  unsigned char byte = 0;
};

}  // namespace

void onStopSignal(boost::asio::io_context& ctx, std::function<void(int)> onStop) {
  // A descriptor already set marks an earlier installation, so a later call drops its onStop.
  if (wakeFd[0] >= 0) return;
  if (::pipe2(wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto reader = std::make_shared<Reader>(
      Reader{boost::asio::posix::stream_descriptor(ctx, wakeFd[0]), std::move(onStop)});
  // The completion handler's copy of `reader` keeps the descriptor and the byte buffer alive until
  // the read ends.
  reader->pipe.async_read_some(boost::asio::buffer(&reader->byte, 1),
                               [reader](boost::system::error_code ec, std::size_t n) {
                                 if (!ec && n == 1) reader->onStop(reader->byte);
                               });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Each signal is held back while the handler runs for the other, so the two cannot nest.
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a stop signal";
  }
}

}  // namespace platform
