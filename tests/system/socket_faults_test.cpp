// The proxy's client and back-end sockets under faults: nodes that send an
// answer nobody asked for, die mid-exchange or stop reading; clients that
// leave at every stage of an exchange, read slowly on busy cores, or come
// and go by the thousand. What each client gets must be its own answer whole,
// a 502 or the end of its connection; never silence and never another
// request's bytes. The cases run on whichever socket path SOCKET_IO picks for
// the proxy (scripts/test runs them on both).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/backend.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_backend.hpp"
#include "tests/support/raw_client.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

namespace bhttp = boost::beast::http;

// Every request is sent as an allowed caller of account 42, whose storage
// paths reach the node as /graphite/42/...
const std::string kToken = "5e1c9a47-2b8d-4f36-a0e1-7c9d3b2a6f18";
const std::string kCreds =
    "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: socket-faults\r\n";
const std::string kAtNode = "/graphite/42/";

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds + extra + "\r\n";
}
std::string postHead(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: proxy.test\r\n" + kCreds +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The target a node receives for a client's "/graphite/<rest>".
std::string atNode(const std::string& clientTarget) {
  return kAtNode + clientTarget.substr(std::string("/graphite/").size());
}

std::string answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Closing the socket afterwards sends a reset instead of a FIN.
void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}
void resetAndClose(RawClient& c) {
  resetOnClose(c.socket().native_handle());
  c.close();
}

// Sends everything unless the peer goes away or the socket's send time-out
// passes; never raises SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using testsupport::openFds;

// What a client saw of one answer: read until it was whole, the connection
// ended, or the client's receive time-out passed.
struct Outcome {
  enum Kind { kWhole, kClosed, kSilent, kGarbled };
  Kind kind = kSilent;
  int status = 0;  // of a whole answer
  std::string body;
  std::size_t bytes = 0;  // received in all

  std::string text() const {
    static const char* names[] = {"whole answer", "connection closed", "silence until the time-out",
                                  "bytes that are no answer"};
    std::string s = names[kind];
    if (kind == kWhole) s += " " + std::to_string(status) + " \"" + body.substr(0, 80) + "\"";
    return s + " (" + std::to_string(bytes) + " bytes)";
  }
};

// `piece` bytes per read and a pause after each make a slow reader.
Outcome readOutcome(int fd, std::size_t piece = 1 << 16, std::chrono::milliseconds pause = 0ms) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(1ull << 32);
  Outcome o;
  std::string pending;
  std::vector<char> buf(piece);
  auto done = [&] {
    o.kind = Outcome::kWhole;
    o.status = p.get().result_int();
    o.body = p.get().body();
    return o;
  };
  for (;;) {
    while (!pending.empty()) {
      boost::system::error_code ec;
      std::size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        o.kind = Outcome::kGarbled;
        return o;
      }
      if (p.is_done()) return done();
      if (used == 0) break;
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      o.kind = Outcome::kSilent;
      return o;
    }
    if (n <= 0) {
      if (p.got_some()) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) return done();
      }
      o.kind = Outcome::kClosed;
      return o;
    }
    o.bytes += static_cast<std::size_t>(n);
    pending.append(buf.data(), static_cast<std::size_t>(n));
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
}

