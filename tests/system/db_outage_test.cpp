// The real binary with DB_OUTAGE_GRACE set, its accounts database (or the
// PgBouncer in front of it) going away under load and coming back: callers
// the database allowed lately go on being served, everyone else is told to
// come back (503, never 403), the operator is told once each way, and the
// pool finds the database again by itself. Without the setting, and at
// start, an unreachable database still ends the process.
//
// DbOutageLong waits out the allow cache's lifetime (two minutes); leave it
// out of repeated runs with --gtest_filter=-DbOutageLong.*.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/pgbouncer.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Active, allowing new applications; used before every outage.
const std::string kToken = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
constexpr std::int64_t kAccount = 51;
// Active too, on another account.
const std::string kOtherToken = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
constexpr std::int64_t kOtherAccount = 52;

const std::string kWarn = "access check could not reach the database";
const std::string kGoneLine =
    "; allowing the pairs it allowed within 10m0s, answering 503 to others, reconnecting";

struct Pair {
  std::string token, app;
  std::int64_t account = 0;
};

std::string request(const Pair& p, const std::string& target = "/graphite/render?target=a.b") {
  return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\nX-Tessaran-Auth-Token: " + p.token +
         "\r\nX-Tessaran-App-Name: " + p.app + "\r\n\r\n";
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer ask(std::uint16_t port, const std::string& req, std::chrono::milliseconds timeout = 10s) {
  try {
    RawClient c(port, timeout);
    c.send(req);
    auto r = c.readResponse();
    if (!r) return {};
    return {static_cast<int>(r->result_int()), r->body()};
  } catch (const std::exception&) {
    return {};
  }
}

Answer ask(std::uint16_t port, const Pair& p, std::chrono::milliseconds timeout = 10s) {
  return ask(port, request(p), timeout);
}

// Asks for `p` until the answer is `status` (bounded); every 503 on the way
// is added to `unavailable`. Paced, so that the wait does not flood the log.
bool askUntil(std::uint16_t port, const Pair& p, int status, int& unavailable,
              std::chrono::milliseconds bound = 15s) {
  return eventually(
      [&] {
        const int got = ask(port, p).status;
        unavailable += got == 503;
        if (got == status) return true;
        std::this_thread::sleep_for(50ms);
        return false;
      },
      bound);
}

Answer adminGet(std::uint16_t port, const std::string& path) {
  return ask(port, "GET " + path + " HTTP/1.1\r\nHost: admin\r\n\r\n");
}

// The request-target the simulated node received, from its echo.
std::string echoedTarget(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("target")) return "<no echo>";
  return std::string(v.as_object().at("target").as_string());
}

std::string forwardedAs(std::int64_t account) {
  return "/graphite/" + std::to_string(account) + "/render?target=a.b";
}

// A sample's value in a scrape ("<absent>" when the line is not there).
std::string sample(const std::string& scrape, const std::string& series) {
  const std::string at = "\n" + series + " ";
  auto p = scrape.find(at);
  if (p == std::string::npos) return "<absent>";
  p += at.size();
  return scrape.substr(p, scrape.find('\n', p) - p);
}

std::string checks(const std::string& scrape, const std::string& outcome) {
  return sample(scrape, "tessaran_access_checks_total{outcome=\"" + outcome + "\"}");
}

// Callers of known pairs asking back to back, each on a keep-alive
// connection of its own, for as long as this lives. Only a 200 forwarded
// with the pair's account counts as served.
class KnownCallers {
 public:
  KnownCallers(std::uint16_t port, const std::vector<Pair>& pairs) {
    for (const auto& p : pairs) {
      threads_.emplace_back([this, port, p] {
        try {
          RawClient c(port);
          while (!stop_) {
            c.send(request(p));
            auto r = c.readResponse();
            if (r && r->result_int() == 200 && echoedTarget(r->body()) == forwardedAs(p.account)) {
              ++served_;
              continue;
            }
            fail(
                p.app + ": " +
                (r ? std::to_string(r->result_int()) + " " + r->body() : std::string("no answer")));
            if (!r) return;
          }
        } catch (const std::exception& e) {
          fail(p.app + ": " + e.what());
        }
      });
    }
  }
  ~KnownCallers() { stop(); }

