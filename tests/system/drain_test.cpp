// The proxy binary stopped the way a service manager stops it: with
// DRAIN_TIMEOUT set, SIGTERM or SIGINT drains it (requests under way run to
// their end, every answer from then on closes its connection, idle
// connections are closed, the listener goes on accepting) and it exits 0
// once no client is left or the time is up; a second signal ends it at
// once. Without the setting a signal ends it at once, as it always did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kToken = "9e4c2b17-5a3d-4f68-b1c0-2d7e8f9a0b13";
constexpr int kAccount = 31;
// Long enough that no test here reaches it unless it means to: each waits
// for the end of the process for less.
const std::string kLongDrain = "30s";
constexpr auto kExitBound = 15s;

// A storage request whose echo at the node carries `nonce`.
std::string storageRequest(const std::string& nonce, const std::string& extra = "") {
  return "GET /graphite/render?n=" + nonce +
         " HTTP/1.1\r\nHost: proxy\r\nX-Tessaran-Auth-Token: " + kToken +
         "\r\nX-Tessaran-App-Name: drain\r\n" + extra + "\r\n";
}

// The request-target the node must have seen for that request.
std::string forwardedTarget(const std::string& nonce) {
  return "/graphite/" + std::to_string(kAccount) + "/render?n=" + nonce;
}

// The node's echo of the request-target, or why there is none.
std::string echoedTarget(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "<no echo: " + body + ">";
  const auto* t = v.as_object().if_contains("target");
  return t && t->is_string() ? std::string(t->as_string()) : "<no target: " + body + ">";
}

bool closes(const StringResponse& r) {
  return boost::beast::iequals(r[boost::beast::http::field::connection], "close");
}

struct AdminAnswer {
  int status = 0;
  std::string body;
};

AdminAnswer askAdmin(std::uint16_t port, const std::string& target) {
  try {
    RawClient c(port, 5s);
    c.send("GET " + target + " HTTP/1.1\r\nHost: admin\r\n\r\n");
    auto r = c.readResponse();
    if (!r) return {};
    return {static_cast<int>(r->result_int()), r->body()};
  } catch (const std::exception&) {
    return {};  // nothing listens (any more)
  }
}

// Connections the proxy holds to storage nodes: one per forwarded request
// under way while nothing was pooled before.
long nodeConnectionsOpen(std::uint16_t admin) {
  const std::string body = askAdmin(admin, "/metrics").body;
  const std::string key = "\ntessaran_backend_connections_open{kind=\"node\"} ";
  const auto at = body.find(key);
  if (at == std::string::npos) return -1;
  return std::stol(body.substr(at + key.size()));
}

// The proxy's plain-log lines about the drain, without their time prefix.
std::vector<std::string> drainLines(const ProxyProcess& proxy) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (drain: .*)$)");
  std::vector<std::string> out;
  for (const auto& l : proxy.plainLines()) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

std::string receivedLine(const char* signal, const std::string& timeout) {
  return std::string("drain: ") + signal +
         " received; finishing the requests under way for up to " + timeout +
         " (DRAIN_TIMEOUT); a second signal ends the process at once";
}
const std::string kNoneLeftLine = "drain: no client connection is left; exiting";