// Reads raw bytes until at least `n` arrived; false when the connection
// ended or stalled first.
bool receiveAtLeast(int fd, std::size_t n) {
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The body of a node's slow answer: 1 MiB sent in pieces with pauses.
constexpr std::size_t kSlowSize = 1u << 20;
constexpr std::size_t kSlowPiece = 32u << 10;
const std::string& slowBody() {
  static const std::string body = [] {
    std::string s(kSlowSize, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return s;
  }();
  return body;
}

// Ways a node fails an exchange; each ends the connection.
struct NodeFailure {
  const char* name;  // the path under /graphite/fail/
  // The body of a 200 a client may see whole; empty when no whole 200 is
  // possible.
  std::string wholeBody;
  bool postsBody = false;  // the request carries kLargeUpload bytes
};

// Far more than the socket buffers between client, proxy and node hold.
constexpr std::size_t kLargeUpload = 32u << 20;
const std::string kLastBytes(5000, 'y');

const NodeFailure kNodeFailures[] = {
    {"reset-mid-body", ""},
    {"reset-behind-body", kLastBytes},
    {"close-after-head", ""},
    {"close-after-chunked-head", ""},
    {"early-answer-then-no-reading", "early", true},
};

// A node scripted by path (under /graphite/42/):
//   fail/<name>  fails as kNodeFailures says;
//   work/...     holds the request, answering nothing, until the proxy lets
//                go of the connection;
//   slow/...     answers slowBody() in pieces with pauses;
//   upload/...   reads the request body, then answers like any other path;
//   anything else: 200 with the target as it arrived as the body.
class ScriptedNode {
 public:
  ScriptedNode() = default;
  ~ScriptedNode() { released_ = true; }  // before the back end joins its threads

  std::string hostPort() const { return backend_.hostPort(); }
  int working() const { return working_; }
  int uploadsStarted() const { return uploadsStarted_; }
  // Slow answers sent whole, and those cut short because the proxy let go
  // of the connection.
  int slowAnswersEnded() const { return slowDone_ + slowCut_; }

 private:
  void serve(RawConn& c) {
    while (auto r = c.readHead()) {
      const std::string what =
          r->target.rfind(kAtNode, 0) == 0 ? r->target.substr(kAtNode.size()) : r->target;
      if (what.rfind("fail/", 0) == 0) return fail(c, what.substr(5));
      if (what.rfind("work/", 0) == 0) {
        ++working_;
        timeval tv{60, 0};  // longer than any wait of the tests
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        c.waitClosed();
        return;
      }
      if (what.rfind("upload/", 0) == 0) ++uploadsStarted_;
      if (!c.readBody(*r)) return;
      if (what.rfind("slow/", 0) == 0) {
        if (!sendSlow(c)) {
          ++slowCut_;
          return;
        }
        ++slowDone_;
        continue;
      }
      if (!c.send(answer(r->target))) return;
    }
  }

  void fail(RawConn& c, const std::string& how) {
    const std::string head100k = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    if (how == "reset-mid-body") {
      // A quarter of a 4 MiB body, and the reset right behind it.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(1u << 20, 'x'));
      resetOnClose(c.fd());
    } else if (how == "reset-behind-body") {
      c.send(answer(kLastBytes));  // one write: the reset follows the last bytes at once
      resetOnClose(c.fd());
    } else if (how == "close-after-head") {
      c.send(head100k);
    } else if (how == "close-after-chunked-head") {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    } else if (how == "early-answer-then-no-reading") {
      // Answers before reading the body, then reads nothing more while the
      // connection stays open.
      c.send(answer("early"));
      eventually([&] { return released_.load(); }, 60s);
    }
  }

  bool sendSlow(RawConn& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSlowSize) + "\r\n\r\n"))
      return false;
    const std::string& body = slowBody();
    for (std::size_t off = 0; off < body.size(); off += kSlowPiece) {
      if (off > 0) std::this_thread::sleep_for(10ms);
      if (!c.send(std::string_view(body).substr(off, kSlowPiece))) return false;
    }
    return true;
  }

  std::atomic<bool> released_{false};
  std::atomic<int> working_{0}, uploadsStarted_{0}, slowDone_{0}, slowCut_{0};
  RawBackend backend_{[this](RawConn& c) { serve(c); }};  // last: stops first
};

