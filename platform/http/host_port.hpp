#pragma once
// The host and the port of an address written "host:port", with an IPv6
// host in brackets: "[::1]:80". Every reader of such addresses (dialing,
// Host fields and proxy settings, listen addresses) goes through here.
#include <string_view>

namespace platform::http {

struct HostPortRules {
  // Where a bracketed host ends. By default at the first "]", which must be
  // followed by ":" and the port (the port is then the rest, whatever it
  // holds). With this set, as listen addresses are read, the port is what
  // follows the last colon and the host everything before it, without the
  // brackets when it is wrapped in them.
  bool portAfterLastColon = false;
  // Whether an unbracketed host may hold colons ("::1:7111" is host "::1"
  // and port "7111"); by default such an address has no port.
  bool bareColons = false;
};

// Splits `address` into the host (without brackets) and the port; either may
// be empty (":80", "host:"). False when there is no port: `host` is then the
// whole address, or what stands between the brackets of "[v6]", and `port`
// is empty. The views point into `address`.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port,
                   HostPortRules rules = {});

}  // namespace platform::http
