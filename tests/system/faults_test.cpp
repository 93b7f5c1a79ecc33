// The proxy binary under faults of what surrounds it: storage nodes and an
// adapter (tools/simnode) that die mid-answer, answer garbage, never answer
// or never accept; the accounts database restarted under load; clients that
// leave half-way. Each case checks what the client sees and that the proxy
// goes on serving without holding on to what the fault left behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/descriptors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kToken = "0b6f3a2e-71c4-4d95-8e3a-5f2b9c8d7e10";
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: faults\r\n";

std::string request(const std::string& target, const std::string& extra = "",
                    const std::string& creds = kCreds) {
  return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\n" + creds + extra + "\r\n";
}

using testsupport::eventually;

using testsupport::openFds;

// A finished exchange leaves its back-end connection idle in the proxy's pool
// for reuse, so the tests' own bursts (six requests at once to the nodes and
// six to the adapter) can leave up to twelve more descriptors open than
// before. Counts are compared with this much room; what the tests repeat
// would leave far more behind if it leaked.
constexpr std::size_t kIdleRoom = 12;

// A listening socket on `port` whose accept queue is full and never
// drained: the kernel drops further connection attempts, so a dial there
// waits until its own time-out.
class FullBacklog {
 public:
  explicit FullBacklog(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0)
      throw std::runtime_error("full backlog: cannot listen on " + std::to_string(port));
    // Fill the queue until an attempt stays unanswered.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;
    }
    throw std::runtime_error("full backlog: the queue never filled");
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

// What a client read of an answer up to the proxy's close.
struct CutAnswer {
  std::string head;
  std::uint64_t bodyBytes = 0;  // de-chunked
  bool terminated = false;      // the last chunk and the blank line arrived
  bool closed = false;          // the proxy closed (not our time-out)
};

// Walks chunked framing over `raw`; counts the data and whether the stream
// ended properly.
void walkChunks(const std::string& raw, CutAnswer& out) {
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return;
    std::uint64_t size = 0;
    auto [p, ec] = std::from_chars(raw.data() + at, raw.data() + eol, size, 16);
    if (ec != std::errc() || p == raw.data() + at) return;
    at = eol + 2;
    if (size == 0) {
      out.terminated = raw.compare(at, 2, "\r\n") == 0;
      return;
    }
    out.bodyBytes += std::min<std::uint64_t>(size, raw.size() - std::min(at, raw.size()));
    if (raw.size() < at + size + 2) return;
    at += size + 2;
  }
}

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", 7);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  // Two nodes and an adapter, and the proxy in front of them. The health
  // watch stays at its test default (an hour): only the storage dialer
  // takes nodes out of rotation.
  struct System {
    std::unique_ptr<SimNode> a, b, adapter;
    std::unique_ptr<ProxyProcess> proxy;

    std::uint16_t port() const { return proxy->port(); }
    SimNode& node(const std::string& id) { return id == "node-a" ? *a : *b; }
    SimNode& other(const std::string& id) { return id == "node-a" ? *b : *a; }
  };

  static System start() {
    System s;
    s.a = std::make_unique<SimNode>(opts("node-a"));
    s.b = std::make_unique<SimNode>(opts("node-b"));
    s.adapter = std::make_unique<SimNode>(opts("adapter-1", "adapter"));
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = s.a->url() + " " + s.b->url();
    o.promAdapter = s.adapter->url();
    s.proxy = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(s.proxy->listening()) << s.proxy->process().err();
    return s;
  }

  static SimNodeOptions opts(std::string id, std::string role = "node") {
    SimNodeOptions o;
    o.identifier = std::move(id);
    o.role = std::move(role);
    return o;
  }

  // One request on a connection of its own.
  static std::optional<StringResponse> ask(std::uint16_t port, const std::string& req) {
    RawClient c(port);
    c.send(req);
    return c.readResponse();
  }

  // Requests sent at once, each on a connection of its own (so that the
  // proxy dials rather than reusing one idle connection); the status and
  // the answering back end of each ("" when none).
  static std::vector<std::pair<int, std::string>> burst(std::uint16_t port, const std::string& req,
                                                        int n = 6) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      clients.back()->send(req);
    }
    std::vector<std::pair<int, std::string>> out;
    for (auto& c : clients) {
      auto r = c->readResponse();
      if (!r) {
        out.emplace_back(0, "");
      } else {
        out.emplace_back(r->result_int(), std::string((*r)["X-Simnode-Id"]));
      }
    }
    return out;
  }

  static int statusOf(const std::optional<StringResponse>& r) { return r ? r->result_int() : 0; }

  static bool stillRunning(ProxyProcess& p) { return !p.process().wait(0ms); }

  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> Faults::pg_;