// One request that the node fails as `f` says, on a connection of its own;
// what the client saw within `bound`.
Outcome failedExchange(std::uint16_t port, const NodeFailure& f, std::chrono::milliseconds bound) {
  RawClient c(port, bound);
  const int fd = c.socket().native_handle();
  const std::string target = std::string("/graphite/fail/") + f.name;
  if (!f.postsBody) {
    c.send(get(target));
    return readOutcome(fd);
  }
  // The body goes from a thread of its own while the answer is read; it
  // gives up when the proxy stops taking it for the client's send time-out,
  // or when the connection is shut down below.
  c.send(postHead(target, kLargeUpload));
  std::thread upload([fd] {
    const std::string piece(1 << 20, 'u');
    for (std::size_t sent = 0; sent < kLargeUpload; sent += piece.size()) {
      if (!sendAll(fd, piece)) return;
    }
  });
  Outcome o = readOutcome(fd);
  ::shutdown(fd, SHUT_RDWR);
  upload.join();
  return o;
}

bool acceptable(const NodeFailure& f, const Outcome& o) {
  switch (o.kind) {
    case Outcome::kClosed:
      return true;
    case Outcome::kWhole:
      return o.status == 502 || (o.status == 200 && !f.wholeBody.empty() && o.body == f.wholeBody);
    default:
      return false;
  }
}

class SocketFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", 42);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  static std::unique_ptr<ProxyProcess> startProxy(const std::string& nodeHostPort) {
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = "http://" + nodeHostPort;
    auto p = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(p->listening()) << p->process().err();
    return p;
  }

  static bool stillRunning(ProxyProcess& p) { return !p.process().wait(0ms); }

  // Ordinary requests on fresh connections and then on one kept connection
  // all come back 200 with their own target.
  static void expectServing(ProxyProcess& proxy, const std::string& tag) {
    for (int i = 0; i < 4; ++i) {
      const std::string target = "/graphite/" + tag + "/fresh-" + std::to_string(i);
      RawClient c(proxy.port());
      c.send(get(target));
      auto r = c.readResponse();
      ASSERT_TRUE(r) << target << "\n" << proxy.process().err().substr(0, 4000);
      EXPECT_EQ(r->result_int(), 200) << target;
      EXPECT_EQ(r->body(), atNode(target));
    }
    RawClient kept(proxy.port());
    for (int i = 0; i < 4; ++i) {
      const std::string target = "/graphite/" + tag + "/kept-" + std::to_string(i);
      kept.send(get(target));
      auto r = kept.readResponse();
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->result_int(), 200) << target;
      EXPECT_EQ(r->body(), atNode(target));
    }
    EXPECT_TRUE(stillRunning(proxy));
  }

  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> SocketFaults::pg_;

// ------------------------------------------------------------ answers nobody asked for

// A node that writes a second, complete answer nobody asked for behind each
// real one: in the same write, or `delay` later while the connection idles.
class DoubleAnsweringNode {
 public:
  // Each real answer's body is the target followed by `pad` dots.
  DoubleAnsweringNode(std::chrono::milliseconds delay, std::size_t pad)
      : delay_(delay), pad_(pad) {}

  std::string hostPort() const { return backend_.hostPort(); }
  // Waits (bounded) until the stray answer behind `nodeTarget` was sent and
  // the node knows what the proxy did with that connection next.
  bool settled(const std::string& nodeTarget, std::chrono::milliseconds bound) {
    return eventually(
        [&] {
          std::lock_guard lk(mu_);
          return settled_.count(nodeTarget) > 0;
        },
        bound);
  }
  // Requests the proxy sent on a connection after a stray answer arrived on
  // it.
  int askedAfterStray() const { return askedAfterStray_; }

 private:
  void serve(RawConn& c) {
    std::string strayBehind;
    while (auto r = c.readRequest()) {
      if (!strayBehind.empty()) {
        ++askedAfterStray_;
        settle(strayBehind);
      }
      const std::string real = answer(r->target + std::string(pad_, '.'));
      const std::string stray = answer("stray answer behind " + r->target);
      if (delay_ == 0ms) {
        if (!c.send(real + stray)) return;
        continue;
      }
      if (!c.send(real)) return;
      std::this_thread::sleep_for(delay_);
      if (!c.send(stray)) return;
      strayBehind = r->target;
    }
    if (!strayBehind.empty()) settle(strayBehind);
  }
  void settle(std::string& target) {
    std::lock_guard lk(mu_);
    settled_.insert(std::exchange(target, {}));
  }

