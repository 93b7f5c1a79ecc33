// The real proxy against a database that takes the connection and never
// answers: the connection's own time limit ends the start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/silent_listener.hpp"

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::runProcess;

namespace {

TEST(StartUp, SilentDatabaseEndsTheProcessAtItsConnectTimeout) {
  testsupport::SilentListener silent;
  const std::string address =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " sslmode=disable";
  const struct {
    std::string name, db;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"in the text", address + " connect_timeout=1", {}},
      {"from the environment", address, {{"PGCONNECT_TIMEOUT", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.argv = {PROXY_BINARY, "-listen=127.0.0.1:0", "-db", c.db};
    o.env = c.env;
    o.unset = {"DB", "MERLOW", "PROM_ADAPTER"};
    if (c.env.empty()) o.unset.push_back("PGCONNECT_TIMEOUT");
    auto r = runProcess(o, 30s);
    ASSERT_TRUE(r.status.has_value()) << "still waiting for the database; stderr: " << r.err;
    EXPECT_EQ(*r.status, 1);
    EXPECT_EQ(r.out, "Booting...\nMerlow URLs: []\n");
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to open database: )"
                          R"(connection to server at "127\.0\.0\.1", port \d+ failed: )"
                          R"(timeout expired\n$)")))
        << r.err;
  }
}

}  // namespace
