#pragma once
// The proxy binary run as an operator runs it, on a free loopback port, with
// its standard error split into JSON events and plain-log lines.
#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace testsupport {

// A port that was free a moment ago.
std::uint16_t freePort();

struct ProxyOptions {
  std::string db;                          // -db
  std::optional<std::string> merlow;       // MERLOW (unset when absent)
  std::optional<std::string> promAdapter;  // PROM_ADAPTER (unset when absent)
  std::vector<std::string> args;           // more command-line arguments
  std::map<std::string, std::string> env;  // more environment
};

class ProxyProcess {
 public:
  explicit ProxyProcess(const ProxyOptions& opts);
  ~ProxyProcess();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  ChildProcess& child() { return *child_; }

  // Waits until the proxy accepts connections (or ends).
  bool waitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Every JSON event written so far; with `msg`, only those with that message.
  std::vector<boost::json::object> events(std::string_view msg = {}) const;
  // Waits until an event with `msg` whose "ID" is `id` (any when empty) is there.
  bool waitForEvent(std::string_view msg, std::string_view id = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lines of standard error that are not JSON (the plain log).
  std::vector<std::string> plainLines() const;

  // The resident set size of the process in KiB.
  long rssKiB() const;

 private:
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace testsupport