  const std::chrono::milliseconds delay_;
  const std::size_t pad_;
  std::atomic<int> askedAfterStray_{0};
  std::mutex mu_;
  std::set<std::string> settled_;
  RawBackend backend_{[this](RawConn& c) { serve(c); }};  // last: stops first
};

// Clients on kept connections, each request with a target of its own; the
// proxy shares its back-end connections between the clients of a thread, so
// four clients over its two threads put at least two on each pool.
TEST_F(SocketFaults, AnswersNobodyAskedForNeverReachAnotherRequest) {
  const struct {
    const char* name;
    std::chrono::milliseconds delay;
    std::size_t pad;  // of the real answer's body
    int requests;     // per client
  } modes[] = {
      {"stray answer in the same write", 0ms, 0, 200},
      // The real answer takes more than one read, so the stray one may still
      // be on its way when the proxy is done with the real one.
      {"stray answer in the same write as a 100 kB answer", 0ms, 100000, 100},
      // One exchange at a time, so that the connection idles in the pool
      // when the stray answer arrives and until the node sees what the proxy
      // made of it.
      {"stray answer 30 ms later, while the connection idles", 30ms, 0, 10},
  };
  constexpr int kClients = 4;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    DoubleAnsweringNode node(m.delay, m.pad);
    const std::string pad(m.pad, '.');
    auto proxy = startProxy(node.hostPort());
    const bool takeTurns = m.delay > 0ms;
    std::mutex turn, mu;
    std::vector<std::string> wrong;
    std::atomic<int> ok{0}, refused{0}, cut{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::optional<RawClient> conn;
        for (int i = 0; i < m.requests; ++i) {
          {
            std::lock_guard lk(mu);
            if (wrong.size() >= 5) return;
          }
          std::unique_lock lk(turn, std::defer_lock);
          if (takeTurns) lk.lock();
          if (!conn) conn.emplace(proxy->port());
          const std::string target =
              "/graphite/nonce/c" + std::to_string(c) + "-r" + std::to_string(i);
          conn->send(get(target));
          auto r = conn->readResponse();
          if (!r) {
            ++cut;
            conn.reset();
          } else if (r->result_int() == 502) {
            ++refused;
          } else if (r->result_int() == 200 && r->body() == atNode(target) + pad) {
            ++ok;
          } else {
            std::lock_guard lk2(mu);
            wrong.push_back("asked " + target + ", got " + std::to_string(r->result_int()) + " \"" +
                            r->body().substr(0, 80) + "\"");
          }
          if (takeTurns) node.settled(atNode(target), 3s);
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers carried another request's bytes, e.g. "
                               << wrong.front();
    // The real answers are whole and come first: most requests are served
    // (the clients stop early once answers went wrong).
    if (wrong.empty()) {
      EXPECT_GE(ok, kClients * m.requests / 2)
          << "ok " << ok << ", 502 " << refused << ", cut " << cut;
    }
    if (takeTurns) {
      EXPECT_EQ(node.askedAfterStray(), 0)
          << "the proxy sent requests on connections that had sent unasked bytes";
    }
    EXPECT_TRUE(stillRunning(*proxy));
  }
}

// ------------------------------------------------------------ nodes failing mid-exchange

// Each failure is met by several clients at once, each on a back-end
// connection of its own: how the data and the failure meet in the proxy
// differs from one to the next.
TEST_F(SocketFaults, NodeFailingMidExchangeNeverLeavesTheClientWaiting) {
  ScriptedNode node;
  auto proxy = startProxy(node.hostPort());
  constexpr int kAtOnce = 6;
  for (const auto& f : kNodeFailures) {
    SCOPED_TRACE(f.name);
    std::vector<Outcome> seen(kAtOnce);
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] { seen[i] = failedExchange(proxy->port(), f, 10s); });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kAtOnce; ++i) {
      EXPECT_TRUE(acceptable(f, seen[i])) << "client " << i << " saw " << seen[i].text();
    }
  }
  expectServing(*proxy, "after-failures");
}