class Drain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", kAccount);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  struct World {
    std::unique_ptr<SimNode> node;
    std::unique_ptr<ProxyProcess> proxy;
    std::uint16_t admin = 0;

    std::uint16_t port() const { return proxy->port(); }
    void signal(int signo) const { ::kill(proxy->pid(), signo); }
    // Waits (bounded) until /readyz says the proxy drains (it is 503 for
    // other reasons too, which the body tells apart).
    bool drainSeen() const {
      return eventually(
          [&] {
            const AdminAnswer a = askAdmin(admin, "/readyz");
            return a.status == 503 && a.body == "draining\n";
          },
          10s);
    }
    // Waits (bounded) until `n` forwarded requests hold node connections.
    bool underWay(long n) const {
      return eventually([&] { return nodeConnectionsOpen(admin) >= n; }, 10s);
    }
    std::string log() const { return proxy->process().err(); }
  };

  // A node and the proxy in front of it, with its admin listener, and
  // DRAIN_TIMEOUT as given (unset when nullopt).
  static World start(std::optional<std::string> drainTimeout) {
    World w;
    SimNodeOptions n;
    n.identifier = "node-drain";
    w.node = std::make_unique<SimNode>(n);
    w.admin = freePort();
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = w.node->url();
    o.env["ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(w.admin);
    if (drainTimeout) o.env["DRAIN_TIMEOUT"] = *drainTimeout;
    w.proxy = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(w.proxy->listening()) << w.proxy->process().err();
    EXPECT_TRUE(eventually([&] { return askAdmin(w.admin, "/healthz").status == 200; }, 10s));
    return w;
  }

  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> Drain::pg_;

// ------------------------------------------------------------ keep-alive clients under load

// One client connection on a plain socket, every read bounded by the
// socket's receive time-out. It tells apart the ways an answer can fail to
// come: nothing at all before the end, or an answer cut short.
class LoadConn {
 public:
  LoadConn() = default;
  ~LoadConn() { close(); }
  LoadConn(const LoadConn&) = delete;
  LoadConn& operator=(const LoadConn&) = delete;

  // False when the connection is refused (nothing listens any more).
  bool open(std::uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    return true;
  }

  bool isOpen() const { return fd_ >= 0; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  bool sendAll(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  enum class Read { Whole, EndBeforeAnswer, Cut };

  Read readAnswer(StringResponse& out) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    boost::system::error_code ec;
    bool gotAny = !pending_.empty();
    for (;;) {
      if (!pending_.empty()) {
        const std::size_t used = p.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == boost::beast::http::error::need_more) ec = {};
        if (ec) return Read::Cut;
        if (p.is_done()) {
          out = p.release();
          return Read::Whole;
        }
        if (used > 0 && !pending_.empty()) continue;
      }
      char tmp[8192];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return gotAny ? Read::Cut : Read::EndBeforeAnswer;
      }
      if (n < 0) return Read::Cut;  // the time-out: the answer never came whole
      gotAny = true;
      pending_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Whether the peer ends the connection next, with nothing more sent.
  bool endsNext() {
    if (!pending_.empty()) return false;
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// What one load client saw.
struct ClientTally {
  std::atomic<int> answered{0};  // whole and correct
  int written = 0;
  int lost = 0;                   // written, and no whole answer came
  int wrong = 0;                  // whole, but not status 200 with this request's echo
  int idleClosed = 0;             // ended before any answer, on a connection reused after an answer
  int sendFailed = 0;             // the request could not be sent at all
  int keptAfterDrain = 0;         // written once the drain was seen, answered without close
  int noEndAfterClose = 0;        // "Connection: close", and the connection did not end
  int closedInDrain = 0;          // answers with close to requests written once the drain was seen
  int servedOnNewConnection = 0;  // answers on connections opened once the drain was seen
  bool refused = false;
  std::vector<std::string> problems;  // the first few, for the failure message

  void problem(const std::string& what) {
    if (problems.size() < 5) problems.push_back(what);
  }
};

// Each client, on its own keep-alive connection, sends requests back to
// back and checks every answer. After an answer with "Connection: close" it
// connects again, until it has had `kRoundsInDrain` such answers to
// requests written once the drain was seen; then it stops, and with the
// last of them the proxy has no client left. A refused connection (the
// process ended) stops it too.
constexpr int kClients = 8;
constexpr int kRoundsInDrain = 5;
constexpr int kAnswersBeforeSignal = 100;

struct LoadShared {
  std::uint16_t port = 0;
  std::atomic<bool> drainSeen{false};
  std::atomic<bool> stop{false};
};

void runClient(int id, LoadShared& s, ClientTally& t) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  LoadConn c;
  bool reused = false, openedInDrain = false;
  for (int n = 0; !s.stop && std::chrono::steady_clock::now() < deadline; ++n) {
    if (!c.isOpen()) {
      if (t.closedInDrain >= kRoundsInDrain) return;
      openedInDrain = s.drainSeen;
      if (!c.open(s.port)) {
        t.refused = true;
        return;
      }
      reused = false;
    }
    const std::string nonce = "c" + std::to_string(id) + "-" + std::to_string(n);
    const bool afterDrain = s.drainSeen;
    if (!c.sendAll(storageRequest(nonce))) {
      ++t.sendFailed;
      t.problem(nonce + ": the request could not be sent");
      c.close();
      continue;
    }
    ++t.written;
    StringResponse r;
    const auto read = c.readAnswer(r);
    if (read == LoadConn::Read::EndBeforeAnswer && reused) {
      ++t.idleClosed;
      t.problem(nonce + ": the reused connection ended before any answer");
      c.close();
      continue;
    }
    if (read != LoadConn::Read::Whole) {
      ++t.lost;
      t.problem(nonce + (read == LoadConn::Read::Cut ? ": the answer was cut short"
                                                     : ": a new connection ended unanswered"));
      c.close();
      continue;
    }
    if (r.result_int() != 200 || echoedTarget(r.body()) != forwardedTarget(nonce)) {
      ++t.wrong;
      t.problem(nonce + ": status " + std::to_string(r.result_int()) + ", " + r.body());
    } else {
      ++t.answered;
    }
    if (!closes(r)) {
      if (afterDrain) {
        ++t.keptAfterDrain;
        t.problem(nonce + ": written during the drain, answered without Connection: close");
      }
      reused = true;
      continue;
    }
    if (afterDrain) ++t.closedInDrain;
    if (openedInDrain) ++t.servedOnNewConnection;
    if (!c.endsNext()) {
      ++t.noEndAfterClose;
      t.problem(nonce + ": the connection went on after Connection: close");
    }
    c.close();
  }
}

class DrainUnderLoad : public Drain, public ::testing::WithParamInterface<int> {};

TEST_P(DrainUnderLoad, KeepAliveClientsGetEveryAnswerAcrossTheSignal) {
  const int signo = GetParam();
  World w = start(kLongDrain);
  ASSERT_TRUE(w.proxy->listening());

  LoadShared shared;
  shared.port = w.port();
  std::vector<ClientTally> tallies(kClients);
  std::vector<std::thread> clients;
  struct Joiner {
    LoadShared& s;
    std::vector<std::thread>& ts;
    ~Joiner() {
      s.stop = true;
      for (auto& t : ts) t.join();
    }
  } joiner{shared, clients};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { runClient(i, shared, tallies[i]); });
  }

  // Every client is well under way before the signal.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& t : tallies)
          if (t.answered < kAnswersBeforeSignal) return false;
        return true;
      },
      20s))
      << w.log();
  w.signal(signo);
  ASSERT_TRUE(w.drainSeen()) << w.log();
  shared.drainSeen = true;

  // The clients stop by themselves once each was served during the drain;
  // the process follows them.
  const auto status = w.proxy->process().wait(kExitBound);
  shared.stop = true;
  for (auto& t : clients) t.join();
  clients.clear();
  ASSERT_EQ(status, 0) << w.log();

  int written = 0, idleClosed = 0, sendFailed = 0, newConnections = 0;
  for (int i = 0; i < kClients; ++i) {
    const auto& t = tallies[i];
    std::string problems;
    for (const auto& p : t.problems) problems += "\n  " + p;
    SCOPED_TRACE("client " + std::to_string(i) + ": " + std::to_string(t.written) +
                 " requests written" + (t.refused ? ", refused at the end" : "") + problems);
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.wrong, 0);
    EXPECT_EQ(t.keptAfterDrain, 0);
    EXPECT_EQ(t.noEndAfterClose, 0);
    EXPECT_GE(t.closedInDrain, 1) << "the client was never served during the drain";
    written += t.written;
    idleClosed += t.idleClosed;
    sendFailed += t.sendFailed;
    newConnections += t.servedOnNewConnection;
  }
  // Clients that send back to back leave no connection idle across two
  // sweeps, so none of them is closed under a request.
  EXPECT_EQ(idleClosed, 0);
  EXPECT_EQ(sendFailed, 0);
  EXPECT_GT(newConnections, 0) << "no connection opened during the drain was served";
  EXPECT_EQ(drainLines(*w.proxy),
            (std::vector<std::string>{
                receivedLine(signo == SIGTERM ? "SIGTERM" : "SIGINT", kLongDrain), kNoneLeftLine}))
      << w.log();
  RecordProperty("requests_written", written);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainUnderLoad, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == SIGTERM ? std::string("SIGTERM")
                                                     : std::string("SIGINT");
                         });

