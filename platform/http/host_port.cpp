/*
 * Cuts the address by position alone, checking neither host nor port: at the first "]" for a
 * bracketed address under the default rules, otherwise at the last colon.
 */
#include "platform/http/host_port.hpp"

namespace platform::http {

bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port,
                   HostPortRules rules) {
  const bool bracketed = !address.empty() && address.front() == '[';
  const auto close = bracketed ? address.find(']') : std::string_view::npos;
  auto noPort = [&] {
    // For "[::1]" close is 4, so three characters from index 1 give "::1".
    host = close == std::string_view::npos ? address : address.substr(1, close - 1);
    port = {};
    return false;
  };
  if (bracketed && !rules.portAfterLastColon) {
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return noPort();
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return noPort();
  std::string_view h = address.substr(0, colon);
  // The size test keeps front() and back() off the empty host of ":80".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (!rules.bareColons && h.find(':') != std::string_view::npos) {
    // Otherwise "::1" would split into host ":" and port "1".
    return noPort();  // a bare IPv6 address needs brackets
  }
  host = h;
  port = address.substr(colon + 1);
  return true;
}

}  // namespace platform::http
