// simnode: a storage node or a Prometheus adapter on loopback, for demos and
// system tests. See tools/simnode/README.md.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "platform/flags.hpp"
#include "tools/simnode/node.hpp"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::FlagSet flags(argc > 0 ? argv[0] : "simnode");
  const std::string& listen =
      flags.defineString("listen", "127.0.0.1:0", "Listen address HOST:PORT (port 0: a free one)");
  const std::string& identifier =
      flags.defineString("identifier", "simnode", "Node identity, also sent as X-Simnode-Id");
  const std::string& role = flags.defineString("role", "node", "node or adapter");
  const std::string& control =
      flags.defineString("control", "", "JSON control file, reread when it changes");
  auto parsed = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed.ok()) {
    writeAll(STDERR_FILENO, flags.diagnostics(parsed));
    return 2;
  }
  simnode::NodeOptions opts;
  opts.identifier = identifier;
  opts.controlPath = control;
  if (role == "node") {
    opts.role = simnode::Role::node;
  } else if (role == "adapter") {
    opts.role = simnode::Role::adapter;
  } else {
    writeAll(STDERR_FILENO, "simnode: -role must be node or adapter\n");
    return 2;
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    writeAll(STDERR_FILENO, "simnode: -listen must be HOST:PORT\n");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";

  boost::asio::io_context io;
  simnode::Node node(io, opts);
  std::string err = node.listen(host, listen.substr(colon + 1));
  if (!err.empty()) {
    writeAll(STDERR_FILENO, "simnode: " + err + "\n");
    return 1;
  }
  auto ep = node.endpoint();
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  // The one line on standard output: whoever started us reads the port here.
  writeAll(STDOUT_FILENO, "listening " + addr + ":" + std::to_string(ep.port()) + "\n");
  node.start();
  io.run();
  return 0;
}
