#pragma once
// The plain line log: "YYYY/MM/DD HH:MM:SS message" in local time on standard
// error, for start-up and shutdown messages that precede or outlive the event
// log.
#include <string_view>

namespace platform::log {

// Writes one line; a line feed is added when the message lacks one.
void plainLine(std::string_view message);

// Writes the line, then ends the process with exit status 1 without running
// exit handlers or static destructors (other threads may still be using them).
[[noreturn]] void plainFatal(std::string_view message);

// Redirects the plain log (standard error by default); returns the previous fd.
int setPlainLogFd(int fd);

}  // namespace platform::log
