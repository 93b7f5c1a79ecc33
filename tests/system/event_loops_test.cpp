// EVENT_LOOPS: the operator's number of event loops, in place of one per
// CPU the process may use (bad values: settings_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/sim_node.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Starts one proxy process for each tried EVENT_LOOPS value and polls the metrics page on its
// admin port until the loop counts reported there add up to that value. The database cluster is
// shared by the suite, while the node, the admin port and the proxy are new for each value.
class EventLoops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = std::make_unique<PgCluster>(); }
  static void TearDownTestSuite() { pg_.reset(); }
  static std::unique_ptr<PgCluster> pg_;
};

std::unique_ptr<PgCluster> EventLoops::pg_;

// The loops serving, summed over both ways of socket I/O.
long loopsServing(const std::string& metrics) {
  // The pattern begins with a newline so that it matches only at the start of a line. A sample on
  // the very first line therefore needs the newline the caller puts in front.
  static const std::regex sample(R"(\ntessaran_event_loops\{io="[a-z_]+"\} (\d+))");
  long n = 0;
  for (std::sregex_iterator it(metrics.begin(), metrics.end(), sample), end; it != end; ++it)
    n += std::stol((*it)[1]);
  return n;
}

TEST_F(EventLoops, TheSettingIsTheNumberServing) {
  for (const int loops : {1, 3}) {
    SCOPED_TRACE(loops);
    SimNode node(SimNodeOptions{});
    const std::uint16_t admin = freePort();
    ProxyOptions o;
    o.db = pg_->connectionString();
    o.merlow = node.url();
    o.env["ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(admin);
    o.env["EVENT_LOOPS"] = std::to_string(loops);
    ProxyProcess proxy(o);
    ASSERT_TRUE(proxy.listening()) << proxy.process().err();
    long serving = -1;
    // An exception or a missing answer counts as -1, which equals no tried value, so polling goes
    // on while the admin port is not answering yet.
    EXPECT_TRUE(eventually([&] {
      try {
        RawClient c(admin);
        c.send("GET /metrics HTTP/1.1\r\nHost: admin\r\n\r\n");
        auto r = c.readResponse();
        serving = r ? loopsServing("\n" + r->body()) : -1;
      } catch (const std::exception&) {
        serving = -1;
      }
      return serving == loops;
    })) << "serving: "
        << serving;
  }
}

}  // namespace