// ------------------------------------------------------------ leaks

// Clients that go away at every stage of an exchange, and nodes that fail
// mid-exchange, over and over: the proxy ends up holding no more descriptors
// than before, give or take its idle back-end connections.
TEST_F(SocketFaults, AbortedExchangesLeaveNoDescriptorsBehind) {
  ScriptedNode node;
  auto proxy = startProxy(node.hostPort());
  const std::uint16_t port = proxy->port();
  int serial = 0;
  auto next = [&] { return std::to_string(++serial); };

  struct Abort {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Abort> aborts = {
      {"client resets after part of a head",
       [&] {
         RawClient c(port);
         c.send(get("/graphite/x").substr(0, 60));
         resetAndClose(c);
       }},
      {"client resets within a 1 MiB request body",
       [&] {
         const int before = node.uploadsStarted();
         RawClient c(port);
         c.send(postHead("/graphite/upload/" + next(), 1u << 20) + std::string(256u << 10, 'b'));
         // Until the node sees the head, so that the body is on its way there.
         eventually([&] { return node.uploadsStarted() > before; }, 5s);
         resetAndClose(c);
       }},
      {"client resets while the node works on the answer",
       [&] {
         const int before = node.working();
         RawClient c(port);
         c.send(get("/graphite/work/" + next()));
         eventually([&] { return node.working() > before; }, 5s);
         resetAndClose(c);
       }},
      {"client resets halfway through a slow 1 MiB answer",
       [&] {
         RawClient c(port);
         c.send(get("/graphite/slow/" + next()));
         receiveAtLeast(c.socket().native_handle(), kSlowSize / 2);
         resetAndClose(c);
       }},
  };
  for (const auto& f : kNodeFailures) {
    // What the client sees is the other test's business; a short bound keeps
    // a proxy that goes silent from slowing this one down (the client then
    // leaves first).
    aborts.push_back({std::string("node: ") + f.name, [&] { failedExchange(port, f, 500ms); }});
  }

  for (const auto& a : aborts) a.run();  // every path once: pools and caches warmed
  expectServing(*proxy, "warm");
  const std::size_t baseline = openFds(proxy->pid());
  const long rssBefore = proxy->statusKiB("VmRSS");

  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& a : aborts) {
      SCOPED_TRACE(a.name);
      a.run();
    }
  }
  // Idle back-end connections, one or two per proxy thread after exchanges
  // that ran one at a time; what is repeated above leaves far more if any
  // of it leaks.
  constexpr std::size_t kIdleRoom = 6;
  EXPECT_TRUE(eventually([&] { return openFds(proxy->pid()) <= baseline + kIdleRoom; }, 10s))
      << "descriptors: " << openFds(proxy->pid()) << ", baseline " << baseline;
  // A loose check: a megabyte left per aborted exchange would show.
  const long rssAfter = proxy->statusKiB("VmRSS");
  EXPECT_LT(rssAfter - rssBefore, 48 * 1024)
      << "VmRSS " << rssBefore << " KiB, then " << rssAfter << " KiB";
  expectServing(*proxy, "after");
}

// ------------------------------------------------------------ clients leaving slow answers

