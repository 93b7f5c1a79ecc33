#pragma once
// The outbound proxy the transport goes through, as the process environment
// names it: HTTP_PROXY for http targets, HTTPS_PROXY for https targets, and
// NO_PROXY for the hosts that are reached directly (upper-case names win over
// lower-case ones). Loopback hosts are always reached directly.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace platform::http {

struct OutboundProxy {
  std::string hostPort;       // where connections go, "proxy.example:3128"
  std::string authorization;  // "Basic ..." when the proxy URL carries credentials
  std::string invalid;        // why the configured value is unusable; empty when it is fine
};

class ProxyConfig {
 public:
  // From explicit values in the form the environment variables take.
  static ProxyConfig fromValues(std::string_view httpProxy, std::string_view httpsProxy,
                                std::string_view noProxy);
  static ProxyConfig fromEnvironment();

  // The proxy a request to `host` ("name", "name:port", "[v6]:port") over
  // `scheme` ("http" or "https") goes through, or null when it goes directly.
  // Fails when the configured proxy value is unusable.
  const OutboundProxy* proxyFor(std::string_view scheme, std::string_view host, Error& err) const;

  bool empty() const { return !http_ && !https_; }

 private:
  struct Exception {
    enum class Kind { Domain, Ip, Cidr } kind;
    std::string text;  // domain (lower case, no leading dot) or address/network text
    std::string port;  // empty: any port
    unsigned prefix = 0;
  };
  bool bypass(std::string_view hostName, std::string_view port) const;

  bool http_ = false, https_ = false;
  OutboundProxy httpProxy_, httpsProxy_;
  bool bypassAll_ = false;
  std::vector<Exception> exceptions_;
};

// The configuration read from the environment at first use.
const ProxyConfig& proxyEnvironment();
// Reads the environment again; later requests follow the new values (tests).
void reloadProxyEnvironment();

}  // namespace platform::http