// ------------------------------------------------------------ nodes

TEST_F(Faults, NodeKilledMidAnswerCutsTheClientsAnswerAndTheOtherNodeServes) {
  // Far more than the socket buffers between node and client hold (the node
  // hashes it whole before its head, so not much more).
  constexpr std::uint64_t kHuge = 64ull << 20;
  for (const char* extra : {"", "X-Simnode-Gzip: 1\r\n"}) {
    SCOPED_TRACE(*extra ? "gzip inflated by the proxy" : "plain");
    System s = start();
    RawClient c(s.port());
    c.send(request("/graphite/big", "X-Simnode-Stream: " + std::to_string(kHuge) + "\r\n" + extra));
    const int fd = c.socket().native_handle();
    std::string raw;
    std::vector<char> buf(1 << 16);
    while (raw.find("\r\n\r\n") == std::string::npos || raw.size() < (1u << 20)) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0) << "the answer stopped before the node was killed";
      raw.append(buf.data(), static_cast<std::size_t>(n));
    }
    CutAnswer got;
    got.head = raw.substr(0, raw.find("\r\n\r\n") + 4);
    ASSERT_TRUE(got.head.starts_with("HTTP/1.1 200 ")) << got.head;
    ASSERT_NE(got.head.find("Transfer-Encoding: chunked"), std::string::npos) << got.head;
    const auto idAt = got.head.find("X-Simnode-Id: ");
    ASSERT_NE(idAt, std::string::npos) << got.head;
    const std::string id = got.head.substr(idAt + 14, 6);

    s.node(id).kill();
    for (;;) {  // the rest, until the proxy closes (or our read times out)
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        got.closed = n == 0 || errno == ECONNRESET;
        break;
      }
      raw.append(buf.data(), static_cast<std::size_t>(n));
    }
    walkChunks(raw.substr(got.head.size()), got);
    EXPECT_TRUE(got.closed) << "the proxy kept the cut answer open";
    EXPECT_FALSE(got.terminated) << "a cut answer was framed as complete";
    EXPECT_LT(got.bodyBytes, kHuge);
    EXPECT_GT(got.bodyBytes, 0u);

    // New connections go to the node that is left, whatever was pooled.
    for (int i = 0; i < 3; ++i) {
      for (const auto& [status, by] : burst(s.port(), request("/graphite/render?target=x"))) {
        EXPECT_EQ(status, 200) << "burst " << i;
        EXPECT_EQ(by, s.other(id).identifier()) << "burst " << i;
      }
    }
    EXPECT_TRUE(stillRunning(*s.proxy));
  }
}

TEST_F(Faults, BrokenAnswersFromANodeAre502AndServingGoesOn) {
  System s = start();
  for (const char* behaviour : {"X-Simnode-Garbage: 1\r\n", "X-Simnode-Reset: 1\r\n"}) {
    SCOPED_TRACE(behaviour);
    for (int i = 0; i < 4; ++i) {  // over fresh and pooled back-end connections
      RawClient c(s.port());
      c.send(request("/graphite/render?target=x", behaviour));
      auto r = c.readResponse();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->result_int(), 502) << i;
      EXPECT_EQ(r->body(), "") << i;
    }
  }
  for (const auto& [status, by] : burst(s.port(), request("/graphite/render?target=x"))) {
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(by == "node-a" || by == "node-b") << by;
  }
}

