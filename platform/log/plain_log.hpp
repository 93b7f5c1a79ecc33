#pragma once
// Plain lines on standard error: "YYYY/MM/DD HH:MM:SS message".
#include <string_view>

namespace platform::log {

// Writes one line (a line feed is added when the message lacks one).
void plainLine(std::string_view message);

// Writes the line, then ends the process with status 1.
[[noreturn]] void plainFatal(std::string_view message);

}  // namespace platform::log
