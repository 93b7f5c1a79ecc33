// The proxy started the way a service manager starts it, with a soft
// descriptor limit of 1024 and a higher hard limit: it holds as many
// keep-alive clients as the hard limit allows, not about a thousand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/sim_node.hpp"

using namespace testsupport;
namespace beasthttp = boost::beast::http;

namespace {

constexpr int kClients = 3000;
// What a service manager gives a process unless told otherwise.
constexpr rlim_t kManagerSoftLimit = 1024;
const std::string kToken = "3c9d1e27-8b4f-4a60-9e12-7f5a6b4c3d21";
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: crowd\r\n";

// The highest soft descriptor limit this process may set: the hard limit,
// or the kernel's ceiling when the hard limit is unlimited.
rlim_t highestSoftLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_max != RLIM_INFINITY) return lim.rlim_max;
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  in >> ceiling;
  return static_cast<rlim_t>(ceiling);
}

bool setSoftLimit(rlim_t soft) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Puts this process's soft limit back as it was when it goes.
class SoftLimitRestorer {
 public:
  SoftLimitRestorer() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimitRestorer() { setSoftLimit(saved_.rlim_cur); }
  SoftLimitRestorer(const SoftLimitRestorer&) = delete;
  SoftLimitRestorer& operator=(const SoftLimitRestorer&) = delete;

 private:
  rlimit saved_{};
};

// The proxy's plain-log lines (an accept failure would be there).
std::string plainLog(const ProxyProcess& proxy) {
  std::string out;
  for (const auto& line : proxy.plainLines()) out += line + "\n";
  return out;
}

// One client connection held open: a plain socket, since a RawClient brings
// an event loop's own descriptors along, several per client. Every read is
// bounded by the socket's receive time-out.
class HeldClient {
 public:
  explicit HeldClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends one request and reads its answer: its status, or 0 when the
  // connection ended or time ran out first.
  int exchange(const std::string& request, std::string& body) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      sent += static_cast<std::size_t>(n);
    }
    beasthttp::response_parser<beasthttp::string_body> p;
    boost::system::error_code ec;
    for (;;) {
      if (!pending_.empty()) {
        const std::size_t used = p.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == beasthttp::error::need_more) ec = {};
        if (ec) return 0;
        if (p.is_done()) {
          body = p.get().body();
          return p.get().result_int();
        }
        if (used > 0 && !pending_.empty()) continue;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      pending_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

std::string storageRequest(int client, int round) {
  return "GET /graphite/c" + std::to_string(client) + "/r" + std::to_string(round) +
         " HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds + "\r\n";
}

// What the node must have seen of that request.
std::string forwardedTarget(int client, int round) {
  return "\"/graphite/42/c" + std::to_string(client) + "/r" + std::to_string(round) + "\"";
}

}  // namespace

TEST(ManyClients, HeldKeepAliveClientsBeyondTheManagersSoftLimitAreAllServed) {
  // This process holds one descriptor per client besides its own few, and
  // the proxy needs a hard limit above the soft one to have room to grow.
  const rlim_t room = highestSoftLimit();
  if (room < static_cast<rlim_t>(kClients) + 512) {
    GTEST_SKIP() << "the descriptor hard limit (" << room << ") leaves no room for " << kClients
                 << " clients";
  }
  const SoftLimitRestorer restoreAtEnd;
  ASSERT_TRUE(setSoftLimit(room));

  PgCluster pg;
  seedToken(pg, kToken, "active", "allow", 42);
  SimNodeOptions nodeOpts;
  nodeOpts.identifier = "node-crowd";
  SimNode node(nodeOpts);

  ProxyOptions o;
  o.db = pg.connectionString();
  o.merlow = node.url();
  // The child inherits the soft limit in force when it is started; this
  // process gets its own back right after.
  ASSERT_TRUE(setSoftLimit(kManagerSoftLimit));
  auto proxy = std::make_unique<ProxyProcess>(o);
  ASSERT_TRUE(setSoftLimit(room));
  ASSERT_TRUE(proxy->listening()) << proxy->process().err();

  // Each client connects, is served, and stays connected while the next
  // ones come.
  std::vector<std::unique_ptr<HeldClient>> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HeldClient>(proxy->port()));
    ASSERT_TRUE(clients.back()->connected()) << "client " << i << ": connect failed";
    std::string body;
    ASSERT_EQ(clients.back()->exchange(storageRequest(i, 0), body), 200)
        << "client " << i << " was not served\n"
        << plainLog(*proxy);
    ASSERT_NE(body.find(forwardedTarget(i, 0)), std::string::npos) << body;
  }
  // All of them at once: every held connection is still served.
  for (int i = 0; i < kClients; ++i) {
    std::string body;
    ASSERT_EQ(clients[i]->exchange(storageRequest(i, 1), body), 200)
        << "held client " << i << " was not served again";
    ASSERT_NE(body.find(forwardedTarget(i, 1)), std::string::npos) << body;
  }
  // Nothing was refused for want of descriptors on the way.
  EXPECT_EQ(plainLog(*proxy).find("Accept error"), std::string::npos) << plainLog(*proxy);
}
