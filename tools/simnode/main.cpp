// simnode: a storage node or a Prometheus adapter on loopback, for demos and
// system tests. See tools/simnode/README.md.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "platform/flags.hpp"
#include "platform/http/host_port.hpp"
#include "platform/write_all.hpp"
#include "tools/simnode/node.hpp"

using platform::writeAll;

// Everything runs on the one thread that calls io.run(), so Node needs no locks. The exit status
// is 2 for bad flags, 1 when the address cannot be resolved or listened on.
int main(int argc, char** argv) {
  platform::FlagSet flags(argc > 0 ? argv[0] : "simnode");
  // These references are read only after parse(), which fills in the values given on the command
  // line.
  const std::string& listen =
      flags.defineString("listen", "127.0.0.1:0", "Listen address HOST:PORT (port 0: a free one)");
  const std::string& identifier =
      flags.defineString("identifier", "simnode", "Node identity, also sent as X-Simnode-Id");
  const std::string& role = flags.defineString("role", "node", "node or adapter");
  const std::string& control =
      flags.defineString("control", "", "JSON control file, reread when it changes");
  // Skips the program name only if there is one; with argc 0 the range is empty.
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
  std::string_view hostView, port;
  if (!platform::http::splitHostPort(listen, hostView, port,
                                     {.portAfterLastColon = true, .bareColons = true})) {
    writeAll(STDERR_FILENO, "simnode: -listen must be HOST:PORT\n");
    return 2;
  }
  // An empty host, as in ":9000", means loopback here, not all interfaces.
  const std::string host = hostView.empty() ? "127.0.0.1" : std::string(hostView);

  boost::asio::io_context io;
  simnode::Node node(io, opts);
  std::string err = node.listen(host, std::string(port));
  if (!err.empty()) {
    writeAll(STDERR_FILENO, "simnode: " + err + "\n");
    return 1;
  }
  // Read after listen(), so a requested port 0 has already become the real one.
  auto ep = node.endpoint();
  std::string addr = ep.address().to_string();
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 with port 8080
  // prints as [::1]:8080.
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  // The one line on standard output: whoever started us reads the port here.
  writeAll(STDOUT_FILENO, "listening " + addr + ":" + std::to_string(ep.port()) + "\n");
  // The socket is already listening when the address is printed, so an early client waits in the
  // backlog until io.run() starts the accept loop.
  node.start();
  io.run();
  return 0;
}