// ------------------------------------------------------------ single connections

TEST_F(Drain, SlowAnswerUnderWayArrivesWholeWhileNewConnectionsAreStillServed) {
  World w = start(kLongDrain);
  RawClient slow(w.port(), 20s);
  slow.send(storageRequest("slow", "X-Simnode-Delay-Ms: 2000\r\n"));
  ASSERT_TRUE(w.underWay(1)) << w.log();
  w.signal(SIGTERM);
  ASSERT_TRUE(w.drainSeen()) << w.log();

  // While the slow answer holds the drain open: readiness says draining,
  // health stays, and the listener still serves a new connection, once.
  EXPECT_EQ(askAdmin(w.admin, "/readyz").body, "draining\n");
  AdminAnswer health = askAdmin(w.admin, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  {
    RawClient fresh(w.port());
    fresh.send(storageRequest("fresh"));
    auto r = fresh.readResponse();
    ASSERT_TRUE(r) << w.log();
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(echoedTarget(r->body()), forwardedTarget("fresh"));
    EXPECT_TRUE(closes(*r)) << *r;
    EXPECT_TRUE(fresh.closedByPeer());
  }

  auto r = slow.readResponse();
  ASSERT_TRUE(r) << "the answer under way was cut\n" << w.log();
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(echoedTarget(r->body()), forwardedTarget("slow"));
  EXPECT_TRUE(closes(*r)) << *r;
  EXPECT_TRUE(slow.closedByPeer());

  EXPECT_EQ(w.proxy->process().wait(kExitBound), 0) << w.log();
  EXPECT_EQ(drainLines(*w.proxy),
            (std::vector<std::string>{receivedLine("SIGTERM", kLongDrain), kNoneLeftLine}));
}

TEST_F(Drain, IdleConnectionIsClosedUnansweredAndAHalfSentRequestIsNot) {
  World w = start(kLongDrain);
  RawClient idle(w.port());
  idle.send(storageRequest("before"));
  auto first = idle.readResponse();
  ASSERT_TRUE(first) << w.log();
  ASSERT_EQ(first->result_int(), 200);
  ASSERT_FALSE(closes(*first)) << "the connection is to stay open for the test";

  // A second client is in the middle of its request head at the signal.
  const std::string request = storageRequest("half");
  const std::size_t cut = request.find("\r\nX-Tessaran-Auth-Token");
  RawClient half(w.port());
  half.send(request.substr(0, cut));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string m = askAdmin(w.admin, "/metrics").body;
        return m.find("\ntessaran_client_connections_open 2\n") != std::string::npos;
      },
      10s))
      << w.log();

  w.signal(SIGTERM);
  // The idle connection ends without an answer; it takes two sweeps, and
  // the half-sent request has sat through them.
  EXPECT_TRUE(idle.closedByPeer()) << w.log();
  ASSERT_FALSE(w.proxy->process().wait(0ms)) << "the half-sent request was not waited for\n"
                                             << w.log();
  half.send(request.substr(cut));
  auto r = half.readResponse();
  ASSERT_TRUE(r) << "the connection in the middle of a request was closed\n" << w.log();
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(echoedTarget(r->body()), forwardedTarget("half"));
  EXPECT_TRUE(closes(*r)) << *r;

  EXPECT_EQ(w.proxy->process().wait(kExitBound), 0) << w.log();
  EXPECT_EQ(drainLines(*w.proxy),
            (std::vector<std::string>{receivedLine("SIGTERM", kLongDrain), kNoneLeftLine}));
}