  // Waits (bounded) until `n` more answers came, every one of them served.
  bool servedMore(int n) {
    const int from = served_;
    return eventually([&] { return served_ >= from + n || failed_ > 0; }) && failed_ == 0;
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int failed() const { return failed_; }
  std::string firstFailure() const {
    std::lock_guard lk(mu_);
    return firstFailure_;
  }

 private:
  void fail(const std::string& what) {
    std::lock_guard lk(mu_);
    if (failed_++ == 0) firstFailure_ = what;
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0}, failed_{0};
  mutable std::mutex mu_;
  std::string firstFailure_;
};

class DbOutage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    tokenId_ = seedToken(*pg_, kToken, "active", "allow", kAccount);
    seedToken(*pg_, kOtherToken, "active", "allow", kOtherAccount);
  }
  static void TearDownTestSuite() { pg_.reset(); }
  // A test that failed half-way leaves no stopped database to the next.
  void SetUp() override {
    if (!pg_->running()) pg_->start();
  }
  void TearDown() override { SetUp(); }

  struct World {
    std::unique_ptr<SimNode> node;
    std::unique_ptr<ProxyProcess> proxy;
    std::uint16_t admin = 0;
    std::uint16_t port() const { return proxy->port(); }
    std::string err() const { return proxy->process().err(); }
    std::string metrics() const { return adminGet(admin, "/metrics").body; }
    bool running() { return !proxy->process().wait(0ms); }
    // Plain-log lines holding `text`.
    std::vector<std::string> lines(const std::string& text) const {
      std::vector<std::string> out;
      for (auto& l : proxy->plainLines()) {
        if (l.find(text) != std::string::npos) out.push_back(l);
      }
      return out;
    }
  };

  // A node and the proxy in front of it, reaching the database through
  // `db`, with DB_OUTAGE_GRACE=`grace` (unset when empty).
  static World start(const std::string& db, const std::string& grace = "10m") {
    World w;
    SimNodeOptions n;
    n.identifier = "node-a";
    w.node = std::make_unique<SimNode>(n);
    w.admin = freePort();
    ProxyOptions o;
    o.db = db;
    o.merlow = w.node->url();
    o.env["ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(w.admin);
    if (!grace.empty()) o.env["DB_OUTAGE_GRACE"] = grace;
    w.proxy = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(w.proxy->listening()) << w.err();
    return w;
  }

  // Asks for each pair once, so that the database allows (and registers)
  // it; false when one is not served.
  static bool known(const World& w, const std::vector<Pair>& pairs) {
    bool all = true;
    for (const auto& p : pairs) {
      Answer a = ask(w.port(), p);
      EXPECT_EQ(a.status, 200) << p.app << ": " << a.body << "\n" << w.err();
      EXPECT_EQ(echoedTarget(a.body), forwardedAs(p.account)) << p.app;
      all = all && a.status == 200;
    }
    return all;
  }

  static std::vector<Pair> loadPairs() {
    return {{kToken, "load-a", kAccount},
            {kToken, "load-b", kAccount},
            {kOtherToken, "load-c", kOtherAccount}};
  }

  static std::unique_ptr<PgCluster> pg_;
  static std::int64_t tokenId_;
};

std::unique_ptr<PgCluster> DbOutage::pg_;
std::int64_t DbOutage::tokenId_ = 0;

