#pragma once
// The simnode binary (tools/simnode) as a child process: a simulated
// storage node or Prometheus adapter on a loopback port, steered through its
// control file, killed and started again on the same port.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.hpp"

namespace testsupport {

struct SimNodeOptions {
  std::string identifier = "simnode";
  std::string role = "node";  // or "adapter"
  std::uint16_t port = 0;     // 0: a free one
  // Written as the control file before the process starts.
  boost::json::object control;
};

class SimNode {
 public:
  // Starts the process and waits for its "listening" line; throws when it
  // does not come.
  explicit SimNode(SimNodeOptions opts);
  ~SimNode();
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  const std::string& identifier() const { return opts_.identifier; }
  std::uint16_t port() const { return opts_.port; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(opts_.port); }
  std::string url() const { return "http://" + hostPort(); }

  // Replaces the control file in one rename; the node sees it at its next
  // request, or within 50 ms.
  void setControl(const boost::json::object& control);

  // Requests with this path (no query) the node has answered so far in its
  // current run, as it reports on its own path /_simnode/requests.
  std::uint64_t answered(const std::string& path) const;
  // Waits (bounded) until answered(path) reaches `n`.
  bool waitAnswered(const std::string& path, std::uint64_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // Ends the process; its port stays free for restart().
  void kill();
  // Starts the process again on the same port with the current control file.
  void restart();
  bool running() const { return process_ != nullptr; }
  // What the process wrote on standard error (the current run).
  std::string err() const;

 private:
  void start();

  SimNodeOptions opts_;
  std::string dir_;
  std::string controlPath_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