TEST_F(Drain, TimeoutCutsHangingRequestsAndExitsZero) {
  const struct {
    int hanging;
    const char* line;
  } cases[] = {
      {1,
       "drain: 1s (DRAIN_TIMEOUT) passed with 1 client connection still open; closing them "
       "and exiting"},
      {2,
       "drain: 1s (DRAIN_TIMEOUT) passed with 2 client connections still open; closing them "
       "and exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hanging) + " hanging");
    World w = start("1s");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.hanging; ++i) {
      clients.push_back(std::make_unique<RawClient>(w.port(), 20s));
      clients.back()->send(storageRequest("hang" + std::to_string(i), "X-Simnode-Hang: 1\r\n"));
    }
    ASSERT_TRUE(w.underWay(c.hanging)) << w.log();
    w.signal(SIGTERM);
    EXPECT_EQ(w.proxy->process().wait(kExitBound), 0) << w.log();
    EXPECT_EQ(drainLines(*w.proxy),
              (std::vector<std::string>{receivedLine("SIGTERM", "1s"), c.line}));
    // The connections end, and no answer comes to a request that was cut.
    for (auto& client : clients) EXPECT_TRUE(client->closedByPeer());
  }
}

TEST_F(Drain, SecondSignalEndsTheProcessAtOnce) {
  const struct {
    int first, second;
    const char* firstName;
  } cases[] = {
      {SIGTERM, SIGTERM, "SIGTERM"},
      {SIGTERM, SIGINT, "SIGTERM"},
      {SIGINT, SIGTERM, "SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.firstName) + " then " + strsignal(c.second));
    World w = start(kLongDrain);
    RawClient hanging(w.port(), 20s);
    hanging.send(storageRequest("hang", "X-Simnode-Hang: 1\r\n"));
    ASSERT_TRUE(w.underWay(1)) << w.log();
    w.signal(c.first);
    const std::string line = receivedLine(c.firstName, kLongDrain);
    ASSERT_TRUE(w.proxy->process().waitForErr(
        [&](const std::string& err) { return err.find(line) != std::string::npos; }, 10s))
        << w.log();
    w.signal(c.second);
    // The drain would hold on for 30s: ending within the bound is the
    // signal's doing.
    EXPECT_EQ(w.proxy->process().wait(kExitBound), -c.second) << w.log();
    EXPECT_EQ(drainLines(*w.proxy), std::vector<std::string>{line});
  }
}

// ------------------------------------------------------------ the settings

TEST_F(Drain, WithoutTheSettingASignalEndsTheProcessAtOnce) {
  const std::optional<std::string> values[] = {std::nullopt, "", "0"};
  for (const auto& v : values) {
    for (int signo : {SIGTERM, SIGINT}) {
      SCOPED_TRACE((v ? "DRAIN_TIMEOUT=\"" + *v + "\"" : std::string("DRAIN_TIMEOUT unset")) +
                   ", " + strsignal(signo));
      World w = start(v);
      // A keep-alive client is connected: a drain would close it and end
      // with status 0, not by the signal.
      RawClient c(w.port());
      c.send(storageRequest("kept"));
      ASSERT_TRUE(c.readResponse()) << w.log();
      w.signal(signo);
      EXPECT_EQ(w.proxy->process().wait(kExitBound), -signo) << w.log();
      EXPECT_TRUE(drainLines(*w.proxy).empty()) << w.log();
    }
  }
}

}  // namespace
