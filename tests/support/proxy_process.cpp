#include "tests/support/proxy_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ProxyProcess::ProxyProcess(const ProxyOptions& opts) : port_(freePort()) {
  ProcessOptions p;
  p.argv = {PROXY_BINARY, "-db", opts.db, "-listen", "127.0.0.1:" + std::to_string(port_)};
  p.argv.insert(p.argv.end(), opts.args.begin(), opts.args.end());
  p.unset = {"DB", "MERLOW", "PROM_ADAPTER", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
             "https_proxy", "NO_PROXY", "no_proxy"};
  if (opts.merlow) p.env["MERLOW"] = *opts.merlow;
  if (opts.promAdapter) p.env["PROM_ADAPTER"] = *opts.promAdapter;
  for (const auto& [k, v] : opts.env) p.env[k] = v;
  child_ = std::make_unique<ChildProcess>(p);
}

ProxyProcess::~ProxyProcess() { child_->stop(); }

bool ProxyProcess::waitUntilListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_->wait(std::chrono::milliseconds(0))) return false;  // it ended
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<boost::json::object> ProxyProcess::events(std::string_view msg) const {
  std::vector<boost::json::object> out;
  std::istringstream in(child_->err());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    auto& o = v.as_object();
    if (!msg.empty()) {
      auto* m = o.if_contains("msg");
      if (!m || !m->is_string() || m->as_string() != msg) continue;
    }
    out.push_back(std::move(o));
  }
  return out;
}

bool ProxyProcess::waitForEvent(std::string_view msg, std::string_view id,
                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& e : events(msg)) {
      if (id.empty()) return true;
      auto* v = e.if_contains("ID");
      if (v && v->is_string() && v->as_string() == id) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ProxyProcess::plainLines() const {
  std::vector<std::string> out;
  std::istringstream in(child_->err());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '{') out.push_back(line);
  }
  return out;
}

long ProxyProcess::rssKiB() const {
  std::ifstream f("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testsupport
