/*
 * Launches the proxy binary through ChildProcess and turns its standard error into JSON events
 * that tests can query. The constructor picks a port, builds the command line and environment, and
 * then polls the port until a connection succeeds. Each query takes a fresh copy of the text
 * collected so far and parses it from the start, so no parsing state is kept between calls. Port
 * helpers at the end share bindFree with the constructor's choice of port.
 */
#include "tests/support/proxy_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds a fresh socket to a free loopback port; returns the socket.
int bindFree(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = loopback(0);
  // Port 0 lets the kernel choose; getsockname then overwrites the address with the chosen port,
  // which is read back below.
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Tries a full TCP connect and drops it without sending a byte, so the proxy sees one empty
// connection from a successful probe.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

ProcessOptions processOptions(const ProxyOptions& o, std::uint16_t port) {
  ProcessOptions p;
  p.argv = {PROXY_BINARY,     "-db", o.db, "-listen", "127.0.0.1:" + std::to_string(port),
            "-watchInterval", "1h"};
  p.argv.insert(p.argv.end(), o.args.begin(), o.args.end());
  // Nothing from the test's own environment may change where the proxy
  // connects, what it trusts, or how it meets a stop signal or a database
  // outage.
  p.unset = {"DB",           "MERLOW",         "PROM_ADAPTER",    "HTTP_PROXY",
             "HTTPS_PROXY",  "NO_PROXY",       "http_proxy",      "https_proxy",
             "no_proxy",     "REQUEST_METHOD", "SSL_CERT_DIR",    "SSL_CERT_FILE",
             "ADMIN_LISTEN", "DRAIN_TIMEOUT",  "DB_OUTAGE_GRACE", "NOTIFY_SOCKET",
             "EVENT_LOOPS",  "BOOTSTRAP_RETRY"};
  // ChildProcess removes the names above before it sets these, so a listed variable still reaches
  // the proxy when the test supplies it. o.env is applied last and wins over the two named
  // options.
  if (o.merlow) p.env["MERLOW"] = *o.merlow;
  if (o.promAdapter) p.env["PROM_ADAPTER"] = *o.promAdapter;
  for (const auto& [k, v] : o.env) p.env[k] = v;
  return p;
}

// Passes each finished line without its newline: "a\nb" yields just "a". The views point into
// `text` and must not be kept beyond its life.
template <class F>
void forEachLine(const std::string& text, F f) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return;  // an unfinished line is not there yet
    f(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

// An empty `msg` selects every event. Lines that do not parse as an object are skipped without an
// error, since other output may be mixed in.
std::vector<boost::json::object> parseEvents(const std::string& err, std::string_view msg) {
  std::vector<boost::json::object> out;
  forEachLine(err, [&](std::string_view line) {
    if (line.empty() || line.front() != '{') return;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return;
    auto& o = v.as_object();
    if (!msg.empty() && eventText(o, "msg") != msg) return;
    out.push_back(std::move(o));
  });
  return out;
}

}  // namespace

// port_ must stay declared before process_, because the process options are built from it. A proxy
// that ends early or does not listen within 20 seconds causes no exception here; the test has to
// look at listening().
ProxyProcess::ProxyProcess(const ProxyOptions& opts)
    : port_(opts.port ? opts.port : freePort()), process_(processOptions(opts, port_)) {
  if (!opts.waitListening) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) {
      listening_ = true;
      return;
    }
    // A zero time-out makes this a poll: it returns a status if the process has ended and nullopt
    // otherwise.
    if (process_.wait(std::chrono::milliseconds(0))) return;  // it ended
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<boost::json::object> ProxyProcess::events() const {
  return parseEvents(process_.err(), {});
}

std::vector<boost::json::object> ProxyProcess::events(std::string_view msg) const {
  return parseEvents(process_.err(), msg);
}

bool ProxyProcess::waitForEvents(std::string_view msg, std::size_t n,
                                 std::chrono::milliseconds timeout) {
  // Runs again whenever output arrives, under the lock of ChildProcess, so it works on the text
  // handed in and not through events().
  return process_.waitForErr(
      [&](const std::string& err) { return parseEvents(err, msg).size() >= n; }, timeout);
}

std::vector<std::string> ProxyProcess::plainLines() const {
  std::vector<std::string> out;
  forEachLine(process_.err(), [&](std::string_view line) {
    if (line.empty() || line.front() != '{') out.emplace_back(line);
  });
  return out;
}

long ProxyProcess::statusKiB(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name. For "VmRSS:    1234 kB" the text after
    // the colon goes to stol, which skips the blanks and stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string eventText(const boost::json::object& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || !it->value().is_string()) return "<absent>";
  return std::string(it->value().as_string());
}

std::vector<std::string> eventKeys(const boost::json::object& event) {
  std::vector<std::string> out;
  for (const auto& kv : event) out.emplace_back(kv.key());
  return out;
}

// Closing the socket gives the port up so that the caller's process can bind it; RefusingPort
// keeps its socket open instead.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(bindFree(port));
  return port;
}

RefusingPort::RefusingPort() {
  fd_ = bindFree(port_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