// Clients that leave halfway through a slow answer while another client
// fetches the same answer at the same time: the others' answers arrive
// whole and right, and the proxy goes on serving.
TEST_F(SocketFaults, ClientLeavingASlowAnswerHalfwayLeavesTheOthersServed) {
  ScriptedNode node;
  auto proxy = startProxy(node.hostPort());
  std::optional<Outcome> whole;
  std::thread reader([&] {
    RawClient c(proxy->port());
    c.send(get("/graphite/slow/whole"));
    whole = readOutcome(c.socket().native_handle());
  });
  for (int i = 0; i < 3; ++i) {
    RawClient c(proxy->port());
    c.send(get("/graphite/slow/leaver-" + std::to_string(i)));
    ASSERT_TRUE(receiveAtLeast(c.socket().native_handle(), kSlowSize / 2)) << i;
    c.close();
  }
  reader.join();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->kind, Outcome::kWhole) << whole->text();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), kSlowSize);
  EXPECT_TRUE(whole->body == slowBody()) << "the slow answer arrived changed";
  // The node's exchanges with the leavers end too, whether the proxy let go
  // of their connections or read the answers to their end.
  EXPECT_TRUE(eventually([&] { return node.slowAnswersEnded() >= 4; }, 10s))
      << "slow answers ended at the node: " << node.slowAnswersEnded() << " of 4";
  expectServing(*proxy, "after-leavers");

  // The same answer once more, now that the leavers are gone.
  RawClient c(proxy->port());
  c.send(get("/graphite/slow/again"));
  Outcome again = readOutcome(c.socket().native_handle());
  EXPECT_EQ(again.kind, Outcome::kWhole) << again.text();
  EXPECT_TRUE(again.body == slowBody()) << "the slow answer arrived changed";
}

// ------------------------------------------------------------ slow readers, busy cores