TEST_F(DbOutage, KnownCallersServedOthersToldToComeBackUntilTheDatabaseIsBack) {
  World w = start(pg_->connectionString());
  const std::vector<Pair> pairs = loadPairs();
  ASSERT_TRUE(known(w, pairs));
  // Seeded now, never asked for before the outage.
  const std::string fresh = newUuid();
  seedToken(*pg_, fresh, "active", "allow", 53);

  KnownCallers load(w.port(), pairs);
  ASSERT_TRUE(load.servedMore(50)) << load.firstFailure();
  pg_->stop();
  EXPECT_TRUE(load.servedMore(200)) << "while the database is down: " << load.firstFailure();

  // Pairs the database never allowed: told to come back, never refused,
  // asked twice (the second time the pool knows it is down).
  const Pair newPairs[] = {
      {kToken, "new-app", kAccount},  // a new application of a known token
      {fresh, "load-a", 53},          // a token the proxy has not seen
  };
  int unavailable = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : newPairs) {
      SCOPED_TRACE(p.app + " of " + (p.token == fresh ? "the fresh token" : "the known token") +
                   ", round " + std::to_string(round));
      Answer a = ask(w.port(), p);
      EXPECT_EQ(a.status, 503) << w.err();
      EXPECT_EQ(a.body, "");
      unavailable += a.status == 503;
    }
  }
  ASSERT_TRUE(w.proxy->waitForEvents(kWarn, 4)) << w.err();
  for (const auto& e : w.proxy->events(kWarn)) {
    EXPECT_EQ(eventKeys(e),
              (std::vector<std::string>{"level", "ts", "caller", "msg", "ID", "url"}));
    EXPECT_EQ(eventText(e, "level"), "warn");
    EXPECT_EQ(eventText(e, "url"), "/graphite/render");
    EXPECT_NE(eventText(e, "ID"), "");
  }
  // No credential in anything the proxy wrote.
  for (const auto& token : {kToken, kOtherToken, fresh}) {
    EXPECT_EQ(w.err().find(token), std::string::npos) << token;
  }

  // Ready all the same: the proxy is of use to the callers it knows.
  Answer ready = adminGet(w.admin, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(std::regex_match(ready.body, std::regex("ready\ndatabase unreachable: [^\n]+\n")))
      << ready.body;
  std::string scrape = w.metrics();
  EXPECT_EQ(sample(scrape, "tessaran_db_up"), "0") << scrape;
  EXPECT_EQ(checks(scrape, "unavailable"), std::to_string(unavailable));
  EXPECT_TRUE(w.running());

  pg_->start();
  // A pair new to the database is allowed again within a few seconds (the
  // pool's pauses between attempts grow to two seconds at most).
  const Pair after{kToken, "after-outage", kAccount};
  EXPECT_TRUE(askUntil(w.port(), after, 200, unavailable)) << w.err();
  for (const auto& p : newPairs) {
    Answer a = ask(w.port(), p);
    EXPECT_EQ(a.status, 200) << p.app;
    EXPECT_EQ(echoedTarget(a.body), forwardedAs(p.account)) << p.app;
  }
  EXPECT_TRUE(load.servedMore(50)) << "after the database is back: " << load.firstFailure();
  load.stop();
  EXPECT_EQ(load.failed(), 0) << load.firstFailure();

  scrape = w.metrics();
  EXPECT_EQ(sample(scrape, "tessaran_db_up"), "1") << scrape;
  EXPECT_EQ(checks(scrape, "unavailable"), std::to_string(unavailable))
      << "503 answers after the database came back";
  Answer readyAgain = adminGet(w.admin, "/readyz");
  EXPECT_EQ(readyAgain.status, 200);
  EXPECT_EQ(readyAgain.body, "ready\n");

  // Told once each way.
  EXPECT_TRUE(w.proxy->process().waitForErr(
      [](const std::string& err) {
        return err.find("database reachable again after ") != std::string::npos;
      },
      10s));
  const auto gone = w.lines("database unreachable: ");
  ASSERT_EQ(gone.size(), 1u) << w.err();
  EXPECT_TRUE(gone[0].ends_with(kGoneLine)) << gone[0];
  const auto back = w.lines("database reachable again after ");
  ASSERT_EQ(back.size(), 1u) << w.err();
  EXPECT_TRUE(
      std::regex_search(back[0], std::regex("database reachable again after [0-9][0-9.hmµs]*$")))
      << back[0];
  EXPECT_TRUE(w.running());
}