// Nodes and the adapter hold requests without answering (the proxy has no
// time-out of its own for answers): the proxy serves everyone else
// meanwhile, and once those clients give up, it lets go of their back-end
// connections too.
TEST_F(Faults, BackEndsThatNeverAnswerHoldOnlyTheirOwnRequests) {
  System s = start();
  for (const auto& [status, by] : burst(s.port(), request("/graphite/warm"), 4)) {
    ASSERT_EQ(status, 200);
  }
  ASSERT_TRUE(ask(s.port(), request("/prometheus/2.0/api/7/warm")));
  const std::size_t baseline = openFds(s.proxy->pid());

  constexpr int kHanging = 40;  // well beyond kIdleRoom
  std::vector<std::unique_ptr<RawClient>> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.push_back(std::make_unique<RawClient>(s.port(), 1s));
    hanging.back()->send(request(i % 4 ? "/graphite/render?target=hang" : "/prometheus/2.0/api/7/q",
                                 "X-Simnode-Hang: 1\r\n"));
  }
  // Every held request is in the proxy before the others are asked.
  ASSERT_TRUE(s.proxy->waitForEvents("accepted", kHanging + 5)) << s.proxy->process().err();
  // The held clients show in the count this test watches.
  EXPECT_GE(openFds(s.proxy->pid()), baseline + kHanging);

  for (const char* target : {"/graphite/render?target=x", "/prometheus/2.0/api/7/query"}) {
    for (const auto& [status, by] : burst(s.port(), request(target))) {
      EXPECT_EQ(status, 200) << target;
    }
  }
  EXPECT_FALSE(hanging[0]->readResponse()) << "a held request was answered";

  for (auto& c : hanging) c->close();
  EXPECT_TRUE(eventually([&] { return openFds(s.proxy->pid()) <= baseline + kIdleRoom; }))
      << "descriptors: " << openFds(s.proxy->pid()) << ", before the held requests " << baseline;
  EXPECT_TRUE(stillRunning(*s.proxy));
}

// A node whose listening socket has a full accept queue takes connection
// attempts and never completes them: the dial gives up after its bound and
// the request fails over, or fails, instead of waiting with the node.
TEST_F(Faults, BackEndsThatNeverAcceptAreLeftByTheDialBound) {
  const struct {
    const char* name;
    std::vector<std::string> stuck;  // of node-a, node-b, adapter-1
    std::string target;
    int status;
    std::string servedBy;
  } cases[] = {
      {"one node", {"node-a"}, "/graphite/render?target=x", 200, "node-b"},
      {"every node", {"node-a", "node-b"}, "/graphite/render?target=x", 502, ""},
      {"the adapter", {"adapter-1"}, "/prometheus/2.0/api/7/query", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System s = start();
    std::vector<std::unique_ptr<FullBacklog>> stuck;
    for (const auto& id : c.stuck) {
      SimNode& n = id == "adapter-1" ? *s.adapter : s.node(id);
      n.kill();
      stuck.push_back(std::make_unique<FullBacklog>(n.port()));
    }
    // Several rounds of fresh connections, so that dials pick every node.
    for (int round = 0; round < 4; ++round) {
      for (const auto& [status, by] : burst(s.port(), request(c.target))) {
        EXPECT_EQ(status, c.status) << "round " << round;
        EXPECT_EQ(by, c.servedBy) << "round " << round;
      }
    }
    bool timedOut = false;
    for (const auto& e : s.proxy->events("error dialing")) {
      timedOut = timedOut || eventText(e, "Error").ends_with(": i/o timeout");
    }
    EXPECT_TRUE(timedOut) << s.proxy->process().err();
    EXPECT_TRUE(stillRunning(*s.proxy));
  }
}

TEST_F(Faults, AdapterDownFailsOnlyPrometheusPaths) {
  System s = start();
  s.adapter->kill();
  for (int i = 0; i < 3; ++i) {
    auto prom = ask(s.port(), request("/prometheus/2.0/api/7/query?query=up"));
    ASSERT_TRUE(prom);
    EXPECT_EQ(prom->result_int(), 502);
    auto storage = ask(s.port(), request("/graphite/render?target=x"));
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->result_int(), 200);
  }
  s.adapter->restart();  // no health tracking of adapters: the next dial finds it
  auto prom = ask(s.port(), request("/prometheus/2.0/api/7/query?query=up"));
  ASSERT_TRUE(prom);
  EXPECT_EQ(prom->result_int(), 200);
  EXPECT_EQ((*prom)["X-Simnode-Id"], "adapter-1");
}

