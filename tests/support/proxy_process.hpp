#pragma once
// The proxy binary as a subprocess for system tests: started on a free
// loopback port with the environment a test gives it, its standard error
// collected and its JSON events parsed.
#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace testsupport {

struct ProxyOptions {
  std::string db;                          // passed as -db
  std::optional<std::string> merlow;       // MERLOW; unset when empty
  std::optional<std::string> promAdapter;  // PROM_ADAPTER; unset when empty
  // Further command-line arguments. The health watch is set to an hour
  // first, so that no gossip request lands in a test by surprise; a
  // -watchInterval here wins.
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // further variables
  std::uint16_t port = 0;                  // 0: a free one
  // Wait until the listener accepts connections before returning.
  bool waitListening = true;
};

class ProxyProcess {
 public:
  explicit ProxyProcess(const ProxyOptions& opts);
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  ChildProcess& process() { return process_; }
  // Whether the listener was seen accepting connections (waitListening).
  bool listening() const { return listening_; }

  // Every complete JSON line written to standard error so far, in order.
  std::vector<boost::json::object> events() const;
  // Those whose "msg" is `msg`.
  std::vector<boost::json::object> events(std::string_view msg) const;
  // Waits (bounded) until at least `n` events with message `msg` are there.
  bool waitForEvents(std::string_view msg, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The complete standard-error lines that are not JSON.
  std::vector<std::string> plainLines() const;

  // A size field of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB; -1 when
  // it cannot be read.
  long statusKiB(const std::string& field) const;

 private:
  std::uint16_t port_;
  ChildProcess process_;
  bool listening_ = false;
};

// The text value of `key` in an event, or "<absent>" (also for non-text
// values).
std::string eventText(const boost::json::object& event, std::string_view key);
// The keys of an event in the order written.
std::vector<std::string> eventKeys(const boost::json::object& event);

// A loopback port that nobody listens on right now.
std::uint16_t freePort();

// A loopback port that stays bound without listening while this lives, so
// that every connection attempt to it is refused and no one else takes it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
