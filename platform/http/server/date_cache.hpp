#pragma once
// The "Date" header value, formatted once per second per thread.
#include <string_view>

namespace platform::http {

std::string_view currentHttpDate();

}  // namespace platform::http