// Two processes that keep both cores busy until they are stopped, or for a
// minute at most.
class BusyCores {
 public:
  BusyCores() {
    for (int i = 0; i < 2; ++i) {
      ProcessOptions o;
      o.argv = {"/usr/bin/timeout", "60", "/bin/sh", "-c", "while :; do :; done"};
      hogs_.push_back(std::make_unique<ChildProcess>(o));
    }
  }
  bool running() {
    for (auto& h : hogs_) {
      if (h->wait(0ms)) return false;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> hogs_;  // stopped by their ids when destroyed
};

// A byte of the 64 KiB answer for `seed`.
char patternByte(unsigned seed, std::size_t i) {
  return static_cast<char>('A' + (seed * 31 + i * 13 + i / 977) % 58);
}
constexpr std::size_t kPatternSize = 64u << 10;

// Answers /graphite/42/pattern/<seed>/<framing> with 64 KiB that depend on
// the seed: with a Content-Length ("plain"), chunked in uneven chunks
// ("chunked"), or gzip-compressed for the proxy to inflate ("gzip").
class PatternNode {
 public:
  std::string hostPort() const { return backend_.hostPort(); }

 private:
  static void serve(RawConn& c) {
    while (auto r = c.readRequest()) {
      const std::string prefix = kAtNode + "pattern/";
      unsigned seed = 0;
      std::string framing = "plain";
      if (r->target.rfind(prefix, 0) == 0) {
        std::string rest = r->target.substr(prefix.size());
        seed = static_cast<unsigned>(std::stoul(rest));
        framing = rest.substr(rest.find('/') + 1);
      }
      std::string body(kPatternSize, '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = patternByte(seed, i);
      std::string out;
      if (framing == "gzip") {
        const std::string packed = gzipped(body);
        out = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(packed.size()) + "\r\n\r\n" + packed;
      } else if (framing == "chunked") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        static const std::size_t sizes[] = {1, 4096, 333, 10000, 17, 8191};
        for (std::size_t at = 0, k = 0; at < body.size(); ++k) {
          std::size_t n = std::min(sizes[k % std::size(sizes)], body.size() - at);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          out += size + body.substr(at, n) + "\r\n";
          at += n;
        }
        out += "0\r\n\r\n";
      } else {
        out = answer(body);
      }
      if (!c.send(out)) return;
    }
  }

  RawBackend backend_{[](RawConn& c) { serve(c); }};
};

TEST_F(SocketFaults, SlowReadersOnBusyCoresGetWholeAnswers) {
  BusyCores busy;  // before any socket, so that none is shared with them
  PatternNode node;
  auto proxy = startProxy(node.hostPort());
  constexpr int kReaders = 6;
  constexpr int kEach = 3;  // one answer of each framing
  std::mutex mu;
  std::vector<std::string> bad;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      // A small receive buffer and slow reads keep the proxy's writes to
      // this client partial.
      RawClient c(proxy->port(), 20s);
      const int fd = c.socket().native_handle();
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      for (int i = 0; i < kEach; ++i) {
        const unsigned seed = static_cast<unsigned>(t * kEach + i);
        static const char* framings[] = {"plain", "chunked", "gzip"};
        const std::string target = "/graphite/pattern/" + std::to_string(seed) + "/" +
                                   framings[(t + i) % std::size(framings)];
        c.send(get(target));
        Outcome o = readOutcome(fd, 1500, 1ms);
        std::string expected(kPatternSize, '\0');
        for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = patternByte(seed, k);
        if (o.kind != Outcome::kWhole || o.status != 200 || o.body != expected) {
          std::lock_guard lk(mu);
          bad.push_back(target + ": " + o.text());
          return;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_TRUE(busy.running()) << "the busy loops ended early: the cores were not kept busy";
  EXPECT_TRUE(bad.empty()) << bad.size() << " readers got a broken answer, e.g. " << bad.front();
  EXPECT_TRUE(stillRunning(*proxy));
}

// ------------------------------------------------------------ connection churn

// Threads that each open thousands of short connections in a row, one
// request each, and leave in one of several ways. Every answer read is whole
// and the request's own, none goes missing, and the proxy holds no more
// descriptors afterwards than its idle back-end connections account for.
TEST_F(SocketFaults, ConnectionChurnLosesAndMixesNothing) {
  Backend node([](platform::http::ResponseWriter& w, platform::http::Request&,
                  const Received& rec) -> platform::http::asio::awaitable<void> {
    platform::http::error_code ec;
    w.header().set("Content-Length", std::to_string(rec.target.size()));
    co_await w.write(platform::http::asio::buffer(rec.target), ec);
  });
  auto proxy = startProxy(node.hostPort());
  expectServing(*proxy, "warm");
  const std::size_t baseline = openFds(proxy->pid());

  // How each client leaves, in turn; clients that reset without reading
  // come often (three in eight), each leaving the proxy mid-exchange.
  enum Leaving { kReadThenClose, kAskedToClose, kUnread, kResetUnread };
  static constexpr Leaving kPlan[] = {kReadThenClose, kAskedToClose, kResetUnread, kUnread,
                                      kReadThenClose, kAskedToClose, kResetUnread, kResetUnread};
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> lost{0}, wrong{0}, notClosed{0};
  std::mutex mu;
  std::vector<std::string> firstFailures;
  auto note = [&](std::atomic<int>& counter, const std::string& what) {
    ++counter;
    std::lock_guard lk(mu);
    if (firstFailures.size() < 5) firstFailures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string target =
            "/graphite/churn/t" + std::to_string(t) + "-" + std::to_string(i);
        const Leaving how = kPlan[i % std::size(kPlan)];
        RawClient c(proxy->port(), 5s);
        c.send(get(target, how == kAskedToClose ? "Connection: close\r\n" : ""));
        if (how == kUnread) continue;  // closed as it goes out of scope
        if (how == kResetUnread) {
          resetAndClose(c);
          continue;
        }
        const Outcome o = readOutcome(c.socket().native_handle());
        if (o.kind != Outcome::kWhole) {
          note(lost, "no answer to " + target + ": " + o.text());
          continue;
        }
        if (o.status != 200 || o.body != atNode(target)) {
          note(wrong, "asked " + target + ", got " + o.text());
          continue;
        }
        if (how == kAskedToClose && !c.closedByPeer()) {
          note(notClosed, "no close after answering " + target);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string first = firstFailures.empty() ? "" : firstFailures.front();
  EXPECT_EQ(lost, 0) << first;
  EXPECT_EQ(wrong, 0) << first;
  EXPECT_EQ(notClosed, 0) << first;
  constexpr std::size_t kIdleRoom = 12;  // back-end connections of a few clients at once
  EXPECT_TRUE(eventually([&] { return openFds(proxy->pid()) <= baseline + kIdleRoom; }, 10s))
      << "descriptors: " << openFds(proxy->pid()) << ", baseline " << baseline;
  EXPECT_TRUE(stillRunning(*proxy));
}

}  // namespace
