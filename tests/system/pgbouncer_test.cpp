// The real binary reaching its accounts database through a real PgBouncer in
// transaction pooling mode, as several instances would share one database:
// every statement may run on another server connection than the one before,
// so the access check must carry no session state (no named prepared
// statements, no SET). The pooler keeps a single server connection, so any
// such state left by one of the proxy's connections would meet the next.
#include "tests/support/pgbouncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kToken = "3c9d1e2f-7a4b-4c5d-8e6f-0a1b2c3d4e5f";
const std::string kOtherToken = "9e8d7c6b-5a4f-4e3d-9c2b-1a0f9e8d7c6b";
constexpr std::int64_t kAccount = 31;

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(std::uint16_t port, const std::string& target, const std::string& token,
           const std::string& app) {
  try {
    RawClient c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: proxy\r\nX-Tessaran-Auth-Token: " + token +
           "\r\nX-Tessaran-App-Name: " + app + "\r\n\r\n");
    auto r = c.readResponse();
    if (!r) return {};
    return {static_cast<int>(r->result_int()), r->body()};
  } catch (const std::exception&) {
    return {};
  }
}

// The request-target the simulated node received, from its echo.
std::string echoedTarget(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("target")) return "<no echo>";
  return std::string(v.as_object().at("target").as_string());
}

class ThroughPgBouncer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    tokenId_ = seedToken(*pg_, kToken, "active", "allow", kAccount);
    seedToken(*pg_, kOtherToken, "inactive", "allow", 32);
    seedApp(*pg_, tokenId_, "blocked", "deny");
    PgBouncerOptions b;
    b.poolMode = "transaction";
    b.poolSize = 1;
    bouncer_ = std::make_unique<PgBouncer>(*pg_, b);
    SimNodeOptions n;
    n.identifier = "node-a";
    node_ = std::make_unique<SimNode>(n);
    admin_ = freePort();
    ProxyOptions o;
    o.db = bouncer_->connectionString();
    o.merlow = node_->url();
    o.env["ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(admin_);
    proxy_ = std::make_unique<ProxyProcess>(o);
  }

  static void TearDownTestSuite() {
    proxy_.reset();
    node_.reset();
    bouncer_.reset();
    pg_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(proxy_->listening()) << proxy_->process().err() << "\npgbouncer:\n"
                                     << bouncer_->log();
  }

  static std::string appStatus(const std::string& app) {
    auto rows = pg_->exec(
        "select status from tessaran.api_applications where auth_token_id = $1 and app_name = $2",
        {std::to_string(tokenId_), app});
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r[0].value_or("NULL");
    return out.empty() ? "<no row>" : out;
  }

  // The pool_mode column of SHOW POOLS for the database "postgres".
  static std::string poolMode() {
    auto pools = bouncer_->admin("SHOW POOLS");
    std::size_t col = 0;
    while (col < pools[0].size() && pools[0][col] != "pool_mode") ++col;
    for (std::size_t i = 1; i < pools.size(); ++i) {
      if (col < pools[i].size() && pools[i][0] == "postgres") return pools[i][col].value_or("");
    }
    return "<no pool>";
  }

  static std::unique_ptr<PgCluster> pg_;
  static std::int64_t tokenId_;
  static std::unique_ptr<PgBouncer> bouncer_;
  static std::unique_ptr<SimNode> node_;
  static std::unique_ptr<ProxyProcess> proxy_;
  static std::uint16_t admin_;
};

std::unique_ptr<PgCluster> ThroughPgBouncer::pg_;
std::int64_t ThroughPgBouncer::tokenId_ = 0;
std::unique_ptr<PgBouncer> ThroughPgBouncer::bouncer_;
std::unique_ptr<SimNode> ThroughPgBouncer::node_;
std::unique_ptr<ProxyProcess> ThroughPgBouncer::proxy_;
std::uint16_t ThroughPgBouncer::admin_ = 0;

TEST_F(ThroughPgBouncer, AccessChecksAndRegistrationsGoThroughIt) {
  const struct {
    const char* name;
    std::string token, app;
    int status;
    std::string rowAfter;
  } cases[] = {
      {"a new application is registered and allowed", kToken, "first-app", 200, "allow"},
      {"a second new application too", kToken, "second-app", 200, "allow"},
      {"an application set to deny", kToken, "blocked", 403, "deny"},
      {"an inactive token registers nothing", kOtherToken, "first-app", 403, "<no row>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = get(proxy_->port(), "/graphite/render?target=a.b", c.token, c.app);
    EXPECT_EQ(a.status, c.status) << proxy_->process().err() << "\npgbouncer:\n" << bouncer_->log();
    if (c.status == 200) {
      EXPECT_EQ(echoedTarget(a.body),
                "/graphite/" + std::to_string(kAccount) + "/render?target=a.b");
    }
    if (c.token == kToken) {
      EXPECT_EQ(appStatus(c.app), c.rowAfter);
    }
  }
  EXPECT_EQ(pg_->scalar("select count(*) from tessaran.api_applications a join "
                        "tessaran.api_auth_tokens t using (auth_token_id) where t.auth_token = $1",
                        {kOtherToken}),
            "0");

  // Readiness asks the database through the pooler as well.
  EXPECT_TRUE(eventually([&] {
    try {
      RawClient c(admin_);
      c.send("GET /readyz HTTP/1.1\r\nHost: admin\r\n\r\n");
      auto r = c.readResponse();
      return r && r->result_int() == 200 && r->body() == "ready\n";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(ThroughPgBouncer, ConcurrentChecksShareOneServerConnection) {
  // Distinct new applications at once make the proxy open several database
  // connections; the pooler runs all their statements on one server
  // connection, one transaction after another.
  constexpr int kClients = 24;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      statuses[i] =
          get(proxy_->port(), "/graphite/render", kToken, "burst-" + std::to_string(i)).status;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(statuses[i], 200) << "burst-" << i;
    EXPECT_EQ(appStatus("burst-" + std::to_string(i)), "allow") << "burst-" << i;
  }
  // Then one after another, over whichever of the proxy's idle connections
  // each check takes.
  for (int i = 0; i < 6; ++i) {
    std::string app = "after-burst-" + std::to_string(i);
    EXPECT_EQ(get(proxy_->port(), "/graphite/render", kToken, app).status, 200) << app;
    EXPECT_EQ(appStatus(app), "allow") << app;
  }
  // The premise: the pooler multiplexed in transaction mode, and the server
  // saw only its one connection over TCP (this test's own statements come
  // over the Unix socket).
  EXPECT_EQ(poolMode(), "transaction");
  EXPECT_EQ(pg_->scalar("select count(*) from pg_stat_activity where datname = 'postgres' "
                        "and backend_type = 'client backend' and client_addr is not null"),
            "1");
}

}  // namespace
