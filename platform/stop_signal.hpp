#pragma once
// SIGTERM and SIGINT turned into a call on an event loop, for a process that
// stops in its own time: the first of them runs a function on the loop, and
// sets both back to their default action, so that a second one ends the
// process at once.
#include <boost/asio/io_context.hpp>
#include <functional>

namespace platform {

// Installs the handlers (once per process); `onStop` runs on `ctx`'s loop
// with the signal's number when the first of the two arrives.
void onStopSignal(boost::asio::io_context& ctx, std::function<void(int signo)> onStop);

// "SIGTERM", "SIGINT", or "a stop signal" for any other.
const char* signalName(int signo);

}  // namespace platform
