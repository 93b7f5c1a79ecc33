// The proxy under a service manager that waits for it (systemd's
// Type=notify): "READY=1" on the socket NOTIFY_SOCKET names once the
// database is open and the listener accepts, "STOPPING=1" when a drain
// begins. The manager's end is a datagram socket of the test's own, at a
// path or under an abstract name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// A bound datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // `abstract`: a name in the abstract namespace, given as "@name".
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    const std::string unique = "proxy-notify-" + std::to_string(::getpid()) + "-" + newUuid();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (abstract) {
      name_ = "@" + unique;
      std::memcpy(addr.sun_path + 1, unique.data(), unique.size());
    } else {
      name_ = "/tmp/" + unique;
      path_ = name_;
      std::memcpy(addr.sun_path, name_.data(), name_.size());
    }
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("bind " + name_ + ": " + std::strerror(errno));
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // What NOTIFY_SOCKET is set to.
  const std::string& name() const { return name_; }

  // The next datagram; nullopt when none comes within the bound.
  std::optional<std::string> next() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string name_;
  std::string path_;
};

class NotifyWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = std::make_unique<PgCluster>(); }
  static void TearDownTestSuite() { pg_.reset(); }
  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> NotifyWorld::pg_;

class ServiceNotify : public NotifyWorld, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceNotify, ReadyOnceServingAndStoppingWhenTheDrainBegins) {
  NotifySocket manager(GetParam());
  SimNode node(SimNodeOptions{});
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = node.url();
  o.env["NOTIFY_SOCKET"] = manager.name();
  o.env["DRAIN_TIMEOUT"] = "30s";
  // Readiness is what the notice tells: the test does not look first.
  o.waitListening = false;
  ProxyProcess proxy(o);

  auto ready = manager.next();
  ASSERT_TRUE(ready) << "no notice\n" << proxy.process().err();
  EXPECT_EQ(*ready, "READY=1");
  // Said only once the listener is up: a client connects at once.
  RawClient client(proxy.port());
  client.send("GET /healthz HTTP/1.1\r\nHost: proxy\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r) << proxy.process().err();
  EXPECT_EQ(r->result_int(), 403);  // no credentials, but served
  client.close();

  ::kill(proxy.pid(), SIGTERM);
  auto stopping = manager.next();
  ASSERT_TRUE(stopping) << proxy.process().err();
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(proxy.process().wait(15s), 0) << proxy.process().err();
}

INSTANTIATE_TEST_SUITE_P(PathOrAbstractName, ServiceNotify, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

// Outside a service manager nothing is sent and nothing changes: the other
// tests run without NOTIFY_SOCKET. One that names a socket nobody listens
// on must not hold up the start either.
TEST_F(NotifyWorld, ANoticeNobodyReadsDoesNotHoldTheStart) {
  SimNode node(SimNodeOptions{});
  ProxyOptions o;
  o.db = pg_->connectionString();
  o.merlow = node.url();
  o.env["NOTIFY_SOCKET"] = "/tmp/proxy-notify-nobody-" + newUuid();
  ProxyProcess proxy(o);
  EXPECT_TRUE(proxy.listening()) << proxy.process().err();
}

}  // namespace