// The same through a PgBouncer that is stopped and started again on its
// port: the proxy's connections end at the pooler, not at the server.
TEST_F(DbOutage, PgBouncerStoppedAndStartedAgain) {
  PgBouncer bouncer(*pg_);
  World w = start(bouncer.connectionString());
  const std::vector<Pair> pairs = loadPairs();
  ASSERT_TRUE(known(w, pairs));

  KnownCallers load(w.port(), pairs);
  ASSERT_TRUE(load.servedMore(50)) << load.firstFailure();
  bouncer.stop();
  EXPECT_TRUE(load.servedMore(200)) << "while the pooler is down: " << load.firstFailure();
  const Pair newPair{kToken, "new-via-pooler", kAccount};
  Answer a = ask(w.port(), newPair);
  EXPECT_EQ(a.status, 503) << w.err();
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(sample(w.metrics(), "tessaran_db_up"), "0");

  bouncer.start();
  int unavailable = 0;
  EXPECT_TRUE(askUntil(w.port(), newPair, 200, unavailable)) << w.err() << "\npgbouncer:\n"
                                                             << bouncer.log();
  EXPECT_TRUE(load.servedMore(50)) << "after the pooler is back: " << load.firstFailure();
  load.stop();
  EXPECT_EQ(load.failed(), 0) << load.firstFailure();
  EXPECT_EQ(sample(w.metrics(), "tessaran_db_up"), "1");
  EXPECT_TRUE(w.proxy->process().waitForErr(
      [](const std::string& err) {
        return err.find("database reachable again after ") != std::string::npos;
      },
      10s));
  EXPECT_EQ(w.lines("database unreachable: ").size(), 1u) << w.err();
  EXPECT_EQ(w.lines("database reachable again after ").size(), 1u) << w.err();
  EXPECT_TRUE(w.running());
}

// The server stops behind a pooler that stays up: the proxy's connections
// stay open, and the pooler holds a statement until its query_wait_timeout
// before it gives up on the server with an error of its own. That error is
// an outage too. (With the pooler's default of two minutes, an uncached
// check waits that long: the proxy sets no time limit on statements.)
TEST_F(DbOutage, ServerBehindARunningPgBouncerStopped) {
  PgBouncerOptions b;
  b.settings = {{"query_wait_timeout", "3"}, {"server_login_retry", "1"}};
  PgBouncer bouncer(*pg_, b);
  World w = start(bouncer.connectionString());
  const std::vector<Pair> pairs = loadPairs();
  ASSERT_TRUE(known(w, pairs));

  KnownCallers load(w.port(), pairs);
  ASSERT_TRUE(load.servedMore(50)) << load.firstFailure();
  pg_->stop();
  EXPECT_TRUE(load.servedMore(200)) << "while the server is down: " << load.firstFailure();
  // Asked with time to spare for the pooler's wait.
  const Pair newPair{kToken, "new-behind-pooler", kAccount};
  Answer a = ask(w.port(), newPair, 30s);
  EXPECT_EQ(a.status, 503) << w.err() << "\npgbouncer:\n" << bouncer.log();
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(sample(w.metrics(), "tessaran_db_up"), "0");
  // The pooler's error carries an SQLSTATE, yet it says the server is away,
  // not that the statement was wrong: readiness must not take it for an
  // answer of the server.
  Answer ready = adminGet(w.admin, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(std::regex_match(ready.body, std::regex("ready\ndatabase unreachable: [^\n]+\n")))
      << ready.body;
  EXPECT_TRUE(load.servedMore(50)) << load.firstFailure();

  pg_->start();
  int unavailable = 0;
  EXPECT_TRUE(askUntil(w.port(), newPair, 200, unavailable, 30s)) << w.err() << "\npgbouncer:\n"
                                                                  << bouncer.log();
  EXPECT_TRUE(load.servedMore(50)) << "after the server is back: " << load.firstFailure();
  load.stop();
  EXPECT_EQ(load.failed(), 0) << load.firstFailure();
  EXPECT_EQ(sample(w.metrics(), "tessaran_db_up"), "1");
  EXPECT_TRUE(w.running());
}

// The grace period covers checks after start only: a proxy that cannot
// reach its database at start has nothing to vouch for anyone.
TEST_F(DbOutage, StartWithoutTheDatabaseStillEnds) {
  RefusingPort refusing;
  ProxyOptions o;
  o.db = "host=127.0.0.1 port=" + std::to_string(refusing.port()) + " sslmode=disable";
  o.env["DB_OUTAGE_GRACE"] = "10m";
  o.waitListening = false;
  ProxyProcess p(o);
  auto status = p.process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running: " << p.process().err();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(std::regex_search(
      p.process().err(),
      std::regex(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to open database: .*Connection refused)")))
      << p.process().err();
}

// Unset, as before the setting: cached callers are served while the
// database is down, and the first check that needs it ends the process.
TEST_F(DbOutage, WithoutTheSettingAnUncachedCheckEndsTheProcess) {
  World w = start(pg_->connectionString(), "");
  const Pair cached{kToken, "cached", kAccount};
  ASSERT_TRUE(known(w, {cached}));
  pg_->stop();
  EXPECT_EQ(ask(w.port(), cached).status, 200);
  Answer a = ask(w.port(), Pair{kToken, "not-cached", kAccount});
  EXPECT_EQ(a.status, 0) << "answered " << a.status;
  auto status = w.proxy->process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1) << w.err();
  EXPECT_EQ(w.lines("uncaught error: ").size(), 1u) << w.err();
  EXPECT_TRUE(w.lines("database unreachable: ").empty()) << w.err();
}

