// The operator's window of the real binary: the admin listener that
// ADMIN_LISTEN opens, its metrics as promtool and a real Prometheus server
// read them, and readiness following the database and the storage nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/uring/loop_ring.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kToken = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

std::string request(const std::string& target, bool creds = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: proxy\r\n" +
         (creds ? "X-Tessaran-Auth-Token: " + kToken + "\r\nX-Tessaran-App-Name: admin-test\r\n"
                : std::string()) +
         "\r\n";
}

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
};

Answer ask(std::uint16_t port, const std::string& method, const std::string& target) {
  RawClient c(port);
  c.send(method + " " + target + " HTTP/1.1\r\nHost: admin\r\n\r\n");
  auto r = c.readResponse(method == "HEAD");
  if (!r) return {};
  return {static_cast<int>(r->result_int()), r->body(), std::string((*r)["Content-Type"])};
}

// The value of an unlabelled (or fully labelled) series on a metrics page;
// none when the page has no such line.
std::optional<double> sample(const std::string& page, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const auto at = page.find(head);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(page.substr(at + head.size(), page.find('\n', at + 1) - at - head.size()));
}

bool accepts(std::uint16_t port) {
  try {
    RawClient c(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs a command with `input` on its standard input; its exit status and
// what it wrote.
std::pair<int, std::string> runWithInput(const std::string& command, const std::string& input) {
  char path[] = "/tmp/admin-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  ::write(fd, input.data(), input.size());
  ::close(fd);
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", command + " <" + path};
  auto r = runProcess(o, 60s);
  ::unlink(path);
  return {r.status.value_or(-1), r.out + r.err};
}

class Admin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = std::make_unique<PgCluster>();
    seedToken(*pg_, kToken, "active", "allow", 21);
  }
  static void TearDownTestSuite() { pg_.reset(); }

  struct World {
    std::unique_ptr<SimNode> node;
    std::unique_ptr<RefusingPort> refusing;
    std::unique_ptr<ProxyProcess> proxy;
    std::uint16_t admin = 0;
  };

  // `merlow` is MERLOW with N standing for the node's URL and R for the URL
  // of a port that refuses every connection (a node that is not up).
  static World start(std::vector<std::string> args = {}, std::string_view merlow = "N") {
    World w;
    SimNodeOptions n;
    n.identifier = "node-a";
    w.node = std::make_unique<SimNode>(n);
    w.refusing = std::make_unique<RefusingPort>();
    w.admin = freePort();
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = "";
    for (char c : merlow) {
      *o.merlow += c == 'N'   ? w.node->url()
                   : c == 'R' ? "http://" + w.refusing->hostPort()
                              : std::string(1, c);
    }
    o.args = std::move(args);
    o.env["ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(w.admin);
    w.proxy = std::make_unique<ProxyProcess>(o);
    EXPECT_TRUE(w.proxy->listening()) << w.proxy->process().err();
    EXPECT_TRUE(eventually([&] { return ask(w.admin, "GET", "/healthz").status == 200; }));
    return w;
  }

  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> Admin::pg_;

TEST_F(Admin, ServesItsThreePathsAndNothingElse) {
  World w = start();
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;  // null: not checked
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 200, "ready\n"},
      {"GET", "/metrics?x=1", 200, nullptr},
      {"HEAD", "/metrics", 200, ""},
      {"GET", "/graphite/render", 404, "not found\n"},
      {"GET", "/", 404, "not found\n"},
      {"POST", "/metrics", 405, "method not allowed\n"},
      {"DELETE", "/healthz", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = ask(w.admin, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  Answer m = ask(w.admin, "GET", "/metrics");
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("tessaran_build_info{version=\""), std::string::npos);
  EXPECT_NE(m.body.find("\nprocess_resident_memory_bytes "), std::string::npos);
  // Every loop of the proxy says how it does its socket I/O: through epoll
  // when the environment asks for it, through its own ring when the kernel
  // gives this process one.
  const char* io = std::getenv("SOCKET_IO");
  const bool epollOnly = io != nullptr && std::string_view(io) == "epoll";
  bool kernelRings = false;
  {
    boost::asio::io_context probe;
    std::string why;
    kernelRings = platform::uring::LoopRing::start(probe, why) != nullptr;
  }
  const std::string used = epollOnly || !kernelRings ? "epoll" : "io_uring";
  const std::string unused = used == "epoll" ? "io_uring" : "epoll";
  EXPECT_NE(m.body.find("\ntessaran_event_loops{io=\"" + unused + "\"} 0\n"), std::string::npos)
      << m.body;
  EXPECT_EQ(m.body.find("\ntessaran_event_loops{io=\"" + used + "\"} 0\n"), std::string::npos)
      << m.body;
  // Nothing the admin listener answered reached a node.
  EXPECT_EQ(w.node->answered("/graphite/render"), 0u);
}

TEST_F(Admin, WithoutTheSettingNothingListensAndABadOneEndsTheStart) {
  // Unset: one listening socket, and the same start as always.
  {
    ProxyOptions o;
    o.db = pg_->connectionString();
    ProxyProcess p(o);
    ASSERT_TRUE(p.listening()) << p.process().err();
    std::string listening;
    ProcessOptions ss;
    ss.argv = {"/bin/sh", "-c", "ss -Hltnp | grep -c 'pid=" + std::to_string(p.pid()) + ",'"};
    auto r = runProcess(ss, 20s);
    EXPECT_EQ(r.out, "1\n") << r.err;
    EXPECT_EQ(p.process().out(), "Booting...\nMerlow URLs: []\n");
  }
  for (const char* bad : {"nonsense", "127.0.0.1", "127.0.0.1:99999", "::1:9711"}) {
    SCOPED_TRACE(bad);
    ProcessOptions o;
    o.argv = {PROXY_BINARY, "-db", pg_->connectionString(), "-listen", "127.0.0.1:1"};
    o.env["ADMIN_LISTEN"] = bad;
    o.unset = {"DB", "MERLOW", "PROM_ADAPTER"};
    auto r = runProcess(o, 20s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "nothing starts before the setting is checked";
    EXPECT_NE(r.err.find(" invalid ADMIN_LISTEN \"" + std::string(bad) + "\": "), std::string::npos)
        << r.err;
  }
}

TEST_F(Admin, MetricsUnderLoadPassPromtool) {
  World w = start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i] {
      RawClient c(w.proxy->port());
      for (int n = 0; n < 2000 && !stop; ++n) {
        c.send(request(i == 3 ? "/nowhere" : "/graphite/render?target=a", i != 2));
        if (!c.readResponse()) return;
      }
    });
  }
  std::string scrape;
  for (int i = 0; i < 5; ++i) scrape = ask(w.admin, "GET", "/metrics").body;
  stop = true;
  for (auto& t : load) t.join();
  auto [status, out] = runWithInput("promtool check metrics", scrape);
  EXPECT_EQ(status, 0) << out << "\n" << scrape;
  for (const char* family : {"tessaran_requests_total",
                             "tessaran_request_duration_seconds_bucket",
                             "tessaran_access_checks_total",
                             "tessaran_db_statement_duration_seconds_count",
                             "tessaran_db_statements_running",
                             "tessaran_db_statements_waiting",
                             "tessaran_db_connections_open",
                             "tessaran_db_connections_idle",
                             "tessaran_allow_cache_entries",
                             "tessaran_allow_cache_capacity",
                             "tessaran_backend_dials_total",
                             "tessaran_backend_connections_open",
                             "tessaran_backend_connections_idle",
                             "tessaran_proxy_errors_total",
                             "tessaran_storage_nodes",
                             "tessaran_storage_nodes_configured",
                             "tessaran_ready",
                             "tessaran_health_watch_cycles_total",
                             "tessaran_client_connections_open",
                             "tessaran_client_connections_accepted_total",
                             "tessaran_accept_errors_total",
                             "tessaran_event_loops",
                             "tessaran_io_uring_completions_dropped_total",
                             "tessaran_events_total",
                             "tessaran_events_dropped_total",
                             "process_cpu_seconds_total",
                             "process_open_fds",
                             "process_max_fds",
                             "process_start_time_seconds"}) {
    EXPECT_NE(scrape.find("\n" + std::string(family)), std::string::npos) << family;
  }
  // No label carries a credential, an application, a path or an account.
  for (const char* secret : {kToken.c_str(), "admin-test", "/graphite", "/nowhere", "\"21\""}) {
    EXPECT_EQ(scrape.find(secret), std::string::npos) << secret;
  }
}

// A real Prometheus server scraping the admin listener stores what was sent.
TEST_F(Admin, PrometheusCountsWhatWasSent) {
  World w = start();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("admin-prom-" + std::to_string(::getpid()) + "-" + std::to_string(w.admin));
  std::filesystem::create_directories(dir / "data");
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  {
    std::ofstream cfg(dir / "prometheus.yml");
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: proxy\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << w.admin << "']\n";
  }
  const std::uint16_t promPort = freePort();
  ProcessOptions po;
  po.argv = {"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
             "--storage.tsdb.path=" + (dir / "data").string(),
             "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"};
  ChildProcess prom(po);

  const std::map<std::string, int> sent = {{"200", 30}, {"403", 7}, {"404", 5}};
  RawClient c(w.proxy->port());
  for (const auto& [code, n] : sent) {
    for (int i = 0; i < n; ++i) {
      c.send(code == "200"   ? request("/graphite/render?target=a")
             : code == "403" ? request("/graphite/render", false)
                             : request("/nowhere"));
      auto r = c.readResponse();
      ASSERT_TRUE(r);
      ASSERT_EQ(std::to_string(r->result_int()), code);
    }
  }

  // What Prometheus holds, by status: polled until the scrapes after the
  // requests are in.
  auto stored = [&]() -> std::map<std::string, int> {
    std::map<std::string, int> out;
    if (!accepts(promPort)) return out;
    RawClient q(promPort);
    q.send(
        "GET /api/v1/query?query=sum%20by%20(code)%20(tessaran_requests_total) HTTP/1.1\r\n"
        "Host: prometheus\r\n\r\n");
    auto r = q.readResponse();
    if (!r || r->result_int() != 200) return out;
    boost::system::error_code ec;
    auto doc = boost::json::parse(r->body(), ec);
    if (ec) return out;
    for (const auto& e : doc.at("data").at("result").as_array()) {
      const auto code = std::string(e.at("metric").at("code").as_string());
      out[code] = std::stoi(std::string(e.at("value").as_array().at(1).as_string()));
    }
    return out;
  };
  std::map<std::string, int> got;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while ((got = stored()) != sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got, sent) << prom.err();
  prom.stop();
}

TEST_F(Admin, ReadinessFollowsTheNodeAndTheDatabase) {
  World w = start({"-watchInterval=100ms"});
  // What the page says of readiness, once /readyz has settled.
  auto readyGauge = [&] { return sample(ask(w.admin, "GET", "/metrics").body, "tessaran_ready"); };
  ASSERT_EQ(ask(w.admin, "GET", "/readyz").status, 200);
  EXPECT_EQ(readyGauge(), 1);

  // The only node's gossip grows old: out of rotation, not ready.
  w.node->setControl({{"gossipAge", "60"}});
  EXPECT_TRUE(eventually([&] { return ask(w.admin, "GET", "/readyz").status == 503; }));
  EXPECT_EQ(ask(w.admin, "GET", "/readyz").body, "storage: no storage node is active\n");
  EXPECT_EQ(readyGauge(), 0);
  w.node->setControl({});
  EXPECT_TRUE(eventually([&] { return ask(w.admin, "GET", "/readyz").status == 200; }));
  EXPECT_EQ(readyGauge(), 1);

  // The database stops: not ready, and ready again once it is back.
  pg_->stop();
  EXPECT_TRUE(eventually([&] { return ask(w.admin, "GET", "/readyz").status == 503; }, 20s));
  Answer down = ask(w.admin, "GET", "/readyz");
  EXPECT_TRUE(down.body.starts_with("database: ")) << down.body;
  EXPECT_EQ(readyGauge(), 0) << "the page runs the same database check";
  EXPECT_EQ(ask(w.admin, "GET", "/healthz").status, 200) << "the process still serves";
  pg_->start();
  EXPECT_TRUE(eventually([&] { return ask(w.admin, "GET", "/readyz").status == 200; }, 20s));
  EXPECT_EQ(readyGauge(), 1);
}

// The page tells the nodes the proxy was given from those in rotation: a
// node that was not up at start is in neither node list, and shows only in
// the count of configured nodes. Readiness there is what /readyz answers.
TEST_F(Admin, ReadinessAndConfiguredNodesOnThePage) {
  const struct {
    const char* merlow;  // N: a node that is up, R: one that is not
    int readyz;
    double ready, configured, active;
  } cases[] = {
      {"N", 200, 1, 1, 1},
      {"R", 503, 0, 1, 0},
      {"N  R", 200, 1, 2, 1},  // the empty piece between two blanks names no node
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("MERLOW=") + c.merlow);
    World w = start({}, c.merlow);
    EXPECT_EQ(ask(w.admin, "GET", "/readyz").status, c.readyz);
    const std::string page = ask(w.admin, "GET", "/metrics").body;
    EXPECT_EQ(sample(page, "tessaran_ready"), c.ready) << page;
    EXPECT_EQ(sample(page, "tessaran_storage_nodes_configured"), c.configured) << page;
    EXPECT_EQ(sample(page, "tessaran_storage_nodes{state=\"active\"}"), c.active) << page;
    EXPECT_EQ(sample(page, "tessaran_storage_nodes{state=\"inactive\"}"), 0) << page;
  }
}

}  // namespace