// ------------------------------------------------------------ database

// Callers the allow cache knows are served from it while the database is
// down; callers it does not know are checked against the database once it is
// back, over fresh connections in place of the pooled ones the restart broke.
// (A caller it does not know during the outage ends the process by design.)
TEST_F(Faults, DatabaseRestartedUnderLoad) {
  System s = start();
  ASSERT_EQ(statusOf(ask(s.port(), request("/graphite/warm"))), 200);  // now cached

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&, t] {
      RawClient c(s.port());
      const std::string target = t == 2 ? "/prometheus/2.0/api/7/query" : "/graphite/render";
      while (!stop) {
        c.send(request(target));
        auto r = c.readResponse();
        if (r && r->result_int() == 200) {
          ++ok;
        } else {
          ++failed;
          if (!r) return;
        }
      }
    });
  }
  auto servedMore = [&](int n) {
    const int from = ok;
    return eventually([&] { return ok >= from + n || failed > 0; }) && failed == 0;
  };
  EXPECT_TRUE(servedMore(50));
  pg_->stop();
  EXPECT_TRUE(servedMore(200)) << "while the database is down";
  pg_->start();
  EXPECT_TRUE(servedMore(50)) << "after the database is back";
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failed, 0);

  const std::string fresh = newUuid(), denied = newUuid();
  seedToken(*pg_, fresh, "active", "allow", 8);
  seedToken(*pg_, denied, "active", "deny", 9);
  const struct {
    std::string token;
    int status;
  } after[] = {{fresh, 200}, {denied, 403}, {newUuid(), 403}, {kToken, 200}};
  for (const auto& c : after) {
    SCOPED_TRACE(c.token);
    auto r = ask(s.port(), request("/graphite/render", "",
                                   "X-Tessaran-Auth-Token: " + c.token +
                                       "\r\nX-Tessaran-App-Name: after-restart\r\n"));
    ASSERT_TRUE(r) << s.proxy->process().err();
    EXPECT_EQ(r->result_int(), c.status);
  }
  EXPECT_TRUE(stillRunning(*s.proxy));
}

// ------------------------------------------------------------ clients

// Clients that send part of a request and go away, over and over: nothing
// of theirs stays open in the proxy.
TEST_F(Faults, ClientsLeavingHalfWayLeaveNoDescriptorsBehind) {
  System s = start();
  const std::string post = "POST /graphite/metrics HTTP/1.1\r\nHost: proxy\r\n" + kCreds +
                           "Content-Length: 100000\r\n\r\nmetric.a 1";
  const std::string promPost = "POST /prometheus/2.0/write/7/push HTTP/1.1\r\nHost: proxy\r\n" +
                               kCreds + "Content-Length: 100000\r\n\r\nmetric.a 1";
  const struct {
    const char* name;
    std::string bytes;
    bool reset;  // leave with RST rather than FIN
  } cases[] = {
      {"half a head", "GET /graphite/render HTTP/1.1\r\nHost: proxy\r\nX-Tessaran-Au", false},
      {"half a head, reset", "GET /graphite/render HTTP/1.1\r\nHost: pro", true},
      {"head without its blank line", request("/graphite/render").substr(0, 60), false},
      {"part of a storage body", post, false},
      {"part of a storage body, reset", post, true},
      {"part of an adapter body", promPost, false},
  };
  auto round = [&](const auto& c) {
    RawClient client(s.port());
    client.send(c.bytes);
    if (c.reset) {
      linger l{1, 0};
      ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    client.close();
  };
  for (const auto& c : cases) round(c);  // every path once: pools and caches warmed
  ASSERT_TRUE(eventually([&] { return statusOf(ask(s.port(), request("/graphite/x"))) == 200; }));
  const std::size_t baseline = openFds(s.proxy->pid());

  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& c : cases) round(c);
  }
  EXPECT_TRUE(eventually([&] { return openFds(s.proxy->pid()) <= baseline + kIdleRoom; }))
      << "descriptors: " << openFds(s.proxy->pid()) << ", baseline " << baseline;
  auto r = ask(s.port(), request("/graphite/render?target=x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_TRUE(stillRunning(*s.proxy));
}

}  // namespace