// Past the allow cache's lifetime only the outage grace period vouches for
// a pair: one the database allowed stays allowed, one it refused since is
// forgotten.
class DbOutageLong : public DbOutage {};

TEST_F(DbOutageLong, KnownPairStaysAllowedPastTheCacheLifetime) {
  World w = start(pg_->connectionString());
  // "quiet" is confirmed first and not asked for again until the outage.
  const Pair quiet{kToken, "long-quiet", kAccount};
  const Pair refused{kToken, "long-refused", kAccount};
  ASSERT_TRUE(known(w, {quiet, refused}));
  pg_->exec(
      "update tessaran.api_applications set status = 'deny' "
      "where auth_token_id = $1 and app_name = $2",
      {std::to_string(tokenId_), refused.app});

  // "refused" is served from the allow cache until its entry runs out (two
  // minutes); then the database is asked and refuses it. The entry of
  // "quiet", made before, has run out by then too.
  int status = 0;
  const auto bound = std::chrono::steady_clock::now() + 150s;
  while ((status = ask(w.port(), refused).status) == 200 &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(500ms);  // a caller's pace, not a wait for state
  }
  ASSERT_EQ(status, 403) << w.err();
  std::string scrape = w.metrics();
  ASSERT_EQ(checks(scrape, "outage_allowed"), "0");

  pg_->stop();
  for (int i = 0; i < 3; ++i) {
    Answer a = ask(w.port(), quiet);
    EXPECT_EQ(a.status, 200) << i << "\n" << w.err();
    EXPECT_EQ(echoedTarget(a.body), forwardedAs(kAccount)) << i;
  }
  Answer forgotten = ask(w.port(), refused);
  EXPECT_EQ(forgotten.status, 503);
  EXPECT_EQ(forgotten.body, "");
  scrape = w.metrics();
  EXPECT_NE(checks(scrape, "outage_allowed"), "0") << scrape;
  EXPECT_EQ(checks(scrape, "unavailable"), "1") << scrape;
  EXPECT_EQ(sample(scrape, "tessaran_db_up"), "0");
  EXPECT_TRUE(w.running());
}

}  // namespace
